// The inner link protocol over real sockets: an inner listener of the transport with channel
// work handlers (the accepting side), and links dialled through the transport's client to a
// plain loopback socket (the dialling side).
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/client.h"
#include "network/io_service_pool.h"
#include "server/channel/channel.h"
#include "server/channel/channel_mgr.h"
#include "server/links/channel_work_handler.h"
#include "server/links/inner_link_test_support.h"
#include "server/registry/components.h"
#include "support/inner_peer.h"
#include "support/log_capture.h"

using namespace vorn;
using namespace inner_link_test;
using std::chrono::milliseconds;
using test::kKeepAliveFrame;
using vorn_test::log_capture;

namespace {

const std::string kFilterError = "!!!channel_work_handler filter_message_impl error ";

// A router that announces the listener 10.1.2.3:9000.
peer_identity router(std::uint32_t id, std::uint32_t server_id = 1) {
    peer_identity who = test::router_identity(id, server_id);
    who.listen_address = "10.1.2.3";
    return who;
}

}  // namespace

TEST(InnerLink, HelloRegistersThePeerAndIsAnsweredByWelcome) {
    listener_fixture l;
    log_capture logs;
    const std::size_t peers = components::instance().size();
    const std::size_t channels = channel_mgr::instance().size();

    const peer_identity who = router(7, 2);
    inner_peer peer(l.port());
    peer.say_hello(who);
    EXPECT_EQ(peer.await_welcome(), test::welcome_payload(CELLAPP_TYPE, MODULE_CELL_GAME, 3));
    EXPECT_EQ(logs.count("--- receive hello! from app(name:routerapp key:" + peer_key(who, peer) +
                         " server_id:2 component_id:7)"),
              1u);
    EXPECT_EQ(logs.count("--- response welcome!"), 1u);

    // The channel is keyed by the socket's address and port, the component keeps the announced ones.
    const std::shared_ptr<channel> ch = channel_mgr::instance().find_channel(peer_key(who, peer));
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->get_state(), channel::ConnectOk);
    EXPECT_TRUE(ch->is_component_peer());
    EXPECT_EQ(ch->get_server_id(), 2u);
    EXPECT_EQ(ch->get_current_type(), channel::Default);
    const component_ptr registered = components::instance().get_conn_router_component(2);
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->getComponentID(), 7u);
    EXPECT_EQ(registered->getRemoteAddr(), "10.1.2.3");
    EXPECT_EQ(registered->getRemotePort(), 9000);
    EXPECT_EQ(registered->getChannelKey(), ch->get_channel_key());
    EXPECT_EQ(components::instance().size(), peers + 1);

    // Registered frames go to the channel; the connect timer no longer runs.
    peer.send_frame(
        std::string("\x07"
                    "after hello",
                    12));
    EXPECT_TRUE(eventually([&] { return ch->heavy_queue_size() == 1; }));

    // Closed by the peer: the tick removes the channel and the component.
    peer.close();
    EXPECT_TRUE(after_ticks(
        [&] { return channel_mgr::instance().size() == channels && components::instance().size() == peers; }));
    EXPECT_TRUE(eventually([&] { return l.idle(); }, milliseconds(2000)));
}

// Mended: the hello id is an unsigned 32-bit decimal like every other id; anything else (and a
// hello cut short) ends the frame with 17 and registers nothing.
TEST(InnerLink, HelloIdsAreUnsigned32BitDecimals) {
    listener_fixture l;
    const std::size_t peers = components::instance().size();
    struct id_case {
        const char* text;
        bool accepted;
    };
    const id_case cases[] = {
        {"4294967295", true}, {"0", true},   {"4294967296", false}, {"-1", false}, {" 5", false},
        {"5x", false},        {"+5", false}, {"0x10", false},       {"", false},   {"12345678901", false},
    };
    for (const id_case& c : cases) {
        log_capture logs;
        inner_peer peer(l.port());
        peer.send_frame(test::hello_payload_with_id(router(1, 40), c.text));
        if (c.accepted) {
            EXPECT_FALSE(peer.await_welcome().empty()) << c.text;
            EXPECT_EQ(components::instance().size(), peers + 1) << c.text;
            peer.close();
            EXPECT_TRUE(after_ticks([&] { return components::instance().size() == peers; })) << c.text;
            continue;
        }
        EXPECT_TRUE(peer.wait_closed()) << c.text;
        EXPECT_TRUE(eventually([&] {
            return logs.count(kFilterError + "hello id is not an unsigned 32-bit decimal, hello rejected") == 1;
        })) << c.text;
        EXPECT_EQ(logs.count("!!! work_handler handle_message error, close socket. Error Code:17"), 1u) << c.text;
        EXPECT_EQ(components::instance().size(), peers) << c.text;
    }

    // Cut short after the id.
    log_capture logs;
    inner_peer peer(l.port());
    const std::string hello = test::hello_payload(router(2, 40));
    peer.send_frame(hello.substr(0, hello.size() - 3));
    EXPECT_TRUE(peer.wait_closed());
    EXPECT_TRUE(eventually([&] { return logs.count(kFilterError + "byte_buffer:") == 1; }));
    EXPECT_EQ(components::instance().size(), peers);
}

// Mended: a second hello on a registered link is dropped with a warning: no second component, and
// the link keeps its key.
TEST(InnerLink, ASecondHelloIsDroppedAndTheLinkKeepsItsKey) {
    listener_fixture l;
    const std::size_t peers = components::instance().size();
    log_capture logs;
    const peer_identity first = test::cell_identity(11, MODULE_CELL_PLAYER, 5);
    inner_peer peer(l.port());
    peer.say_hello(first);
    ASSERT_FALSE(peer.await_welcome().empty());
    const std::shared_ptr<channel> ch = channel_mgr::instance().find_channel(peer_key(first, peer));
    ASSERT_TRUE(ch);

    peer.say_hello(test::cell_identity(12, MODULE_CELL_PLAYER, 5));
    peer.send_frame(
        std::string("\x07"
                    "still the first",
                    16));
    EXPECT_TRUE(eventually([&] { return ch->heavy_queue_size() == 1; }));
    EXPECT_EQ(logs.count("[Hello] second hello on a registered link dropped -- key:" + ch->get_channel_key() +
                         " ip:127.0.0.1"),
              1u);
    EXPECT_EQ(peer.read_frame(milliseconds(200)), "");
    EXPECT_FALSE(peer.closed);
    EXPECT_EQ(components::instance().size(), peers + 1);
    EXPECT_EQ(logs.count("components: add_component! "), 1u);
    EXPECT_TRUE(components::instance().find_cell_component(5, 11, MODULE_CELL_PLAYER));
    EXPECT_FALSE(components::instance().find_cell_component(5, 12, MODULE_CELL_PLAYER));
}

// A welcome is the answer to a hello: on a connection without a channel it closes the link (5);
// on a registered one it records the peer's module.
TEST(InnerLink, AWelcomeNeedsTheLinksChannel) {
    listener_fixture l;
    log_capture logs;
    inner_peer early(l.port());
    early.send_frame(test::welcome_payload(MASTERAPP_TYPE, MODULE_NULL, 0));
    EXPECT_TRUE(early.wait_closed());
    EXPECT_TRUE(eventually(
        [&] { return logs.count("!!! work_handler handle_message error, close socket. Error Code:5") == 1; }));

    const peer_identity who = router(8);
    inner_peer peer(l.port());
    peer.say_hello(who);
    ASSERT_FALSE(peer.await_welcome().empty());
    peer.send_frame(test::welcome_payload(ROUTERAPP_TYPE, MODULE_CELL_CHAT, 8));
    const std::shared_ptr<channel> ch = channel_mgr::instance().find_channel(peer_key(who, peer));
    ASSERT_TRUE(ch);
    EXPECT_TRUE(eventually([&] { return ch->get_component_module() == MODULE_CELL_CHAT; }));
    EXPECT_EQ(logs.count("--- receive welcome"), 1u);
    EXPECT_FALSE(peer.wait_closed(milliseconds(100)));
}

// Mended: the keep-alive of a link stops when the link closes, so the connection goes back to its
// pool at once instead of being re-armed every 10 s for ever.
TEST(InnerLink, TheKeepAliveStopsWhenTheLinkCloses) {
    listener_fixture l;
    std::vector<std::unique_ptr<inner_peer>> peers;
    for (std::uint32_t id = 1; id <= 3; ++id) {
        peers.push_back(std::make_unique<inner_peer>(l.port()));
        peers.back()->say_hello(router(id, 50));
        ASSERT_FALSE(peers.back()->await_welcome().empty());
    }
    EXPECT_EQ(l.load(), listener_fixture::kAcceptQueue + 3);
    peers[0]->close();
    peers[1]->reset();
    peers[2]->send_raw(std::string("\xff\xff\xff\xff", 4));  // closed by the process
    EXPECT_TRUE(peers[2]->wait_closed());
    EXPECT_TRUE(eventually([&] { return l.idle(); }, milliseconds(3000)));
    EXPECT_TRUE(after_ticks([&] { return components::instance().get_conn_router_component(50) == nullptr; }));
}

// Only a keep-alive re-arms the session timer: a peer that keeps its link alive stays past the
// session time-out, one that sends other frames only is closed by it, however busy it is.
TEST(InnerLink, OnlyAKeepAliveReArmsTheSessionTimer) {
    listener_fixture l(2);
    inner_peer alive(l.port()), busy(l.port());
    alive.say_hello(router(1, 60));
    busy.say_hello(router(2, 60));
    ASSERT_FALSE(alive.await_welcome().empty());
    ASSERT_FALSE(busy.await_welcome().empty());

    const auto start = std::chrono::steady_clock::now();
    bool busy_closed = false;
    while (std::chrono::steady_clock::now() - start < milliseconds(3500)) {
        alive.send_keep_alive();
        if (!busy_closed) {
            try {
                busy.send_frame(
                    std::string("\x07"
                                "busy",
                                5));
            } catch (const std::exception&) {
                busy_closed = true;
            }
        }
        std::this_thread::sleep_for(milliseconds(250));
    }
    EXPECT_TRUE(busy.wait_closed(milliseconds(1000)));
    EXPECT_FALSE(alive.wait_closed(milliseconds(100)));
}

namespace {

using client_t = network::client<channel_work_handler, channel_work_handler_allocator, boost::asio::ip::tcp::socket>;

// The dialling side, as the registry dials: a channel registered in Connecting, then a
// connection through the transport's client with the channel's key.
class DialledLink : public ::testing::Test {
protected:
    DialledLink()
        : services(2, 2, 0),
          client(std::make_shared<client_t::pool_type>(std::make_shared<channel_work_handler_allocator>(), 1, 409004, 0,
                                                       0, 0, 0, 15, 1, 30)) {
        services.start(false);
        settings.dual_off().observe(0);
        identity.process(CELLAPP_TYPE, 21, 4, MODULE_CELL_PLAYER).listener("127.0.0.9", 9102);
    }
    ~DialledLink() override {
        channel_mgr::instance().stop();
        services.stop(true, "inner_link_test");
    }

    // A channel of the master at the peer's port, registered as the registry registers it.
    std::shared_ptr<channel> master_channel(std::uint16_t port, channel::State state = channel::Connecting,
                                            bool component_peer = true) {
        auto ch = std::make_shared<channel>(0, MASTERAPP_TYPE, "0", "127.0.0.1", port, component_peer);
        ch->set_state(state);
        channel_mgr::instance().register_channel(ch);
        return ch;
    }
    void dial(const std::string& key, test::raw_peer& to) {
        ASSERT_TRUE(client.connect(key, services.get_io_service(), services.get_io_service(),
                                   boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), to.port())));
        ASSERT_TRUE(to.accept());
    }

    channel_test::live_settings settings;
    registry_test::process_settings identity;
    network::io_service_pool services;
    client_t client;
};

}  // namespace

TEST_F(DialledLink, BindsItsChannelSaysHelloAndKeepsAlive) {
    log_capture logs;
    test::raw_peer master;
    const std::shared_ptr<channel> ch = master_channel(master.port());
    const auto opened = std::chrono::steady_clock::now();
    dial(ch->get_channel_key(), master);

    peer_identity own;
    own.type = CELLAPP_TYPE;
    own.module = MODULE_CELL_PLAYER;
    own.id = 21;
    own.server_id = 4;
    own.listen_address = "127.0.0.9";
    own.listen_port = 9102;
    EXPECT_EQ(master.read_frame(), test::hello_payload(own));
    EXPECT_EQ(logs.count("--- say hello! ---"), 1u);
    EXPECT_EQ(ch->get_state(), channel::ConnectOk);
    EXPECT_EQ(ch->get_current_type(), channel::Default);

    master.send_frame(test::welcome_payload(MASTERAPP_TYPE, MODULE_CELL_CROSSCHAT, 0));
    EXPECT_TRUE(eventually([&] { return ch->get_component_module() == MODULE_CELL_CROSSCHAT; }));

    // Every 10 s, the framed keep-alive byte for byte; nothing else meanwhile.
    EXPECT_EQ(master.read_bytes(kKeepAliveFrame.size(), milliseconds(15000)), kKeepAliveFrame);
    EXPECT_GE(std::chrono::steady_clock::now() - opened, milliseconds(9900));
    EXPECT_FALSE(master.closed);

    master.close();
    EXPECT_TRUE(eventually([&] { return ch->get_state() == channel::Closed; }));
    EXPECT_TRUE(eventually([&] { return client.handler_pool().get_load() == 0; }, milliseconds(2000)));
}

// A dialled connection binds only a channel that waits for it: one whose key names no channel,
// a channel that is not a component peer, or one that another dial has connected already, is
// closed at once, and the connected channel keeps its link.
TEST_F(DialledLink, ADialWithoutAChannelWaitingForItIsClosed) {
    test::raw_peer first;
    const std::shared_ptr<channel> ch = master_channel(first.port());
    dial(ch->get_channel_key(), first);
    ASSERT_FALSE(first.read_frame().empty());  // hello

    struct dial_case {
        const char* what;
        std::string key;
    };
    const std::shared_ptr<channel> not_peer = master_channel(1, channel::Connecting, false);
    const dial_case cases[] = {
        {"connected by another dial", ch->get_channel_key()},
        {"no channel", "masterapp-0-0-127.0.0.1:2"},
        {"not a component peer", not_peer->get_channel_key()},
    };
    for (const dial_case& c : cases) {
        log_capture logs;
        test::raw_peer other;
        dial(c.key, other);
        EXPECT_TRUE(other.wait_closed()) << c.what;
        EXPECT_EQ(other.read_frame(milliseconds(50)), "") << c.what;
        EXPECT_EQ(logs.count("[Hello] dialled link has no channel waiting for it, closing -- key:" + c.key), 1u)
            << c.what;
    }
    ch->send_buffer(network::io_buffer(5, reinterpret_cast<const uint8_t*>("\x07"
                                                                           "kept")));
    EXPECT_EQ(first.read_frame(), std::string("\x07"
                                              "kept",
                                              5));
    EXPECT_EQ(ch->get_state(), channel::ConnectOk);
}
