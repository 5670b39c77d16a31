/*
 * Tests io_service_pool, which runs each of its io_services on a thread of its own, and
 * io_service_group, which holds an io pool and a work pool. Pools are built from a starting size,
 * a largest size and a load per service, where 0 turns growth off. get_io_service hands services
 * out in turn and throws while no thread runs. A graceful stop waits up to kGracefulWaitMs and
 * then forces, logging a [Stop] warning. The run_on helper posts work to a service and waits for
 * it, and log_capture collects the log lines that the tests then inspect.
 */
#include "network/io_service_group.h"
#include "network/io_service_pool.h"

#include "support/log_capture.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace vorn {
namespace network {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Runs f on the service's thread and waits for it.
template <class F>
void run_on(boost::asio::io_service& service, F f) {
    // The wait is bounded at five seconds, so a service nobody runs fails the test instead of
    // hanging it.
    std::promise<void> done;
    // f and done are captured by reference; the wait below keeps them alive while the handler
    // runs.
    boost::asio::post(service, [&] {
        f();
        done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(IoServicePool, StopBeforeStartAndTwiceReturnsAtOnce) {
    vorn_test::log_capture log;
    io_service_pool pool(2, 2, 0);
    // Stopping a pool that never started returns without effect.
    pool.stop(false, "p");
    pool.stop(true, "p");
    pool.start(false);
    EXPECT_EQ(pool.thread_count(), 2u);
    pool.start(false);  // threads exist: nothing
    EXPECT_EQ(pool.thread_count(), 2u);
    const auto t0 = steady_clock::now();
    pool.stop(false, "p");
    pool.stop(false, "p");
    // With idle services, both stops end well inside the graceful wait and log no [Stop] line, so
    // nothing was forced.
    EXPECT_LT(steady_clock::now() - t0, milliseconds(io_service_pool::kGracefulWaitMs));  // nothing waited out
    EXPECT_EQ(pool.thread_count(), 0u);
    EXPECT_FALSE(pool.was_force_stopped());
    EXPECT_EQ(log.count("[Stop]"), 0u);
}

TEST(IoServicePool, HandsServicesOutInTurn) {
    io_service_pool two(2, 2, 0);
    two.start(false);
    std::vector<const void*> got;
    // Services alternate: calls 0, 2 and 4 get one service, calls 1 and 3 the other.
    for (int i = 0; i < 5; ++i) got.push_back(&two.get_io_service());
    EXPECT_NE(got[0], got[1]);
    EXPECT_EQ(got[0], got[2]);
    EXPECT_EQ(got[1], got[3]);
    EXPECT_EQ(got[0], got[4]);

    io_service_pool one(1, 1, 0);
    one.start(false);
    EXPECT_EQ(&one.get_io_service(), &one.get_io_service());
}

TEST(IoServicePool, EveryServiceHandedOutHasItsOwnRunningThread) {
    io_service_pool pool(3, 3, 0);
    // Throws while no thread runs: here before start, and again after stop below.
    EXPECT_THROW(pool.get_io_service(), std::logic_error);  // no thread yet
    pool.start(false);
    std::set<std::thread::id> threads;
    for (int i = 0; i < 3; ++i) {
        auto& service = pool.get_io_service();
        run_on(service, [&] { threads.insert(std::this_thread::get_id()); });
    }
    EXPECT_EQ(threads.size(), 3u);
    // None of the work ran on the test thread.
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    pool.stop(false, "p");
    EXPECT_THROW(pool.get_io_service(), std::logic_error);
}

TEST(IoServicePool, GrowsWithLoadOnlyWithinItsLimits) {
    io_service_pool fixed(2, 4, 0);
    fixed.start(false);
    // Load per service 0: any load leaves the size at 2 even with room up to 4.
    fixed.get_io_service(1000);
    EXPECT_EQ(fixed.size(), 2u);

    io_service_pool pool(2, 4, 10);
    pool.start(false);
    // Wanted services are load / 10: 29 / 10 = 2 is the current size, and 35 / 10 = 3 adds one
    // service with its own thread and returns it.
    pool.get_io_service(29);  // 29 / 10 = 2: no growth
    EXPECT_EQ(pool.size(), 2u);
    auto& added = pool.get_io_service(35);
    EXPECT_EQ(pool.size(), 3u);
    EXPECT_EQ(pool.thread_count(), 3u);
    std::atomic<bool> ran{false};
    run_on(added, [&] { ran = true; });
    EXPECT_TRUE(ran);
    pool.get_io_service(1000);
    EXPECT_EQ(pool.size(), 4u);
    // Size is capped at 4, the second argument.
    pool.get_io_service(1000);  // at the high watermark
    EXPECT_EQ(pool.size(), 4u);
}

TEST(IoServicePool, SetChangesSizesOnlyWithoutThreads) {
    io_service_pool pool(1, 1, 0);
    // Sizes set while no thread runs take effect at start; the set(1, 1, 0) below, done while
    // running, is dropped, and a restart keeps 3.
    pool.set(3, 3, 0);
    pool.start(false);
    EXPECT_EQ(pool.size(), 3u);
    pool.set(1, 1, 0);  // running: ignored
    pool.stop(false, "p");
    pool.start(false);
    EXPECT_EQ(pool.size(), 3u);
}

TEST(IoServicePool, HandlerExceptionIsLoggedAndThreadKeepsServing) {
    vorn_test::log_capture log;
    io_service_pool pool(1, 1, 0);
    pool.start(false);
    auto& service = pool.get_io_service();
    // One std exception and one non-std value; each is logged at error level by run_service with
    // its what text, and the single thread keeps serving.
    boost::asio::post(service, [] { throw std::runtime_error("handler failed"); });
    boost::asio::post(service, [] { throw 42; });
    std::atomic<bool> ran{false};
    run_on(service, [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(pool.thread_count(), 1u);
    const auto lines = log.matching("[CallbackExc] caught at:run_service");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].text.find("what:handler failed"), std::string::npos);
    EXPECT_NE(lines[1].text.find("what:non-std-exception"), std::string::npos);
    EXPECT_EQ(lines[0].level, error);
    const auto t0 = steady_clock::now();
    pool.stop(false, "p");
    EXPECT_LT(steady_clock::now() - t0, milliseconds(io_service_pool::kGracefulWaitMs));  // nothing waited out
}

TEST(IoServicePool, GracefulStopWithPendingWorkEscalatesAfterTheFixedWait) {
    vorn_test::log_capture log;
    io_service_pool pool(2, 2, 0);
    pool.start(false);
    auto& service = pool.get_io_service();
    // A timer waiting an hour keeps the service from running out of work, so the graceful stop
    // cannot finish on its own.
    boost::asio::steady_timer never(service);
    run_on(service, [&] {
        never.expires_after(std::chrono::hours(1));
        never.async_wait([](const boost::system::error_code&) {});
    });
    const auto t0 = steady_clock::now();
    pool.stop(false, "unit.pool");
    const auto waited = steady_clock::now() - t0;
    // Allows 50 ms early and 3 s late around the fixed wait; the logged text shows it as 5000 ms
    // with both threads counted.
    EXPECT_GE(waited, milliseconds(io_service_pool::kGracefulWaitMs - 50));
    EXPECT_LT(waited, milliseconds(io_service_pool::kGracefulWaitMs + 3000));
    EXPECT_TRUE(pool.was_force_stopped());
    EXPECT_EQ(pool.thread_count(), 0u);
    const auto lines = log.matching("[Stop] graceful stop gave up");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, warning);
    EXPECT_EQ(lines[0].text,
              "[Stop] graceful stop gave up, escalating to force_stop() fallback -- pool:unit.pool"
              " reason:graceful_wait_timeout timeout_ms:5000 threads:2 (in-flight handlers may be"
              " dropped; process WILL still exit) at:stop");
    // A stopped pool starts again, and forced_ describes the new run.
    pool.start(false);
    // start clears the forced flag for the new run.
    EXPECT_FALSE(pool.was_force_stopped());
    std::atomic<bool> ran{false};
    run_on(pool.get_io_service(), [&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(IoServicePool, BlockedStarterReturnsOnceAnotherThreadStopsThePool) {
    io_service_pool pool(1, 1, 0);
    std::atomic<bool> returned{false};
    std::thread starter([&] {
        // run starts the pool and blocks the calling thread; the loop below polls until its thread
        // exists.
        pool.run();
        returned = true;
    });
    while (pool.thread_count() == 0) std::this_thread::sleep_for(milliseconds(5));
    std::atomic<bool> ran{false};
    run_on(pool.get_io_service(), [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(returned);
    pool.stop(true, "p");  // does not join: the starter does
    // join returns only because the starter's run returned once another thread stopped the pool.
    starter.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(IoServiceGroup, ForceStopStopsWorkThenIoSilentlyAndOnlyOnce) {
    vorn_test::log_capture log;
    // Built with true, the group's stop ends at once even with a pending timer and logs no [Stop]
    // line.
    io_service_group group(2, true);
    EXPECT_FALSE(group.started());
    group.stop();  // not started: nothing
    // Pool sizes are set through the group before start.
    group.get(io_service_group::io_pool).set(2, 2, 0);
    group.get(io_service_group::work_pool).set(4, 4, 0);
    group.start();
    EXPECT_TRUE(group.started());
    EXPECT_EQ(group.get(io_service_group::io_pool).thread_count(), 2u);
    EXPECT_EQ(group.get(io_service_group::work_pool).thread_count(), 4u);
    boost::asio::steady_timer pending(group.get(io_service_group::io_pool).get_io_service());
    pending.expires_after(std::chrono::hours(1));
    pending.async_wait([](const boost::system::error_code&) {});
    const auto t0 = steady_clock::now();
    group.stop();
    EXPECT_LT(steady_clock::now() - t0, milliseconds(io_service_pool::kGracefulWaitMs));  // nothing waited out
    EXPECT_FALSE(group.started());
    EXPECT_EQ(group.get(io_service_group::io_pool).thread_count(), 0u);
    EXPECT_EQ(group.get(io_service_group::work_pool).thread_count(), 0u);
    // A second stop on a stopped group does nothing.
    group.stop();
    EXPECT_EQ(log.count("[Stop]"), 0u);
}

TEST(IoServiceGroup, PoolNames) {
    // Index 1 names the work pool; 0 and any other index, 7 here, name the io pool.
    EXPECT_EQ(io_service_group::pool_name(0), "service_group.io_pool");
    EXPECT_EQ(io_service_group::pool_name(1), "service_group.work_pool");
    EXPECT_EQ(io_service_group::pool_name(7), "service_group.io_pool");
}

TEST(IoServiceGroup, GracefulGroupStopEndsWhenPoolsHaveRunOut) {
    vorn_test::log_capture log;
    // Built with false, stop waits for posted handlers, so all ten have run when it returns.
    io_service_group group(2, false);
    group.start();
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i)
        boost::asio::post(group.get(i % 2).get_io_service(), [&] { ++ran; });
    group.stop();
    EXPECT_EQ(ran, 10);
    EXPECT_FALSE(group.started());
    EXPECT_EQ(log.count("[Stop]"), 0u);
}

}  // namespace
}  // namespace network
}  // namespace vorn
