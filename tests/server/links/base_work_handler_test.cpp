// The connection handler base on accepted links: a real listener of the transport with the
// inner link work handler, and plain client sockets.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "server/channel/channel_test_support.h"
#include "network/client.h"
#include "network/io_service_pool.h"
#include "support/loopback_peer.h"
#include "network/server.h"
#include "server/channel/channel.h"
#include "server/channel/channel_mgr.h"
#include "server/inner/inner_component_message.h"
#include "server/links/channel_work_handler.h"
#include "support/log_capture.h"

using namespace vorn;
using channel_test::eventually;
using channel_test::live_settings;
using channel_test::raw_peer;
using test::loopback_peer;

namespace {

using server_t = network::server<channel_work_handler, channel_work_handler_allocator, boost::asio::ip::tcp::socket>;
using client_t = network::client<channel_work_handler, channel_work_handler_allocator, boost::asio::ip::tcp::socket>;

// Fixture with one real listener on a loopback port chosen by the system, built on a pool of
// channel work handlers. Each test connects plain client sockets to it.
class InnerListener : public ::testing::Test {
protected:
    // The endpoint asks for port 0, so port() is only meaningful after start() has bound the
    // socket.
    InnerListener()
        : pool(std::make_shared<server_t::pool_type>(std::make_shared<channel_work_handler_allocator>(), 4, 409004, 0,
                                                     0, 0, 0, 100, 4, 100)),
          listener(pool, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), 2) {}
    void SetUp() override {
        // Set before start(), so every link accepted in the test sees these process-wide values.
        settings.dual_off().observe(0).process(CELLAPP_TYPE, 3);
        // start(false) returns 0 on success. A failing ASSERT in SetUp skips the test body.
        ASSERT_EQ(listener.start(false), 0);
    }
    void TearDown() override {
        listener.stop();
        // The channel manager is a process-wide singleton. Stopping it here keeps channels
        // registered by one test out of the next.
        channel_mgr::instance().stop();
    }
    std::uint16_t port() const { return listener.local_endpoint().port(); }

    live_settings settings;
    // Shared, so the teardown test can still call handler_count() on it while the listener is
    // being destroyed.
    std::shared_ptr<server_t::pool_type> pool;
    server_t listener;
};

}  // namespace

TEST_F(InnerListener, FramesBeforeAnyChannelAreDroppedAndBadFramesClose) {
    vorn_test::log_capture logs;
    loopback_peer client(port());
    // Waits for the open log line, so the frames below reach an opened handler rather than racing
    // the accept.
    EXPECT_TRUE(eventually([&] { return logs.count("work handler opened! ip:127.0.0.1") == 1; }));
    // A six-byte frame sent before the link has identified itself with any channel. It must be
    // dropped without closing the link.
    client.send_frame(std::string("\x02" "early", 6));
    // A well-formed component header is also sent before any channel exists, and it too must be
    // dropped.
    network::io_buffer component(0);
    inner_message::write_component_header(component, ROUTERAPP_TYPE, MODULE_NULL, 1,
                                          CMD_UPDATE_CLIENT_LOGIN_STATISTICS);
    client.send_frame(std::string(reinterpret_cast<const char*>(component.data()), component.length()));
    // Staying open for 200 ms shows that both frames were dropped, not treated as errors.
    EXPECT_FALSE(client.wait_closed(std::chrono::milliseconds(200)));

    client.send_raw(std::string("\x00\x00\x00\x02", 4));  // a length below the frame minimum
    // Unlike the dropped frames, a bad length closes the link at once. The trailing 2 in the log
    // line below is the size read from that prefix.
    EXPECT_TRUE(client.wait_closed());
    EXPECT_TRUE(eventually([&] { return logs.count("vornsocket_read buffer_received data size error!2") == 1; }));
}

// The connect timer: an accepted link that never identifies itself is closed after 5 s, while
// a dialled link whose channel is a component peer has no such timer.
TEST_F(InnerListener, AnAcceptedLinkThatNeverIdentifiesItselfIsClosedAfterFiveSeconds) {
    vorn_test::log_capture logs;
    // A separate service pool for the dialling client, apart from the listener's own services.
    network::io_service_pool services(2, 2, 0);
    services.start(false);
    client_t out(std::make_shared<client_t::pool_type>(std::make_shared<channel_work_handler_allocator>(), 1, 409004,
                                                       0, 0, 0, 0, 15, 1, 30));
    raw_peer dialled_end;
    auto ch = std::make_shared<channel>(1, MASTERAPP_TYPE, "1", "127.0.0.1", dialled_end.port(), true);
    // The channel is registered in Connecting state before connect(), so the dialled link finds it
    // by its key when it opens.
    ch->set_state(channel::Connecting);
    channel_mgr::instance().register_channel(ch);
    ASSERT_TRUE(out.connect(ch->get_channel_key(), services.get_io_service(), services.get_io_service(),
                            boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), dialled_end.port())));
    // Completes the far side of the dialled connection. Without it, the client link would never
    // open.
    ASSERT_TRUE(dialled_end.accept());

    // Taken before the accepted peer connects, so the measured wait covers the whole connect
    // timer.
    const auto start = std::chrono::steady_clock::now();
    // Connects and sends nothing, so the link never says hello.
    loopback_peer accepted(port());
    EXPECT_TRUE(accepted.wait_closed(std::chrono::milliseconds(8000)));
    const auto waited = std::chrono::steady_clock::now() - start;
    // A 100 ms margin under the 5 s timer.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_EQ(logs.count("### base_work_handler connect timeout ### -- ip:127.0.0.1"), 1u);

    // The dialled link was opened before `start`. After at least 4.9 s plus these 300 ms it has
    // lived past 5 s and is still open, so it has no connect timer.
    EXPECT_FALSE(dialled_end.wait_closed(std::chrono::milliseconds(300)));
    EXPECT_EQ(ch->get_state(), channel::ConnectOk);
    channel_mgr::instance().stop();
    // Only stopping the channel manager closes the dialled link.
    EXPECT_TRUE(dialled_end.wait_closed());
    services.stop(true, "base_work_handler_test");
}

namespace {

// Runs a callback when the I/O service it is added to is destroyed.
class service_end_probe : public boost::asio::execution_context::service {
public:
    using key_type = service_end_probe;
    // With key_type, this id lets boost::asio::use_service create one probe per execution context
    // on first use.
    static boost::asio::execution_context::id id;
    explicit service_end_probe(boost::asio::execution_context& context) : service(context) {}
    // Boost.Asio destroys a context's services when the context is destroyed, so on_end fires at
    // that moment.
    ~service_end_probe() override {
        if (on_end) on_end();
    }
    std::function<void()> on_end;

private:
    // Nothing to stop. Only the destructor matters to the test.
    void shutdown() override {}
};
boost::asio::execution_context::id service_end_probe::id;

}  // namespace

// Mended: a server destroyed while an accepted link still waits for its hello (its connect timer
// armed on a work service) lets every handler go before its services are destroyed.
TEST(InnerListenerTeardown, NoHandlerOutlivesTheServicesOfADestroyedServer) {
    live_settings settings;
    settings.dual_off().observe(0).process(CELLAPP_TYPE, 3);
    auto pool = std::make_shared<server_t::pool_type>(std::make_shared<channel_work_handler_allocator>(), 4, 409004, 0,
                                                      0, 0, 0, 100, 4, 100);
    // Held in a unique_ptr so reset() chooses the exact moment of destruction.
    auto listener = std::make_unique<server_t>(
        pool, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), 2);
    ASSERT_EQ(listener->start(false), 0);
    std::atomic<int> ended{0};
    std::atomic<std::uint64_t> handlers_left{0};
    auto& work = listener->service_group().get(network::io_service_group::work_pool);
    for (std::size_t i = 0; i < 4; ++i) {
        // The callback captures locals by reference. They outlive the listener, which is reset
        // inside this scope.
        boost::asio::use_service<service_end_probe>(work.service_at(i)).on_end = [&] {
            ++ended;
            // Sums the handler count seen as each service dies. A total of 0 means no handler was
            // alive at any of the four destructions.
            handlers_left += pool->handler_count();
        };
    }
    vorn_test::log_capture logs;
    loopback_peer a(listener->local_endpoint().port());
    loopback_peer b(listener->local_endpoint().port());
    // Both links must be open, with their connect timers armed, before the server is destroyed.
    EXPECT_TRUE(eventually([&] { return logs.count("work handler opened! ip:127.0.0.1") == 2; }));
    listener.reset();
    // All four probed work services were destroyed during reset().
    EXPECT_EQ(ended.load(), 4);
    EXPECT_EQ(handlers_left.load(), 0u);
    EXPECT_TRUE(a.wait_closed());
    EXPECT_TRUE(b.wait_closed());
}
