/*
 * Tests the handler pool's sizing and lending rules through its public calls: grab() lends a
 * handler, dropping the returned pointer gives it back, count() counts every live handler and
 * idle_count() those waiting. make_pool starts each pool with given init, low, high, inc and max
 * numbers. Growth on demand, the high limit on idle handlers, the max limit, stopping with
 * uninit() and pool lifetime after stopping are each checked, ending with several threads
 * borrowing at once against a local HTTP server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client_handler_pool.h"
#include "support/http_test_server.h"

namespace {

using vorn::http::http_client_handler_pool;
using vorn::http::http_client_handler_ptr;
using vorn_test::http_test_server;

// Arguments to init in its order: handlers made at start, low and high idle limits, growth step
// and total maximum.
struct pool_sizes {
    size_t init, low, high, inc, max;
};

std::shared_ptr<http_client_handler_pool> make_pool(pool_sizes s) {
    auto pool = std::make_shared<http_client_handler_pool>();
    // The 30 and the two 512s are the same in every test; only the sizes vary.
    EXPECT_TRUE(pool->init(30, s.init, s.low, s.high, s.inc, s.max, 512, 512));
    return pool;
}

// The backstage client's default sizes.
constexpr pool_sizes kDefaults{4, 0, 32, 4, 64};

TEST(HttpClientHandlerPool, DefaultSizesGrowByFourWhenAllAreLent) {
    auto pool = make_pool(kDefaults);
    EXPECT_EQ(pool->count(), 4u);
    EXPECT_EQ(pool->idle_count(), 4u);

    std::vector<http_client_handler_ptr> lent;
    std::set<void*> distinct;
    for (int i = 0; i < 4; ++i) {
        lent.push_back(pool->grab());
        ASSERT_TRUE(lent.back());
        distinct.insert(lent.back().get());
    }
    EXPECT_EQ(pool->idle_count(), 0u);
    EXPECT_EQ(pool->count(), 4u);

    // With none idle this grab grows by inc: count goes 4 to 8, one is lent, 3 stay idle.
    lent.push_back(pool->grab());
    ASSERT_TRUE(lent.back());
    distinct.insert(lent.back().get());
    EXPECT_EQ(distinct.size(), 5u);
    EXPECT_EQ(pool->count(), 8u);
    EXPECT_EQ(pool->idle_count(), 3u);

    // Destroying the pointers returns each handler, and high (32) has room for all 8.
    lent.clear();  // all come back
    EXPECT_EQ(pool->idle_count(), 8u);
    EXPECT_EQ(pool->count(), 8u);
    pool->uninit();
}

TEST(HttpClientHandlerPool, ReturnedHandlerIsLentAgain) {
    auto pool = make_pool({1, 0, 32, 4, 64});
    void* first = nullptr;
    {
        auto h = pool->grab();
        ASSERT_TRUE(h);
        first = h.get();
        EXPECT_EQ(pool->idle_count(), 0u);
    }
    EXPECT_EQ(pool->idle_count(), 1u);
    // One idle handler above low (0): no growth, the same handler is lent again.
    auto again = pool->grab();
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(pool->count(), 1u);
    again.reset();
    pool->uninit();
}

TEST(HttpClientHandlerPool, HandlerReturnedToAFullFreeListIsDestroyed) {
    // 32 made; low 31 makes the second grab grow, and only one new handler fits under high.
    auto pool = make_pool({32, 31, 32, 4, 64});
    EXPECT_EQ(pool->count(), 32u);
    auto a = pool->grab();
    auto b = pool->grab();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(pool->count(), 33u);
    EXPECT_EQ(pool->idle_count(), 31u);

    // Room under high, so the first return is kept idle.
    a.reset();
    EXPECT_EQ(pool->idle_count(), 32u);
    EXPECT_EQ(pool->count(), 33u);
    b.reset();  // 32 already idle
    EXPECT_EQ(pool->idle_count(), 32u);
    // The handler that no longer fits is destroyed, so count drops back to 32.
    EXPECT_EQ(pool->count(), 32u);
    pool->uninit();
}

TEST(HttpClientHandlerPool, GrowthStopsAtTheMaximum) {
    struct Case {
        pool_sizes sizes;
        size_t lendable;  // handlers lent before grab() gives nothing
    };
    const Case cases[] = {
        {{0, 0, 32, 4, 4}, 4},   // one step reaches the maximum exactly
        {{0, 0, 32, 4, 5}, 8},   // a step started below the maximum makes a full increment
        {{2, 0, 32, 4, 2}, 2},   // already at the maximum: no growth at all
        {{0, 0, 32, 0, 64}, 0},  // an increment of 0 never grows
    };
    for (const auto& c : cases) {
        auto pool = make_pool(c.sizes);
        std::vector<http_client_handler_ptr> lent;
        // Grabs until the pool refuses; the bound of 100 stops a pool that would grow without
        // limit.
        while (auto h = pool->grab()) {
            lent.push_back(std::move(h));
            ASSERT_LE(lent.size(), 100u);
        }
        EXPECT_EQ(lent.size(), c.lendable) << c.sizes.max;
        EXPECT_EQ(pool->count(), c.lendable);
        lent.clear();
        pool->uninit();
    }
}

TEST(HttpClientHandlerPool, StoppedPoolLendsNothingAndDestroysReturnedHandlers) {
    auto pool = make_pool(kDefaults);
    auto lent = pool->grab();
    ASSERT_TRUE(lent);

    // After uninit the pool lends nothing and drops its idle handlers, while the lent one lives
    // on.
    pool->uninit();
    EXPECT_FALSE(pool->grab());
    EXPECT_EQ(pool->idle_count(), 0u);
    EXPECT_EQ(pool->count(), 1u);  // the lent one still exists

    lent.reset();
    EXPECT_EQ(pool->idle_count(), 0u);
    // A handler returned to a stopped pool is destroyed, not kept.
    EXPECT_EQ(pool->count(), 0u);

    pool->uninit();  // a second stop changes nothing
    EXPECT_EQ(pool->count(), 0u);
    EXPECT_FALSE(pool->grab());
}

// Without init, grab gives nothing.
TEST(HttpClientHandlerPool, NeverStartedPoolLendsNothing) {
    auto pool = std::make_shared<http_client_handler_pool>();
    EXPECT_FALSE(pool->grab());
    EXPECT_EQ(pool->count(), 0u);
    pool->uninit();
}

// The lent handler keeps the pool alive after its last outside owner lets go, until the handler
// comes back.
TEST(HttpClientHandlerPool, LentHandlerKeepsTheStoppedPoolAlive) {
    auto pool = make_pool(kDefaults);
    std::weak_ptr<http_client_handler_pool> weak = pool;
    auto lent = pool->grab();
    pool->uninit();
    pool.reset();
    EXPECT_FALSE(weak.expired());
    lent.reset();
    EXPECT_TRUE(weak.expired());
}

// Six threads borrow five times each; a refused grab skips its round, which would show in the ok
// count.
TEST(HttpClientHandlerPool, ConcurrentBorrowersEachGetTheirOwnHandler) {
    http_test_server server;
    server.set_response({200, "pong", {}, false});
    auto pool = make_pool({2, 0, 8, 2, 6});

    constexpr int kThreads = 6;
    constexpr int kRounds = 5;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                auto h = pool->grab();
                if (!h) continue;
                std::string res;
                if (h->get(server.url("/t" + std::to_string(t)), res) == 0 && res == "pong") ++ok;
            }
        });
    }
    for (auto& th : threads) th.join();

    // With at most 6 borrowers at once and a maximum of 6, nobody is ever refused.
    EXPECT_EQ(ok.load(), kThreads * kRounds);
    EXPECT_EQ(server.requests().size(), static_cast<size_t>(kThreads * kRounds));
    // No more than max handlers were made, and after the joins every one is back and idle.
    EXPECT_LE(pool->count(), 6u);
    EXPECT_EQ(pool->idle_count(), pool->count());
    pool->uninit();
    EXPECT_EQ(pool->count(), 0u);
}

}  // namespace
