// close(connection, false) from outside the read loop: what is queued is written, then the
// connection closes; with nothing queued it closes at once.
#include <gtest/gtest.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "message/compose_msg_filter.h"
#include "network/server.h"
#include "server/channel/channel_test_support.h"
#include "server/links/base_work_handler.h"
#include "support/loopback_peer.h"

using namespace vorn;
using channel_test::eventually;
using test::loopback_peer;

namespace {

using tcp = boost::asio::ip::tcp;

// Keeps the last opened connection for the test to act on.
class kept_handler : public base_work_handler<kept_handler, tcp::socket, compose_msg_filter> {
public:
    static constexpr channel::AttachHandlerType kAttachType = channel::Default;

    void on_open_impl(connection_type& connection, error_code& ec) {
        base_work_handler::on_open_impl(connection, ec);
        if (ec) return;
        start_read(connection);
        std::lock_guard<std::mutex> lock(mutex());
        last() = connection.shared_from_this();
    }

    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::shared_ptr<connection_type>& last() {
        static std::shared_ptr<connection_type> c;
        return c;
    }
};

struct kept_allocator {
    kept_handler* make_handler() { return new kept_handler(); }
    tcp::socket* make_socket(boost::asio::io_service& io) { return new tcp::socket(io); }
};

using server_t = network::server<kept_handler, kept_allocator, tcp::socket>;

class GracefulClose : public ::testing::Test {
protected:
    GracefulClose()
        : pool(std::make_shared<server_t::pool_type>(std::make_shared<kept_allocator>(), 2, 409004, 0, 0, 0, 0, 100, 2,
                                                     100)),
          listener(pool, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), 2) {}
    void SetUp() override {
        settings.dual_off().observe(0);
        ASSERT_EQ(listener.start(false), 0);
    }
    void TearDown() override {
        std::lock_guard<std::mutex> lock(kept_handler::mutex());
        kept_handler::last().reset();
    }

    // The connection of the client just connected, once opened.
    std::shared_ptr<kept_handler::connection_type> accepted() {
        std::shared_ptr<kept_handler::connection_type> c;
        eventually([&] {
            std::lock_guard<std::mutex> lock(kept_handler::mutex());
            c = kept_handler::last();
            return c != nullptr;
        });
        std::lock_guard<std::mutex> lock(kept_handler::mutex());
        kept_handler::last().reset();
        return c;
    }

    // On the connection's work thread: `payloads` queued (not written), then close(false).
    static void queue_and_close(const std::shared_ptr<kept_handler::connection_type>& c, int payloads) {
        std::atomic<bool> done{false};
        boost::asio::dispatch(c->work_service(), [&] {
            for (int i = 0; i < payloads; ++i) {
                const std::string text = "queued-" + std::to_string(i);
                c->work_handler().load_to_send_queue(
                    network::io_buffer(text.size(), reinterpret_cast<const std::uint8_t*>(text.data())));
            }
            c->work_handler().close(*c, false);
            done = true;
        });
        eventually([&] { return done.load(); });
    }

    channel_test::live_settings settings;
    std::shared_ptr<server_t::pool_type> pool;
    server_t listener;
};

}  // namespace

// Mended: frames queued while no write is in flight are not stranded by a close after them.
TEST_F(GracefulClose, QueuedFramesAreWrittenThenTheConnectionCloses) {
    loopback_peer client(listener.local_endpoint().port());
    const auto c = accepted();
    ASSERT_TRUE(c);
    queue_and_close(c, 2);
    EXPECT_EQ(client.read_frame(), "queued-0");
    EXPECT_EQ(client.read_frame(), "queued-1");
    EXPECT_TRUE(client.wait_closed());
}

TEST_F(GracefulClose, NothingQueuedClosesAtOnce) {
    loopback_peer client(listener.local_endpoint().port());
    const auto c = accepted();
    ASSERT_TRUE(c);
    queue_and_close(c, 0);
    EXPECT_TRUE(client.wait_closed());
}

// Mended: a write that completed before the close asked for its completion left the
// connection open for good. The window is small, so many connections go through it, with one
// frame and with many gathered into the last write.
TEST_F(GracefulClose, EveryConnectionClosesHoweverFastItsWritesComplete) {
    constexpr int kRounds = 150;
    for (const int payloads : {1, 100}) {
        int left_open = 0;
        for (int round = 0; round < kRounds; ++round) {
            loopback_peer client(listener.local_endpoint().port());
            const auto c = accepted();
            ASSERT_TRUE(c);
            queue_and_close(c, payloads);
            for (int i = 0; i < payloads; ++i)
                ASSERT_EQ(client.read_frame(), "queued-" + std::to_string(i)) << payloads << " queued, round " << round;
            if (!client.wait_closed(std::chrono::seconds(2))) ++left_open;
        }
        EXPECT_EQ(left_open, 0) << payloads << " queued";
    }
}
