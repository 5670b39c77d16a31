/*
 * Checks that a handoff_queue, one per io_service through use_service, runs each pushed step on
 * whichever thread runs the service, in push order, with the owner passed back as a void pointer
 * plus two integer arguments. Steps queued while nothing runs are grouped into one handler, and a
 * step pushed by a running step gets a handler of its own. A step that throws leaves the rest of
 * its batch for the next run. The queue holds a reference to each step's owner until that step has
 * run or the service is destroyed.
 */
#include "network/handoff_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vorn {
namespace network {
namespace {

// What the steps saw: their arguments in the order they ran, and the thread they ran on.
struct step_log {
    // First argument of each step, in the order the steps ran.
    std::vector<std::uint64_t> order;
    std::vector<std::thread::id> threads;
    // Fits the step signature: the owner comes back as void* and is cast to step_log, and the
    // second argument is ignored.
    static void record(void* owner, std::uint64_t a, std::uint64_t) {
        auto& log = *static_cast<step_log*>(owner);
        log.order.push_back(a);
        log.threads.push_back(std::this_thread::get_id());
    }
};

// restart is needed because run returns at once on a service that already ran out of work; the
// returned count of handlers run is what the tests use to count batches.
std::uint64_t run_all(boost::asio::io_service& io) {
    io.restart();
    return io.run();
}

TEST(HandoffQueue, StepsRunInOrderOnTheServiceThreadManyPerHandler) {
    boost::asio::io_service io;
    auto& queue = boost::asio::use_service<handoff_queue>(io);
    EXPECT_EQ(&queue, &boost::asio::use_service<handoff_queue>(io));  // one per service
    auto log = std::make_shared<step_log>();
    // All 1000 pushes finish before anything runs the service, so the steps wait queued and must
    // then run on the runner thread, not on the producer.
    std::thread producer([&] {
        for (std::uint64_t i = 0; i < 1000; ++i) queue.push(log, &step_log::record, i);
    });
    producer.join();
    std::thread runner([&] { run_all(io); });
    // Taken before join, since get_id on a joined thread gives the empty id.
    const std::thread::id runner_id = runner.get_id();
    runner.join();
    ASSERT_EQ(log->order.size(), 1000u);
    for (std::uint64_t i = 0; i < 1000; ++i) EXPECT_EQ(log->order[i], i);
    for (const auto& id : log->threads) EXPECT_EQ(id, runner_id);
    // Queued while nothing ran: one batch, one handler.
    for (std::uint64_t i = 0; i < 10; ++i) queue.push(log, &step_log::record, i);
    // Ten pushes with no run in between go out as a single handler.
    EXPECT_EQ(run_all(io), 1u);
    // The owner is released once its step has run.
    EXPECT_EQ(log.use_count(), 1);
}

TEST(HandoffQueue, StepsQueuedWhileABatchRunsFollowInTheNextOne) {
    boost::asio::io_service io;
    auto& queue = boost::asio::use_service<handoff_queue>(io);
    struct chain {
        handoff_queue* queue;
        // Lets a step push its own owner; the test resets it at the end to break the cycle.
        std::shared_ptr<chain> self;
        std::vector<std::uint64_t> seen;
        static void step(void* owner, std::uint64_t a, std::uint64_t b) {
            auto& c = *static_cast<chain*>(owner);
            c.seen.push_back(a + b);
            // Traced: a=0 gives 0, then 1+100=101, 2+100=102, 3+100=103, and a=3 stops pushing.
            if (a < 3) c.queue->push(c.self, &chain::step, a + 1, 100);
        }
    };
    auto c = std::make_shared<chain>();
    c->queue = &queue;
    c->self = c;
    queue.push(c, &chain::step, 0, 0);
    // A step pushed during a batch does not join it, so four steps take four handlers.
    EXPECT_EQ(run_all(io), 4u);  // each step queued by a running one gets a handler of its own
    EXPECT_EQ(c->seen, (std::vector<std::uint64_t>{0, 101, 102, 103}));
    c->self.reset();
}

TEST(HandoffQueue, AThrowingStepLeavesTheRestOfItsBatchToRunLater) {
    boost::asio::io_service io;
    auto& queue = boost::asio::use_service<handoff_queue>(io);
    auto log = std::make_shared<step_log>();
    queue.push(log, &step_log::record, 1);
    queue.push(log, [](void*, std::uint64_t, std::uint64_t) { throw std::runtime_error("step failed"); });
    queue.push(log, &step_log::record, 2);
    queue.push(log, &step_log::record, 3);
    io.restart();
    // The exception leaves io.run() after step 1, with steps 2 and 3 still queued.
    EXPECT_THROW(io.run(), std::runtime_error);
    EXPECT_EQ(log->order, (std::vector<std::uint64_t>{1}));
    // The second run picks up 2 and 3 and does not run the thrown step again.
    run_all(io);
    EXPECT_EQ(log->order, (std::vector<std::uint64_t>{1, 2, 3}));
    queue.push(log, &step_log::record, 4);  // the queue still hands off afterwards
    run_all(io);
    EXPECT_EQ(log->order.back(), 4u);
}

TEST(HandoffQueue, StepsLeftAtShutdownAreDroppedWithTheirOwners) {
    auto log = std::make_shared<step_log>();
    {
        boost::asio::io_service io;
        auto& queue = boost::asio::use_service<handoff_queue>(io);
        for (std::uint64_t i = 0; i < 5; ++i) queue.push(log, &step_log::record, i);
        // 6 is the test's pointer plus one for each of the five queued steps.
        EXPECT_EQ(log.use_count(), 6);
    }
    // Destroying the service drops the steps unrun and releases their owner references.
    EXPECT_TRUE(log->order.empty());
    EXPECT_EQ(log.use_count(), 1);
}

}  // namespace
}  // namespace network
}  // namespace vorn
