#include "network/service_handler_pool.h"

#include "echo_work_handler.h"
#include "listener_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vorn {
namespace network {
namespace {

using test::echo_allocator;
using test::echo_work_handler;
using test::transport_probe;
using tcp_socket = boost::asio::ip::tcp::socket;
using pool_t = service_handler_pool<echo_work_handler, echo_allocator, tcp_socket>;

struct pool_sizes {
    std::uint64_t init, low, high, inc, max;
};

std::shared_ptr<pool_t> make_pool(const pool_sizes& s, std::uint64_t read_buffer = 64) {
    auto alloc = std::make_shared<echo_allocator>(std::make_shared<transport_probe>());
    return std::make_shared<pool_t>(alloc, s.init, read_buffer, 0, 0, 0, s.low, s.high, s.inc,
                                    s.max);
}

TEST(ServiceHandlerPool, ClosedUntilInitAndAfterClose) {
    auto pool = make_pool({2, 0, 10, 1, 10});
    EXPECT_EQ(pool->get_handler(), nullptr);
    EXPECT_EQ(pool->handler_count(), 0u);
    pool->init();
    EXPECT_EQ(pool->handler_count(), 2u);
    auto lent = pool->get_handler();
    ASSERT_NE(lent, nullptr);
    EXPECT_EQ(pool->get_load(), 1u);
    pool->close();
    EXPECT_EQ(pool->get_handler(), nullptr);
    EXPECT_EQ(pool->handler_count(), 1u);  // the idle one was destroyed
    lent.reset();                          // comes back to a closed pool: destroyed
    EXPECT_EQ(pool->handler_count(), 0u);
    pool->close();  // second close: nothing
}

TEST(ServiceHandlerPool, StoppedGrowthLendsOnlyPooledHandlersUntilInit) {
    auto pool = make_pool({1, 0, 100, 5, 100});
    pool->init();
    pool->stop_growth();
    auto first = pool->get_handler();
    EXPECT_NE(first, nullptr);                // pooled handlers are still lent
    EXPECT_EQ(pool->get_handler(), nullptr);  // empty, and no growth
    EXPECT_EQ(pool->handler_count(), 1u);
    pool->init();  // growth allowed again; one more initial handler
    EXPECT_EQ(pool->handler_count(), 2u);
    auto second = pool->get_handler();
    auto third = pool->get_handler();  // empty again: grows by the increment
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(pool->handler_count(), 7u);
    first.reset();
    second.reset();
    third.reset();
    pool->close();
    EXPECT_EQ(pool->handler_count(), 0u);
}

TEST(ServiceHandlerPool, WatermarksIncrementAndMaximum) {
    struct row {
        const char* name;
        pool_sizes sizes;
        int take;                    // handlers taken and held
        std::uint64_t count_after;   // handler_count after taking them
        int lent;                    // how many of the takes got a handler
    };
    const row rows[] = {
        // Low watermark 0: growth only when empty.
        {"grows_when_empty", {2, 0, 100, 3, 100}, 3, 5, 3},
        // High watermark 0: nothing is ever kept.
        {"high_zero_keeps_none", {5, 0, 0, 10, 100}, 2, 0, 0},
        // Initial above high: only high handlers pooled and counted.
        {"init_above_high", {5, 0, 3, 1, 100}, 0, 3, 0},
        // One below the maximum, a growth still makes the whole increment.
        {"growth_overshoots_max", {9, 0, 1000, 100, 10}, 10, 109, 10},
        // At the maximum with none idle: nothing to lend.
        {"refuses_past_max", {2, 0, 10, 2, 4}, 6, 4, 4},
        // Low watermark above the idle count: grows before lending.
        {"low_watermark", {3, 2, 100, 5, 100}, 2, 8, 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto pool = make_pool(r.sizes);
        pool->init();
        std::vector<pool_t::handler_ptr> held;
        int lent = 0;
        for (int i = 0; i < r.take; ++i) {
            auto h = pool->get_handler();
            if (h) ++lent;
            held.push_back(h);
        }
        EXPECT_EQ(lent, r.lent);
        EXPECT_EQ(pool->handler_count(), r.count_after);
        EXPECT_EQ(pool->get_load(), static_cast<std::uint64_t>(lent));
        held.clear();
        EXPECT_EQ(pool->get_load(), 0u);
        EXPECT_LE(pool->idle_count(), r.sizes.high);
        pool->close();
        EXPECT_EQ(pool->handler_count(), 0u);
    }
}

TEST(ServiceHandlerPool, ReturnsBeyondHighWatermarkAreDestroyed) {
    auto pool = make_pool({0, 0, 2, 4, 100});
    pool->init();
    std::vector<pool_t::handler_ptr> held;
    // Each growth of 4 can pool and count only 2 of them.
    for (int i = 0; i < 4; ++i) held.push_back(pool->get_handler());
    EXPECT_EQ(pool->handler_count(), 4u);
    held.clear();
    EXPECT_EQ(pool->idle_count(), 2u);
    EXPECT_EQ(pool->handler_count(), 2u);
    pool->close();
}

TEST(ServiceHandlerPool, LendsBoundHandlersWithAFreshWorkHandler) {
    auto probe = std::make_shared<transport_probe>();
    auto pool = std::make_shared<pool_t>(std::make_shared<echo_allocator>(probe), 1, 64, 0, 5, 7,
                                         0, 10, 1, 10);
    pool->init();
    boost::asio::io_service io, work;
    {
        auto h = pool->get_service_handler(io, work);
        ASSERT_NE(h, nullptr);
        EXPECT_FALSE(h->stopped());
        EXPECT_EQ(&h->io_service(), &io);
        EXPECT_EQ(&h->work_service(), &work);
        EXPECT_FALSE(h->socket().is_open());
        EXPECT_EQ(h->session_timeout(), 5u);
        EXPECT_EQ(h->io_timeout(), 7u);
        EXPECT_EQ(h->read_buffer().storage_size(), 64u);
    }
    EXPECT_EQ(probe->read([](const transport_probe& p) { return p.clears; }), 1);
    auto again = pool->get_service_handler(io, work);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(probe->read([](const transport_probe& p) { return p.clears; }), 2);
    EXPECT_EQ(pool->handler_count(), 1u);  // the same handler came back and went out again
    again.reset();
    pool->close();
}

// A work handler whose release throws: the handler cannot be cleared for reuse.
struct throwing_release_handler {
    explicit throwing_release_handler(std::atomic<int>& destroyed) : destroyed_(destroyed) {}
    ~throwing_release_handler() { ++destroyed_; }
    void on_release() { throw std::runtime_error("release failed"); }
    std::atomic<int>& destroyed_;
};
struct throwing_release_allocator {
    throwing_release_handler* make_handler() { return new throwing_release_handler(destroyed); }
    tcp_socket* make_socket(boost::asio::io_service& io) { return new tcp_socket(io); }
    std::atomic<int> destroyed{0};
};

TEST(ServiceHandlerPool, HandlerThatCannotBeClearedIsDestroyedOnceAndCountedOut) {
    using throwing_pool =
        service_handler_pool<throwing_release_handler, throwing_release_allocator, tcp_socket>;
    auto alloc = std::make_shared<throwing_release_allocator>();
    auto pool = std::make_shared<throwing_pool>(alloc, 2, 64, 0, 0, 0, 0, 10, 1, 10);
    pool->init();
    auto lent = pool->get_handler();
    ASSERT_NE(lent, nullptr);
    EXPECT_EQ(pool->get_load(), 1u);
    lent.reset();
    EXPECT_EQ(pool->get_load(), 0u);
    EXPECT_EQ(pool->handler_count(), 1u);
    EXPECT_EQ(pool->idle_count(), 1u);
    EXPECT_EQ(alloc->destroyed.load(), 1);
    pool->close();  // the idle one fails to clear too: destroyed, not twice
    EXPECT_EQ(pool->handler_count(), 0u);
    EXPECT_EQ(alloc->destroyed.load(), 2);
}

// A dialler whose pool holds exactly one handler, so that every link reuses it; each link
// writes one payload and closes once it is written.
class OneHandlerDialler : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(listener_.start(), 0); }

    void link_writing(std::size_t n, bool compressible) {
        std::string payload = "bulk:";
        std::mt19937 random(static_cast<unsigned>(n + links_));
        for (std::size_t i = 0; i < n; ++i)
            payload.push_back(compressible ? 'a' : static_cast<char>(random()));
        dialler_.probe->note([&](transport_probe& p) {
            p.greeting = payload;
            p.close_after_greeting = true;
        });
        ASSERT_TRUE(dialler_.connect("k", test::loopback_listener::endpoint(listener_.port())));
        ++links_;
        ASSERT_TRUE(dialler_.wait_closes(links_));
        auto& pool = dialler_.out.handler_pool();
        for (int i = 0; i < 500 && pool.idle_count() != 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(pool.idle_count(), 1u);
        ASSERT_EQ(pool.handler_count(), 1u);
    }
    pool_t::handler_ptr peek() { return dialler_.out.handler_pool().get_handler(); }
    // The idle handler goes back to the pool with a write buffer of `storage` bytes and its last
    // write as it was. A frame keeps little storage beyond its bytes, so an oversized buffer
    // after a small write is set up here rather than written.
    void return_with_write_storage(std::size_t storage) {
        auto h = peek();
        ASSERT_NE(h, nullptr);
        h->write_buffer() = io_buffer(storage);
    }

    test::loopback_listener listener_;
    test::dialler dialler_{0, 0, 1};
    int links_ = 0;
};

TEST_F(OneHandlerDialler, OversizedIdleWriteBufferIsCutBackOnTheEighthReturn) {
    link_writing(10, true);
    for (int i = 0; i < 7; ++i) return_with_write_storage(60000);
    {
        auto h = peek();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->idle_returns(), 7u);
        EXPECT_GT(h->write_buffer().storage_size(), 40960u);
        EXPECT_LE(h->last_write_used(), 4096u);
    }  // the eighth return
    {
        auto h = peek();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->write_buffer().storage_size(), 4096u);
        EXPECT_EQ(h->idle_returns(), 0u);
    }
    // A write buffer of at most 40960 bytes leaves the count alone.
    return_with_write_storage(60000);
    link_writing(10, true);
    EXPECT_EQ(peek()->idle_returns(), 1u);
    // A last write above 4096 bytes restarts the count.
    link_writing(60000, false);
    {
        auto h = peek();
        EXPECT_GT(h->last_write_used(), 4096u);
        EXPECT_EQ(h->idle_returns(), 0u);
        EXPECT_GT(h->write_buffer().storage_size(), 40960u);
    }
}

}  // namespace
}  // namespace network
}  // namespace vorn
