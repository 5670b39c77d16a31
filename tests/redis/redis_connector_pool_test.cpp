/*
 * Tests the Redis connector pool against a live test server whose databases the tests read back
 * directly, with a log capture to check what the pool reports. Each test builds its own pool
 * through the fixture's init helper, lends connectors with grab() and returns them by dropping the
 * pointer; the live() counter shows which connectors were built or destroyed. The single-threaded
 * tests trace growth, the free-list cap and first-in-first-out lending. Failure tests stop,
 * restart, pause or omit the server. Threaded tests check bounds on the pool's size under
 * contention, and the last tests check its one-off warnings and observation lines.
 */
#include "redis/redis_connector_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/expected_within.h"
#include "support/log_capture.h"
#include "support/redis_server.h"

namespace {

using clock_type = std::chrono::steady_clock;
using vorn_test::log_capture;
using vorn_test::redis_server;

// Wall-clock seconds since `start`, as a double, so elapsed times can be set against the
// fractional time-out bounds below.
double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// A connector's connect and command time-out, and the room a loaded machine needs beyond a
// time-out of the pool's own before a test calls a request too slow.
constexpr double kTimeoutSeconds =
    redis_connector::kTimeoutSeconds + redis_connector::kTimeoutMicroseconds / 1e6;
// A request can meet two time-outs in a row (PING, then the reconnect), so the upper bounds below
// take the form 2 * kTimeoutSeconds + kSlackSeconds.
constexpr double kSlackSeconds = std::chrono::duration<double>(vorn::test::kLateSlack).count();

// The sizes the router uses.
struct pool_sizes {
    // Connectors opened by init; the first tests start with exactly this many in the pool.
    size_t init = 1;
    // When a grab finds no more free connectors than this, it starts a growth step; with 0, growth
    // waits for an empty free list.
    size_t low = 0;
    // The most connectors the free list keeps; any beyond it, built or returned, are destroyed.
    size_t high = 16;
    // Connectors one growth step builds; with 0, the pool never grows.
    size_t inc = 2;
    // No growth step starts once the pool's count has reached this.
    size_t max = 32;
};

// Each test gets a fresh log capture and test server, so log counts and database contents start
// empty.
class RedisPoolTest : public ::testing::Test {
protected:
    // Forwards to pool.init with the test server's address, the given zone and sizes, and
    // `observe` as the observation interval in seconds (0 turns it off). Returns false when any
    // connection could not be made or kept.
    bool init(redis_connector_pool& pool, uint32_t zone, pool_sizes s = {},
              uint32_t observe = 0) {
        return pool.init(server_.host(), server_.port(), zone, 60, s.init, s.low, s.high, s.inc,
                         s.max, observe);
    }
    // The observation lines written so far.
    std::vector<std::string> observe_lines() const {
        std::vector<std::string> out;
        // Every observation line must be at debug level, so the EXPECT fails the calling test on
        // any other level.
        for (const auto& r : logs_.matching("[P08_POOL] pc:")) {
            EXPECT_EQ(r.level, debug);
            out.push_back(r.text);
        }
        return out;
    }

    log_capture logs_;
    redis_server server_;
};

TEST_F(RedisPoolTest, RouterSizesLendTheInitialThenGrowByTwo) {
    redis_connector_pool pool;
    ASSERT_TRUE(init(pool, 3));
    EXPECT_EQ(pool.count(), 1u);
    // Taken after init, so later counts measure only what grab() builds.
    const int64_t live = redis_connector_pool::live();

    redis_connector_ptr a = pool.grab();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->getCacheZone(), 3u);
    EXPECT_EQ(redis_connector_pool::live(), live);  // the initial one, nothing built

    redis_connector_ptr b = pool.grab();  // empty list: builds 2, keeps the first
    ASSERT_TRUE(b);
    EXPECT_EQ(pool.count(), 3u);
    EXPECT_EQ(redis_connector_pool::live(), live + 2);

    redis_connector_ptr c = pool.grab();  // the second built one, from the free list
    ASSERT_TRUE(c);
    EXPECT_EQ(pool.count(), 3u);
    EXPECT_EQ(redis_connector_pool::live(), live + 2);

    redis_connector_ptr d = pool.grab();
    ASSERT_TRUE(d);
    EXPECT_EQ(pool.count(), 5u);

    // Every lent connector answers and is set to the pool's zone, whether it came from init or
    // from a growth step.
    for (const redis_connector_ptr& p : {a, b, c, d}) {
        EXPECT_EQ(p->ping(), 1);
        EXPECT_EQ(p->getCacheZone(), 3u);
    }
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    // The key is read back from database 3 through the server itself, showing that the connector
    // is in the zone.
    a->set("lent", "yes", 100);
    EXPECT_EQ(server_.command({"GET", "lent"}, 3), "yes");

    redis_connector_ptr e = pool.grab();  // the second one of that step
    ASSERT_TRUE(e);
    EXPECT_EQ(pool.count(), 5u);

    // Returned connectors stay pooled and are lent first in, first out.
    redis_connector* first_back = c.get();
    // c goes back first; the free list now holds c, a, b, d, e in that order.
    c.reset();
    a.reset();
    b.reset();
    d.reset();
    e.reset();
    EXPECT_EQ(pool.count(), 5u);
    // Four connectors were built in two growth steps, and with high 16 none are destroyed on
    // return.
    EXPECT_EQ(redis_connector_pool::live(), live + 4);
    EXPECT_EQ(pool.grab().get(), first_back);
}

TEST_F(RedisPoolTest, ReturnPathSelectsThePoolZoneAgain) {
    redis_connector_pool pool;
    ASSERT_TRUE(init(pool, 6));
    redis_connector_ptr a = pool.grab();
    ASSERT_TRUE(a);
    redis_connector* raw = a.get();
    // Moves the lent connector to database 0; the write lands there.
    EXPECT_EQ(a->select(0), 1);
    a->set("zone0", "x", 100);
    EXPECT_EQ(server_.command({"GET", "zone0"}, 0), "x");
    a.reset();

    redis_connector_ptr again = pool.grab();
    // Same object again, since it was the only free one.
    ASSERT_EQ(again.get(), raw);
    EXPECT_EQ(again->getCacheZone(), 6u);
    again->set("zone6", "y", 100);
    EXPECT_EQ(server_.command({"GET", "zone6"}, 6), "y");
    // The key appears in database 6 and not 0: returning or lending the connector switched it back
    // to the pool's zone.
    EXPECT_EQ(server_.command({"GET", "zone6"}, 0), "");
}

TEST_F(RedisPoolTest, FreeListNeverHoldsMoreThanHigh) {
    redis_connector_pool pool;
    // init 2, high 2, inc 2: the third grab finds the list empty and builds 2, lending one and
    // keeping one.
    ASSERT_TRUE(init(pool, 0, pool_sizes{2, 0, 2, 2, 32}));
    const int64_t live = redis_connector_pool::live();
    std::vector<redis_connector_ptr> lent;
    for (int i = 0; i < 3; ++i) {
        lent.push_back(pool.grab());
        ASSERT_TRUE(lent.back());
    }
    EXPECT_EQ(pool.count(), 4u);  // 2 initial + 2 built, one of them still free
    EXPECT_EQ(redis_connector_pool::live(), live + 2);
    // Three come back to a list holding one: it fills up to high 2 and the other two are
    // destroyed, so count falls to 2 and live to its value after init.
    lent.clear();  // the free list takes one more; the other two are destroyed
    EXPECT_EQ(pool.count(), 2u);
    EXPECT_EQ(redis_connector_pool::live(), live);
}

TEST_F(RedisPoolTest, GrowthStepKeepsNoMoreThanHighFree) {
    redis_connector_pool pool;
    // init 1, low 1, high 1, inc 2, so the one free connector already sits at the low mark.
    ASSERT_TRUE(init(pool, 0, pool_sizes{1, 1, 1, 2, 32}));
    const int64_t live = redis_connector_pool::live();
    // One free (low mark reached): 2 are built but the free list is full, so both are
    // destroyed and the free one is lent.
    redis_connector_ptr a = pool.grab();
    ASSERT_TRUE(a);
    EXPECT_EQ(pool.count(), 1u);
    EXPECT_EQ(redis_connector_pool::live(), live);
    // Empty list: the first built one is kept for the request, the second refused.
    redis_connector_ptr b = pool.grab();
    ASSERT_TRUE(b);
    EXPECT_NE(a, b);
    EXPECT_EQ(pool.count(), 2u);
    EXPECT_EQ(redis_connector_pool::live(), live + 1);
    // The connector kept from the growth step works like one from init.
    EXPECT_EQ(b->ping(), 1);
}

TEST_F(RedisPoolTest, InitReportsConnectionsItCouldNotMakeOrKeep) {
    {
        redis_connector_pool pool;
        const auto start = clock_type::now();
        // Nothing listens on that port, so the connection is refused rather than timed out.
        EXPECT_FALSE(pool.init("127.0.0.1", vorn_test::free_loopback_port(), 0, 60, 1, 0, 16, 2,
                               32, 0));
        EXPECT_LT(seconds_since(start), kTimeoutSeconds);  // refused at once, not timed out
        EXPECT_EQ(pool.count(), 0u);
    }
    {
        redis_connector_pool pool;
        const int64_t live = redis_connector_pool::live();
        // init 3 but high 2: the free list keeps 2 and init still reports failure.
        EXPECT_FALSE(init(pool, 0, pool_sizes{3, 0, 2, 2, 32}));
        EXPECT_EQ(pool.count(), 2u);  // started with what was kept
        EXPECT_EQ(redis_connector_pool::live(), live + 2);
        EXPECT_TRUE(pool.grab());
    }
    {
        redis_connector_pool pool;
        // Zone 16 is past Redis's default 16 databases, so SELECT fails and the pool keeps
        // nothing.
        EXPECT_FALSE(init(pool, 16));  // SELECT refused: no connection
        EXPECT_EQ(pool.count(), 0u);
        EXPECT_FALSE(pool.grab());
    }
    // None of these failures writes a [P08_POOL] line; they are reported only through init's
    // result.
    EXPECT_EQ(logs_.count("P08_POOL"), 0u);
}

TEST_F(RedisPoolTest, UnreachableServerFailsFastAndLogsOncePerMinute) {
    redis_connector_pool pool;
    EXPECT_FALSE(pool.init("127.0.0.1", vorn_test::free_loopback_port(), 0, 60, 1, 0, 16, 2, 32,
                           0));
    const auto start = clock_type::now();
    // Five failing grabs together stay under 2 s, so none of them waits out a connect time-out.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(pool.grab());
    EXPECT_LT(seconds_since(start), 2.0);
    const auto lines = logs_.matching("grab failed!!!");
    // Five failures yield a single "grab failed" line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "redis: -- grab failed!!!");
    EXPECT_EQ(lines[0].level, error);
    EXPECT_EQ(pool.count(), 0u);
}

TEST_F(RedisPoolTest, RestartedServerIsReconnectedWhenLent) {
    redis_connector_pool pool;
    ASSERT_TRUE(init(pool, 2, pool_sizes{2, 0, 16, 2, 32}));
    // Both pooled connectors are now linked to the stopped server instance.
    server_.restart();

    for (int i = 1; i <= 2; ++i) {
        redis_connector_ptr rc = pool.grab();
        ASSERT_TRUE(rc);
        EXPECT_EQ(rc->getCacheZone(), 2u);
        rc->set("after", "restart", 100);
        EXPECT_EQ(server_.command({"GET", "after"}, 2), "restart");
        // Each grab PINGs the stale connector, logs the failure, reconnects and logs success, so
        // both counts rise by one per grab.
        EXPECT_EQ(logs_.count("redis: -- ping failed!!!"), static_cast<size_t>(i));
        EXPECT_EQ(logs_.count("redis: -- reconnect ok!!!"), static_cast<size_t>(i));
    }
    const auto records = logs_.records();
    // Only those four lines, in the order failure then reconnect; no line shows the zone being
    // selected again.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].text, "redis: -- ping failed!!!");
    EXPECT_EQ(records[0].level, error);
    EXPECT_EQ(records[1].text, "redis: -- reconnect ok!!!");
    EXPECT_EQ(records[1].level, normal);
    // Reconnecting kept the same connectors rather than building more.
    EXPECT_EQ(pool.count(), 2u);
}

TEST_F(RedisPoolTest, ServerStoppedAndStartedUnderBusyBorrowers) {
    redis_connector_pool pool;
    ASSERT_TRUE(init(pool, 1, pool_sizes{4, 0, 16, 2, 32}));
    std::atomic<bool> done{false};
    std::atomic<int> failed{0};
    std::atomic<int> served_after_restart{0};
    std::atomic<bool> restarted{false};
    std::atomic<int64_t> slowest_ms{0};
    std::vector<std::thread> borrowers;
    for (int t = 0; t < 4; ++t) {
        borrowers.emplace_back([&] {
            while (!done) {
                const auto start = clock_type::now();
                redis_connector_ptr rc = pool.grab();
                // A grab that fails counts the same as a failed INCR.
                const bool ok = rc && rc->incr("hits") > 0;
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    clock_type::now() - start)
                                    .count();
                // Raises slowest_ms to ms; compare_exchange_weak reloads `seen` on failure, so the
                // loop ends once the stored value is at least ms.
                int64_t seen = slowest_ms;
                while (ms > seen && !slowest_ms.compare_exchange_weak(seen, ms)) {
                }
                if (!ok) ++failed;
                if (ok && restarted) ++served_after_restart;
            }
        });
    }
    // Borrowers run against a live server first, then meet 300 ms of outage; restarted is set only
    // after start(), so served_after_restart counts nothing from before the outage.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server_.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server_.start();
    restarted = true;
    const auto deadline = clock_type::now() + std::chrono::seconds(5);
    while (served_after_restart < 50 && clock_type::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    done = true;
    for (std::thread& t : borrowers) t.join();

    // The outage must have been seen, or the test proved nothing about recovery.
    EXPECT_GT(failed.load(), 0);
    EXPECT_GE(served_after_restart.load(), 50);
    EXPECT_LT(slowest_ms.load(), (2 * kTimeoutSeconds + kSlackSeconds) * 1000);  // PING, then the reconnect
    // Many failed grabs during the outage log a single "grab failed" line.
    EXPECT_EQ(logs_.count("grab failed!!!"), 1u);
    EXPECT_GE(logs_.count("reconnect ok!!!"), 1u);
    // 33 is the default maximum 32 plus increment 2 less one.
    EXPECT_LE(pool.count(), 33u);
}

TEST_F(RedisPoolTest, StalledServerNeverBlocksABorrowerForEver) {
    redis_connector_pool pool;
    ASSERT_TRUE(init(pool, 0, pool_sizes{2, 0, 16, 2, 32}));
    redis_connector_ptr held = pool.grab();
    ASSERT_TRUE(held);
    // The server stops answering but keeps its connections open, so calls wait out their time-outs
    // instead of being refused.
    server_.pause();

    auto start = clock_type::now();
    // The lent connector gives -1 after one time-out; the lower bound 1.3 s shows it waited rather
    // than failing at once.
    EXPECT_EQ(held->incr("n"), -1);
    double elapsed = seconds_since(start);
    EXPECT_GT(elapsed, 1.3);
    EXPECT_LT(elapsed, kTimeoutSeconds + kSlackSeconds);

    // PING times out, then the reconnect's SELECT times out.
    start = clock_type::now();
    EXPECT_FALSE(pool.grab());
    elapsed = seconds_since(start);
    // Two time-outs in a row, hence a lower bound twice the single one.
    EXPECT_GT(elapsed, 2.6);
    EXPECT_LT(elapsed, 2 * kTimeoutSeconds + kSlackSeconds);
    EXPECT_EQ(logs_.count("ping failed!!!"), 1u);
    EXPECT_EQ(logs_.count("grab failed!!!"), 1u);

    server_.resume();
    // Returned after resume, so this connector is free again for the loop below.
    held.reset();
    // The timed-out INCR may still run once the server resumes: count another key.
    for (int i = 0; i < 2; ++i) {
        redis_connector_ptr rc = pool.grab();
        ASSERT_TRUE(rc);
        EXPECT_EQ(rc->incr("after"), i + 1);
    }
}

TEST_F(RedisPoolTest, GrowthStopsAtTheMaximumAndExhaustionGivesEmpty) {
    redis_connector_pool pool;
    // init 1, inc 2, max 2: the second grab starts growth at count 1 and builds the full 2,
    // reaching 3.
    ASSERT_TRUE(init(pool, 0, pool_sizes{1, 0, 16, 2, 2}));
    std::vector<redis_connector_ptr> lent;
    for (int i = 0; i < 3; ++i) {
        lent.push_back(pool.grab());
        ASSERT_TRUE(lent.back());
    }
    // A growth step that starts below the maximum builds a full increment.
    EXPECT_EQ(pool.count(), 3u);
    // Count 3 is past max 2, so no growth starts and the grab gives up empty.
    EXPECT_FALSE(pool.grab());  // after its yields, with no growth to wait for
    EXPECT_EQ(pool.count(), 3u);
    EXPECT_EQ(logs_.count("grab failed!!!"), 1u);

    // Returning one connector makes it free, so the next grab succeeds without growth.
    lent.pop_back();
    EXPECT_TRUE(pool.grab());
}

TEST_F(RedisPoolTest, ConnectionReturnedWhileAnotherBorrowerWaitsIsLent) {
    redis_connector_pool pool;
    // max 1 and inc 0: one connector for four threads, and no growth.
    ASSERT_TRUE(init(pool, 0, pool_sizes{1, 0, 16, 0, 1}));
    std::atomic<int> served{0};
    std::vector<std::thread> borrowers;
    for (int t = 0; t < 4; ++t) {
        borrowers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (redis_connector_ptr rc = pool.grab()) {
                    if (rc->incr("shared") > 0) ++served;
                }
            }
        });
    }
    for (std::thread& t : borrowers) t.join();
    EXPECT_EQ(pool.count(), 1u);
    // Above the 200 one thread could do, so returned connectors were lent to other waiting
    // threads.
    EXPECT_GT(served.load(), 200);
    // Every successful INCR was counted once, none lost or repeated.
    EXPECT_EQ(server_.command({"GET", "shared"}), std::to_string(served.load()));
}

TEST_F(RedisPoolTest, ManyThreadsShareThePoolWithinItsLimits) {
    redis_connector_pool pool;
    ASSERT_TRUE(init(pool, 1));
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    std::atomic<int> failures{0};
    std::atomic<size_t> largest{0};
    std::vector<std::thread> borrowers;
    for (int t = 0; t < kThreads; ++t) {
        borrowers.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                redis_connector_ptr rc = pool.grab();
                // Counts failure for an empty grab, a failed INCR, or a connector outside zone 1.
                if (!rc || rc->incr("total") <= 0 || rc->getCacheZone() != 1) ++failures;
                size_t now = pool.count();
                size_t seen = largest;
                while (now > seen && !largest.compare_exchange_weak(seen, now)) {
                }
            }
        });
    }
    for (std::thread& t : borrowers) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Default sizes: maximum 32 plus increment 2 less one.
    EXPECT_LE(largest.load(), 33u);
    // 8 threads of 300 rounds give 2400 increments, all recorded in database 1.
    EXPECT_EQ(server_.command({"GET", "total"}, 1), std::to_string(kThreads * kRounds));
}

// What `threads` requests made at once from one pool saw; each request holds its connection
// until every request has returned.
struct burst_result {
    // Requests that got past grab(); less than the thread count only when the 60 s wait ran out.
    int ended = 0;
    int served = 0;                // connections that answered PING
    size_t held = 0;               // the pool's count once every request had returned
    int64_t most_live = 0;         // connectors alive at once beyond those of before the burst
    size_t most_count = 0;         // the largest count a request saw after it returned
};

burst_result grab_at_once(redis_connector_pool& pool, int threads) {
    // live() less the pool's count: connectors alive outside this pool. Subtracting it later
    // leaves what this pool owns or lends, compared with the same bound as count.
    const int64_t live_before = redis_connector_pool::live() - static_cast<int64_t>(pool.count());
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> served{0};
    std::atomic<int> ended{0};
    std::atomic<int64_t> most_live{0};
    std::atomic<size_t> most_count{0};
    std::atomic<bool> release{false};
    // Lock-free maximum: stores `value` only when it is larger than what the atomic holds.
    const auto raise = [](auto& most, auto value) {
        auto seen = most.load();
        while (value > seen && !most.compare_exchange_weak(seen, value)) {
        }
    };
    std::vector<std::thread> borrowers;
    for (int t = 0; t < threads; ++t) {
        borrowers.emplace_back([&] {
            // The ready count and go flag let every thread reach grab() at nearly the same moment.
            ++ready;
            while (!go) std::this_thread::yield();
            // rc stays alive until release, so no connector returns to the pool during the burst.
            redis_connector_ptr rc = pool.grab();
            if (rc && rc->ping() == 1) ++served;
            raise(most_live, redis_connector_pool::live() - live_before);
            raise(most_count, pool.count());
            ++ended;
            while (!release) std::this_thread::yield();
        });
    }
    while (ready < threads) std::this_thread::yield();
    go = true;
    const auto start = clock_type::now();
    while (ended < threads && seconds_since(start) < 60) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Read while every request still holds its connector, before release lets them return.
    const size_t held = pool.count();
    release = true;
    for (std::thread& t : borrowers) t.join();
    return burst_result{ended, served, held, most_live, most_count};
}

// Requests that all find the pool short at once: one growth step is under way at a time near
// the maximum, so the pool never passes maximum + increment - 1.
TEST_F(RedisPoolTest, ConcurrentGrowthNeverPassesMaximumPlusIncrementLessOne) {
    struct Case {
        pool_sizes sizes;
        size_t bound;  // maximum + increment - 1
    };
    // Each bound is maximum + increment - 1, for example 4 + 4 - 1 = 7.
    const Case cases[] = {
        {pool_sizes{0, 0, 16, 4, 4}, 7},
        {pool_sizes{3, 0, 16, 4, 4}, 7},
        {pool_sizes{1, 0, 16, 2, 2}, 3},
    };
    for (const Case& c : cases) {
        redis_connector_pool pool;
        ASSERT_TRUE(init(pool, 0, c.sizes));
        const burst_result r = grab_at_once(pool, 8);
        EXPECT_EQ(r.ended, 8);
        // At least one request of the burst must be served for the bound to mean anything.
        EXPECT_GE(r.served, 1) << c.bound;
        EXPECT_LE(r.held, c.bound);
        EXPECT_LE(r.most_live, static_cast<int64_t>(c.bound));
    }
}

// Mended: requests that find the growth reserved by another request wait for it and take a
// connection from it, instead of giving up after their yields while it is being built. The
// bound stays: with maximum 4 and increment 4, exactly 4 of 8 requests are served, the others
// get none (each request has ended), and the pool never holds more than 4. Which requests were
// served is checked rather than how long they took, which a loaded machine stretches.
TEST_F(RedisPoolTest, RequestsWaitForTheGrowthAnotherRequestBuilds) {
    // Fifty rounds, since the race among requests comes out differently each time.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        redis_connector_pool pool;
        // Nothing at init, so each connector comes from the single growth step of 4, and max 4
        // allows no second one.
        ASSERT_TRUE(init(pool, 0, pool_sizes{0, 0, 16, 4, 4}));
        const burst_result r = grab_at_once(pool, 8);
        ASSERT_EQ(r.ended, 8);
        EXPECT_EQ(r.served, 4);
        EXPECT_EQ(r.held, 4u);
        EXPECT_LE(r.most_count, 4u);
    }
}

TEST_F(RedisPoolTest, UninitStopsLendingAndDestroysReturnedConnectors) {
    redis_connector_pool pool;
    const int64_t live = redis_connector_pool::live();
    ASSERT_TRUE(init(pool, 0, pool_sizes{2, 0, 16, 2, 32}));
    redis_connector_ptr a = pool.grab();
    ASSERT_TRUE(a);
    // The lent connector a stays alive; the free one is destroyed.
    pool.uninit();
    EXPECT_EQ(pool.count(), 0u);
    EXPECT_EQ(redis_connector_pool::live(), live + 1);  // the lent one lives on

    // Three failing grabs write one warning between them.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(pool.grab());
    const auto lines = logs_.matching("pool not started");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, warning);
    EXPECT_EQ(lines[0].text.rfind("[P08_POOL] pool not started (uninit was called): grab() "
                                  "returns empty. nostart:",
                                  0),
              0u);
    // live counts the still-lent connector.
    EXPECT_NE(lines[0].text.find(" live:" + std::to_string(live + 1)), std::string::npos);

    // A second uninit writes nothing; a returned after it is destroyed, not pooled.
    pool.uninit();
    a.reset();
    EXPECT_EQ(pool.count(), 0u);
    EXPECT_EQ(redis_connector_pool::live(), live);
    // A pool stopped by uninit reports "pool not started" and never "grab failed".
    EXPECT_EQ(logs_.count("grab failed!!!"), 0u);

    ASSERT_TRUE(init(pool, 0));  // a later init starts it again
    EXPECT_TRUE(pool.grab());
    EXPECT_EQ(pool.count(), 1u);
}

TEST(RedisPoolNeverStartedTest, ThousandRequestsGiveOneWarning) {
    // The threadsafe style runs the death test in a newly started copy of the program, so no
    // earlier test's state reaches it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in a fresh process so that no pool of this program was ever initialised.
    EXPECT_EXIT(
        {
            log_capture logs;
            redis_connector_pool pool;
            bool all_empty = true;
            for (int i = 0; i < 1000; ++i) all_empty = all_empty && !pool.grab();
            const auto lines = logs.matching("[P08_POOL]");
            const bool one_line =
                lines.size() == 1 && lines[0].level == warning &&
                lines[0].text ==
                    "[P08_POOL] pool not initialised: grab() returns empty and NO connection is "
                    "ever attempted. nostart:1 nstart:0 nstop:0 live:0 (check "
                    "<serverapp><redis><ip>/<port>; if empty, routerapp::initializeRedis() "
                    "returns 0 and the pool is never initialised). Note: the pool observation "
                    "line [P08_POOL] is OFF by default, so without this line this state would "
                    "be indistinguishable from a healthy pool.";
            std::exit(all_empty && one_line && pool.count() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(RedisPoolTest, ProcessWidePoolIsOneObjectAndIdleUntilInitialised) {
    // instance() gives the same object on each call; nothing here initialises it.
    redis_connector_pool& pool = redis_connector_pool::instance();
    EXPECT_EQ(&pool, &redis_connector_pool::instance());
    EXPECT_FALSE(pool.grab());
    EXPECT_EQ(pool.count(), 0u);
}

TEST_F(RedisPoolTest, ObserveIntervalOutOfRangeTurnsObservationOff) {
    redis_connector_pool pool;
    // 3601 is one past the 0..3600 range the warning states.
    ASSERT_TRUE(init(pool, 0, {}, 3601));
    const auto lines = logs_.matching("observe_interval_seconds");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, warning);
    EXPECT_EQ(lines[0].text,
              "[P08_POOL] observe_interval_seconds out of range: 3601 (valid 0..3600; 0 = off) "
              "-> falling back to 0 (observation OFF)");
    EXPECT_TRUE(pool.grab());
    // Observation fell back to off, so a successful grab writes no line.
    EXPECT_TRUE(observe_lines().empty());
}

TEST_F(RedisPoolTest, ObservationLineReportsThePoolOncePerInterval) {
    redis_connector_pool pool;
    ASSERT_TRUE(init(pool, 0, {}, 3600));
    EXPECT_EQ(logs_.count("observe_interval_seconds"), 0u);
    // Ten connectors outside the pool raise live, so the line shows process-wide values that
    // differ from the pool's own count.
    std::vector<std::unique_ptr<redis_connector>> private_ones(10);
    for (auto& p : private_ones) p = std::make_unique<redis_connector>();
    const int64_t live = redis_connector_pool::live();
    const int64_t def = live - 1;

    redis_connector_ptr a = pool.grab();
    ASSERT_TRUE(a);
    redis_connector_ptr b = pool.grab();
    ASSERT_TRUE(b);
    // Two grabs give one line: the first writes it and the second falls within the same 3600 s
    // interval.
    const auto lines = observe_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], fmt::format("[P08_POOL] pc:1 live:{} def:{} defh:{:X} free:0 lent:{} "
                                    "max:32 high:16 low:0 inc:2 atcap:0 emp:0 empmax:0 "
                                    "started:1 nb:0 ab:0 n:1 drop:0 gfs:0 gfsT:0 nostart:0",
                                    live, def, def, live));
}

TEST_F(RedisPoolTest, ObservationCountsFailedRequests) {
    const int64_t live = redis_connector_pool::live();
    {
        // Nothing to build and nothing free: every pass finds the list empty.
        redis_connector_pool pool;
        // max 0 and inc 0: no growth possible and nothing free.
        ASSERT_TRUE(init(pool, 0, pool_sizes{0, 0, 16, 0, 0}, 3600));
        EXPECT_FALSE(pool.grab());
    }
    {
        // The build step yields nothing.
        redis_connector_pool pool;
        // init 0 against a closed port succeeds, and the first grab's growth step then fails to
        // build.
        EXPECT_TRUE(pool.init("127.0.0.1", vorn_test::free_loopback_port(), 0, 60, 0, 0, 16, 2,
                              32, 3600));
        EXPECT_FALSE(pool.grab());
    }
    const auto lines = observe_lines();
    // One line from each pool, since each writes its first line on its first grab.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], fmt::format("[P08_POOL] pc:0 live:{0} def:{0} defh:{0:X} free:0 lent:{0} "
                                    "max:0 high:16 low:0 inc:0 atcap:1 emp:1 empmax:1 "
                                    "started:1 nb:1 ab:0 n:1 drop:0 gfs:0 gfsT:0 nostart:0",
                                    live));
    // Unlike the first line, atcap is 0 and ab is 1 where nb was 1, separating a failed build from
    // a pool already at its maximum.
    EXPECT_EQ(lines[1], fmt::format("[P08_POOL] pc:0 live:{0} def:{0} defh:{0:X} free:0 lent:{0} "
                                    "max:32 high:16 low:0 inc:2 atcap:0 emp:1 empmax:1 "
                                    "started:1 nb:0 ab:1 n:1 drop:0 gfs:0 gfsT:0 nostart:0",
                                    live));
}

}  // namespace
