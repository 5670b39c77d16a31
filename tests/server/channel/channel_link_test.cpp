// A channel bound to a real loopback link: dialled by the transport's outbound client with
// the inner link work handler, the other end a plain socket.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "channel_test_support.h"
#include "message/base_msg_filter.h"
#include "network/client.h"
#include "network/io_service_pool.h"
#include "network/queued_frame.h"
#include "server/channel/channel.h"
#include "server/channel/channel_mgr.h"
#include "server/links/channel_work_handler.h"
#include "server/links/inner_link_protocol.h"
#include "server/packet/out_packet.h"
#include "support/inner_peer.h"
#include "support/log_capture.h"
#include "support/run_at_once.h"
#include "support/service_stall.h"

using namespace vorn;
using channel_test::eventually;
using channel_test::bound_settings;
using channel_test::live_settings;
using channel_test::noise;
using channel_test::raw_peer;
using channel_test::recorder;
using channel_test::tagged;
using strings = std::vector<std::string>;

namespace {

using client_t = network::client<channel_work_handler, channel_work_handler_allocator, boost::asio::ip::tcp::socket>;

std::string str(const char* bytes, std::size_t n) { return std::string(bytes, n); }

class ChannelLink : public ::testing::Test {
protected:
    ChannelLink()
        : services(2, 2, 0),
          out(std::make_shared<client_t::pool_type>(std::make_shared<channel_work_handler_allocator>(), 1, 409004, 0,
                                                    0, 0, 0, 15, 1, 30)) {
        services.start(false);
    }
    void SetUp() override { settings.dual_off().quota(64).budget_ms(0).observe(0).process(MASTERAPP_TYPE, 7); }
    void TearDown() override {
        channel_mgr::instance().stop();
        services.stop(true, "channel_link_test");
    }

    // A component-peer channel of a cell (or `ch`), left in Connecting as the registry leaves a
    // channel it dials, dialled to `to` and bound when the link opens; `to` has read the link's
    // hello. The connection works on the pool's service `work` when one is given.
    std::shared_ptr<channel> dial(raw_peer& to, std::shared_ptr<channel> ch = nullptr, int work = -1) {
        if (!ch) {
            ch = std::make_shared<channel>(1, CELLAPP_TYPE, "3", "127.0.0.1", to.port(), true);
            channel_mgr::instance().register_channel(ch);
        }
        ch->set_state(channel::Connecting);
        const boost::asio::ip::tcp::endpoint peer(boost::asio::ip::address_v4::loopback(), to.port());
        boost::asio::io_service& io = services.get_io_service();
        boost::asio::io_service& work_service = work < 0 ? services.get_io_service() : services.service_at(work);
        EXPECT_TRUE(out.connect(ch->get_channel_key(), io, work_service, peer));
        EXPECT_TRUE(to.accept());
        EXPECT_EQ(to.read_frame(), test::bytes_of(inner_link::hello_payload()));
        return ch;
    }
    std::shared_ptr<channel> connected(raw_peer& to, int work = -1) {
        auto ch = dial(to, nullptr, work);
        EXPECT_TRUE(eventually([&] { return ch->get_state() == channel::ConnectOk; }));
        return ch;
    }

    live_settings settings;
    // Restored only after TearDown has stopped the services whose connections read them.
    bound_settings bounds;
    network::io_service_pool services;
    client_t out;
    raw_peer peer;
};

}  // namespace

TEST(ChannelKey, IsTypeServerIdAddressAndPort) {
    struct key_case {
        COMPONENT_TYPE type;
        std::uint32_t server;
        const char* id;
        const char* addr;
        std::uint16_t port;
        const char* key;
    };
    const key_case cases[] = {
        {CELLAPP_TYPE, 1, "3", "10.0.0.5", 9100, "cellapp-1-3-10.0.0.5:9100"},
        {CLIENT_TYPE, 4000000000u, "role-x", "192.168.1.9", 51000, "client-4000000000-role-x-192.168.1.9:51000"},
        {MASTERAPP_TYPE, 0, "0", "", 0, "masterapp-0-0-:0"},
        {static_cast<COMPONENT_TYPE>(9), 2, "a-b:c", "::1", 7, "unknown-2-a-b:c-::1:7"},
    };
    for (const key_case& c : cases) {
        channel ch(c.server, c.type, c.id, c.addr, c.port, false);
        EXPECT_EQ(ch.get_channel_key(), c.key);
        EXPECT_EQ(ch.get_state(), channel::Nascent);
        EXPECT_EQ(ch.get_current_type(), channel::Null);
        EXPECT_EQ(ch.get_component_module(), MODULE_NULL);
        EXPECT_FALSE(ch.has_bind_target());
        EXPECT_EQ(ch.get_pending_order(), 0u);
        // Later changes of the identity leave the key as it was.
        ch.set_server_id(99);
        ch.set_component_type(CONSOLE_TYPE);
        ch.set_id("other");
        EXPECT_EQ(ch.get_channel_key(), c.key);
    }
    EXPECT_TRUE(channel::is_same_component_type("cellapp-1-3-10.0.0.5:9100", CELLAPP_TYPE));
    EXPECT_FALSE(channel::is_same_component_type("cellapp-1-3-10.0.0.5:9100", CLIENT_TYPE));
    EXPECT_TRUE(channel::is_same_component_type("client-1-r-1.2.3.4:5", CLIENT_TYPE));

    channel blank;
    EXPECT_EQ(blank.get_channel_key(), "");
    EXPECT_EQ(blank.get_state(), channel::Nascent);
    EXPECT_EQ(blank.get_server_id(), 0u);

    channel::bind_target target;
    target.component_id = 3;
    EXPECT_FALSE(target.valid());
    target.channel_key = "cellapp-1-3-10.0.0.5:9100";
    blank.set_bind_target(target);
    EXPECT_TRUE(blank.has_bind_target());
}

TEST(ChannelSend, RefusalsAreLoggedAndDropped) {
    live_settings settings;
    settings.process(CELLAPP_TYPE, 2);
    channel ch(1, CLIENT_TYPE, "role", "127.0.0.1", 5000, false);
    message_packet packet(3, reinterpret_cast<const uint8_t*>("abc"));
    auto shared = std::make_shared<out_packet>(0);
    shared->append(std::string("shared"));
    vorn_test::log_capture logs;
    auto send_all = [&] {
        network::io_buffer buffer(4, reinterpret_cast<const uint8_t*>("data"));
        ch.send_packet(&packet);
        ch.send_buffer(std::move(buffer));
        EXPECT_EQ(buffer.length(), 4u);  // not moved when refused
        ch.send_buffer(static_cast<const network::io_buffer&>(buffer));
        ch.send_buffer(shared);
        ch.send_error(105);
        ch.send_client_register_ok();
    };
    for (channel::State state : {channel::Nascent, channel::Connecting, channel::Stop, channel::Closed}) {
        SCOPED_TRACE(static_cast<int>(state));
        ch.set_state(state);
        logs.clear();
        send_all();
        EXPECT_EQ(logs.texts(), strings({"channel::send_buffer * fail! state no ok",
                                          "channel::send_buffer && fail! state no ok",
                                          "channel::send_buffer && fail! state no ok",
                                          "channel::send_buffer out_packet fail! state no ok",
                                          "channel::send_buffer && fail! state no ok",
                                          "channel::send_buffer && fail! state no ok"}));
        for (const auto& r : logs.records()) EXPECT_EQ(r.level, error);
    }
    ch.set_state(channel::ConnectOk);
    logs.clear();
    send_all();
    EXPECT_EQ(logs.texts(), strings({"channel::send_packet * error! No Bound Service Handler",
                                      "channel::send_buffer && error! No Bound Service Handler",
                                      "channel::send_buffer && error! No Bound Service Handler",
                                      "channel::send_buffer out_packet error! No Bound Service Handler",
                                      "channel::send_buffer && error! No Bound Service Handler",
                                      "channel::send_buffer && error! No Bound Service Handler"}));
}

// Mended: a peer can make these lines repeat once per send; each goes through a limiter of its
// own (60 lines a minute, then a summary), so a flood of refused sends writes a bounded log.
// Run in a child process, so that the limiters of the other tests keep their counts.
TEST(ChannelSend, EachRefusalLineIsRateLimited) {
    auto flood = [] {
        live_settings settings;
        settings.process(CELLAPP_TYPE, 2);
        channel ch(1, CLIENT_TYPE, "role", "127.0.0.1", 5000, false);
        message_packet packet(3, reinterpret_cast<const uint8_t*>("abc"));
        vorn_test::log_capture logs;
        for (int i = 0; i < 500; ++i) {
            ch.send_packet(&packet);
            ch.send_error(105);
        }
        ch.set_state(channel::ConnectOk);
        for (int i = 0; i < 500; ++i) ch.send_error(105);
        bool bounded = true;
        for (const char* line : {"channel::send_buffer * fail! state no ok", "channel::send_buffer && fail! state no ok",
                                 "channel::send_buffer && error! No Bound Service Handler"}) {
            const std::size_t n = logs.count(line);
            bounded = bounded && n >= 1 && n <= 60;
        }
        std::exit(bounded ? 0 : 1);
    };
    EXPECT_EXIT(flood(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ChannelLink, BindsWhenTheDialledLinkOpens) {
    vorn_test::log_capture logs;
    auto ch = dial(peer);
    EXPECT_TRUE(eventually([&] { return ch->get_state() == channel::ConnectOk; }));
    EXPECT_EQ(ch->get_current_type(), channel::Default);
    EXPECT_EQ(logs.count("work handler opened! ip:127.0.0.1"), 1u);
}

TEST_F(ChannelLink, EverySendPathWritesItsBytes) {
    auto ch = connected(peer);

    message_packet packet(4, reinterpret_cast<const uint8_t*>("xpkt"));
    packet.rpos(1);
    ch->send_packet(&packet);
    EXPECT_EQ(packet.rpos(), 1u);
    EXPECT_EQ(packet.length(), 3u);

    network::io_buffer moved(5, reinterpret_cast<const uint8_t*>("moved"));
    ch->send_buffer(std::move(moved));
    EXPECT_EQ(moved.length(), 0u);

    const network::io_buffer copied(6, reinterpret_cast<const uint8_t*>("copied"));
    ch->send_buffer(copied);
    EXPECT_EQ(copied.length(), 6u);

    auto shared = std::make_shared<out_packet>(0);
    shared->append(std::string("shared"));
    ch->send_buffer(shared);
    ch->send_buffer(shared);

    ch->send_error(105);
    ch->send_error(100);
    ch->send_client_register_ok();

    EXPECT_EQ(peer.read_frame(), "pkt");
    EXPECT_EQ(peer.read_frame(), "moved");
    EXPECT_EQ(peer.read_frame(), "copied");
    EXPECT_EQ(peer.read_frame(), "shared");
    EXPECT_EQ(peer.read_frame(), "shared");
    EXPECT_TRUE(shared->isProcessed());
    // Game message: type 2, this process (master 1, id "7"), the channel's type and id, the text.
    const char error105[] = "\x02\x01\x00\x01" "7" "\x06\x00\x01" "3" "\x00\x0c" "{\"Code\":105}";
    const char error100[] = "\x02\x01\x00\x01" "7" "\x06\x00\x01" "3" "\x00\x0c" "{\"Code\":100}";
    EXPECT_EQ(peer.read_frame(), str(error105, sizeof(error105) - 1));
    EXPECT_EQ(peer.read_frame(), str(error100, sizeof(error100) - 1));
    // Login message: type 3, this process, a client named by the channel's id, command 2, "ok".
    const char ok[] = "\x03\x01\x00\x01" "7" "\x03\x00\x01" "3" "\x00\x02" "\x00\x02" "ok";
    EXPECT_EQ(peer.read_frame(), str(ok, sizeof(ok) - 1));
}

// One packet fanned out to two links served by two work threads, by several threads at once:
// both peers get every frame whole and alike.
TEST_F(ChannelLink, OnePacketSentToTwoLinksFromSeveralThreadsArrivesWholeOnBoth) {
    raw_peer second;
    auto a = connected(peer, 0);
    auto b = connected(second, 1);
    constexpr int kSenders = 4;
    constexpr int kRounds = 40;
    std::mt19937 gen(11);
    std::vector<std::string> texts;
    for (int round = 0; round < kRounds; ++round) {
        std::string text(6000 + round, '\0');
        for (char& c : text) c = static_cast<char>('a' + gen() % 26);
        texts.push_back(text);
        auto packet = std::make_shared<out_packet>(0);
        packet->append(text);
        vorn_test::run_at_once(kSenders, [&](int) {
            a->send_buffer(packet);
            b->send_buffer(packet);
        });
    }
    for (raw_peer* to : {&peer, &second}) {
        for (int round = 0; round < kRounds; ++round) {
            for (int i = 0; i < kSenders; ++i) ASSERT_EQ(to->read_frame(), texts[round]) << round;
        }
    }
}

TEST_F(ChannelLink, PayloadsTheFilterRefusesAreLoggedWithTheResult) {
    auto ch = connected(peer);
    vorn_test::log_capture logs;
    message_packet empty_packet(0, nullptr);
    ch->send_packet(&empty_packet);
    ch->send_buffer(network::io_buffer(0));
    ch->send_buffer(std::make_shared<out_packet>(0));
    EXPECT_TRUE(eventually([&] { return logs.count(" error:4") == 3; }));
    EXPECT_EQ(logs.count("channel::send_packet * error! type:1 error:4"), 1u);
    EXPECT_EQ(logs.count("channel::send_buffer && error! type:1 error:4"), 1u);
    EXPECT_EQ(logs.count("channel::send_buffer out_packet error! type:1 error:4"), 1u);
    // The link stays usable.
    ch->send_error(1);
    EXPECT_NE(peer.read_frame().find("{\"Code\":1}"), std::string::npos);
}

// A packet that cannot be framed is refused on the sending thread: no connection gets it.
TEST_F(ChannelLink, APacketThatCannotBeFramedIsRefusedBeforeAnyConnectionHoldsIt) {
    auto ch = connected(peer);
    vorn_test::log_capture logs;
    auto over = std::make_shared<out_packet>(0);
    over->append(std::string(65401, 'o'));  // over the default hard limit
    ch->send_buffer(over);
    ch->send_buffer(over);
    EXPECT_EQ(logs.count("channel::send_buffer out_packet error! type:1 error:4"), 2u);
    EXPECT_EQ(logs.count("[Packet] over hard limit, drop packet, cmd:- bytes:65401"), 1u);
    EXPECT_FALSE(over->isProcessed());
    ch->send_error(1);
    EXPECT_NE(peer.read_frame().find("{\"Code\":1}"), std::string::npos);
}

TEST_F(ChannelLink, CloseSocketWritesWhatWasQueuedThenCloses) {
    auto ch = connected(peer);
    vorn_test::log_capture logs;
    ch->send_error(105);
    ch->close_socket();
    // Nascent, until the link's close marks the channel Closed.
    EXPECT_NE(ch->get_state(), channel::ConnectOk);
    EXPECT_EQ(ch->get_current_type(), channel::Null);
    ch->send_error(106);
    EXPECT_EQ(logs.count("channel::send_buffer && fail! state no ok"), 1u);

    EXPECT_NE(peer.read_frame().find("{\"Code\":105}"), std::string::npos);
    EXPECT_TRUE(peer.wait_closed());
    // The closed link marks its channel Closed and the next tick removes it.
    EXPECT_TRUE(eventually([&] { return ch->get_state() == channel::Closed; }));
    channel_mgr::instance().update();
    EXPECT_FALSE(channel_mgr::instance().find_channel(ch->get_channel_key()));
}

TEST_F(ChannelLink, APeerThatGoesAwayLeavesAClosedChannelForTheTick) {
    auto ch = connected(peer);
    vorn_test::log_capture logs;
    peer.close();
    EXPECT_TRUE(eventually([&] { return ch->get_state() == channel::Closed; }));
    const auto closed = logs.matching("base_work_handler closed-2! ");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].text.rfind("base_work_handler closed-2! (from name:cellapp server:1 component_id: 3) code: ", 0),
              0u);
    ch->send_error(105);
    EXPECT_EQ(logs.count("channel::send_buffer && fail! state no ok"), 1u);
    EXPECT_TRUE(channel_mgr::instance().find_channel(ch->get_channel_key()));
    channel_mgr::instance().update();
    EXPECT_FALSE(channel_mgr::instance().find_channel(ch->get_channel_key()));
}

// Mended: the old connection's close does not mark a channel that is bound again.
TEST_F(ChannelLink, RebindingClosesTheOldConnectionAfterItsOutput) {
    auto ch = connected(peer);
    vorn_test::log_capture logs;
    ch->send_error(101);
    raw_peer second;
    dial(second, ch);
    EXPECT_NE(peer.read_frame().find("{\"Code\":101}"), std::string::npos);
    EXPECT_TRUE(peer.wait_closed());
    EXPECT_TRUE(eventually([&] { return logs.count("base_work_handler closed-2! ") == 1; }));
    EXPECT_EQ(ch->get_state(), channel::ConnectOk);
    ch->send_error(102);
    EXPECT_NE(second.read_frame().find("{\"Code\":102}"), std::string::npos);
    channel_mgr::instance().update();
    EXPECT_EQ(channel_mgr::instance().find_channel(ch->get_channel_key()), ch);
}

TEST_F(ChannelLink, ASendAfterTheConnectionIsGoneFindsNoConnection) {
    auto ch = connected(peer);
    channel_mgr::instance().remove_channel(ch->get_channel_key());  // its close marks nothing
    vorn_test::log_capture logs;
    peer.close();
    EXPECT_TRUE(eventually([&] {
        ch->send_buffer(network::io_buffer(1, reinterpret_cast<const uint8_t*>("x")));
        return logs.count("channel::send_buffer && error! weak_ptr lock fail! type:1") > 0;
    }));
    EXPECT_EQ(ch->get_state(), channel::ConnectOk);
}

TEST_F(ChannelLink, AConnectionNotHeldBySharedReferenceCannotBeBound) {
    auto ch = connected(peer);
    channel_work_handler::connection_type loose(std::make_shared<channel_work_handler>(), 64, 64, 0, 0);
    EXPECT_THROW(ch->set_service_handler(loose), std::bad_weak_ptr);
    EXPECT_NE(ch->get_state(), channel::ConnectOk);
    EXPECT_EQ(ch->get_current_type(), channel::Null);
    EXPECT_TRUE(peer.wait_closed());  // the earlier binding was let go
    EXPECT_TRUE(eventually([&] { return ch->get_state() == channel::Closed; }));
}

TEST_F(ChannelLink, FramesFromThePeerAreQueuedForTheTick) {
    recorder handled;
    auto ch = connected(peer);
    // Three frames in one write, one of them with an empty payload (skipped).
    network::io_buffer a(2, reinterpret_cast<const uint8_t*>("\x07" "a")), framed_a(0);
    network::io_buffer b(2, reinterpret_cast<const uint8_t*>("\x07" "b")), framed_b(0);
    base_msg_filter::vornsocket_write(a, framed_a);
    base_msg_filter::vornsocket_write(b, framed_b);
    const char empty[] = "\x00\x00\x00\x05\x00\x00\x00\x00\x01";
    peer.send_raw(str(reinterpret_cast<const char*>(framed_a.data()), framed_a.length()) +
                  str(empty, sizeof(empty) - 1) + str(reinterpret_cast<const char*>(framed_b.data()), framed_b.length()));
    EXPECT_TRUE(eventually([&] { return ch->heavy_queue_size() == 2; }));
    channel_mgr::instance().update();
    EXPECT_EQ(handled.tags(), strings({"a", "b"}));

    // A frame beyond the size limit closes the link.
    peer.send_raw(str("\x7f\xff\xff\xff", 4));
    EXPECT_TRUE(peer.wait_closed());
    EXPECT_TRUE(eventually([&] { return ch->get_state() == channel::Closed; }));
}

TEST(ChannelWorkHandler, QueueingResults) {
    channel_work_handler handler;
    EXPECT_EQ(handler.load_to_send_queue(network::io_buffer(1, reinterpret_cast<const uint8_t*>("x"))), 0);
    EXPECT_EQ(handler.load_to_send_queue(network::io_buffer(0)), 4);
    EXPECT_EQ(handler.load_to_send_queue(std::make_shared<out_packet>(0)), 4);
    EXPECT_EQ(handler.messages_to_be_send_.size(), 1u);
    handler.stopped_ = true;
    EXPECT_EQ(handler.load_to_send_queue(network::io_buffer(1, reinterpret_cast<const uint8_t*>("x"))), 107);
    EXPECT_EQ(handler.messages_to_be_send_.size(), 1u);
    handler.on_clear();
    EXPECT_FALSE(handler.stopped_);
    EXPECT_TRUE(handler.messages_to_be_send_.empty());
    EXPECT_EQ(handler.get_data(), "");
}

// A packet queued on several connections is one frame held by all of them: every queue refers to
// the packet's frame, and each counts the whole frame against its own send budget, so one
// connection over its budget refuses the packet without touching the others.
TEST(ChannelWorkHandler, ASharedPacketIsHeldByEveryQueueAndCountedByEachBudget) {
    auto packet = std::make_shared<out_packet>(std::size_t(0));
    packet->append(std::string(1000, 's'));
    ASSERT_EQ(base_msg_filter::vornsocket_write(packet), MSG_COMPLETE);
    const std::size_t frame = packet->processed_buffer().length();
    bound_settings bounds;
    bounds.send(2 * frame + 1, 4u << 20);

    channel_work_handler handlers[3];
    for (channel_work_handler& h : handlers) EXPECT_EQ(h.load_to_send_queue(packet), 0);
    EXPECT_EQ(handlers[2].load_to_send_queue(packet), 0);
    EXPECT_EQ(handlers[2].load_to_send_queue(packet), 4);
    const std::size_t expected_frames[3] = {1, 1, 2};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(handlers[i].queued_bytes(), expected_frames[i] * frame) << i;
        ASSERT_EQ(handlers[i].messages_to_be_send_.size(), expected_frames[i]) << i;
        for (const network::queued_frame& queued : handlers[i].messages_to_be_send_) {
            EXPECT_EQ(queued.data(), packet->processed_buffer().data()) << i;
            EXPECT_EQ(queued.length(), frame) << i;
        }
    }
    EXPECT_EQ(packet.use_count(), 5);
    for (channel_work_handler& h : handlers) h.on_clear();
    EXPECT_EQ(packet.use_count(), 1);
}

// Mended: a link let go by close_socket reads nothing more while it writes what was queued, so
// frames its peer still sends never reach the channel, not even after the channel is bound to
// a new link.
TEST_F(ChannelLink, ALinkLetGoReadsNoMoreFrames) {
    recorder handled;
    raw_peer slow(4096);
    auto ch = connected(slow);
    const network::io_buffer block = noise(60000);
    for (int i = 0; i < 70; ++i) ch->send_buffer(block);  // more than the socket buffers hold
    ch->close_socket();
    for (int i = 0; i < 5; ++i) slow.send_frame(std::string("\x07late") + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ch->heavy_queue_size(), 0u);

    dial(peer, ch);
    EXPECT_TRUE(eventually([&] { return ch->get_state() == channel::ConnectOk; }));
    peer.send_frame("\x07new");
    EXPECT_TRUE(eventually([&] { return ch->heavy_queue_size() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    channel_mgr::instance().update();
    EXPECT_EQ(handled.tags(), strings({"new"}));

    // The old link still writes everything queued before it was let go, then closes.
    for (int i = 0; i < 70; ++i) ASSERT_EQ(slow.read_frame(std::chrono::milliseconds(10000)).size(), 60000u);
    EXPECT_TRUE(slow.wait_closed());
    EXPECT_EQ(ch->get_state(), channel::ConnectOk);
}

// Mended: binding a connection and letting the previous one go is one step, so the close of an
// older link never marks a channel that is bound again, and the tick never reaps it.
TEST(ChannelBinding, AnOlderLinkClosingDuringARebindLeavesTheChannelBound) {
    live_settings settings;
    settings.dual_off().observe(0);
    channel_mgr mgr;
    auto ch = std::make_shared<channel>(1, CELLAPP_TYPE, "3", "10.0.0.5", 9100, true);
    mgr.register_channel(ch);
    auto make = [] {
        return std::make_shared<channel_work_handler::connection_type>(std::make_shared<channel_work_handler>(), 64, 64,
                                                                       0, 0);
    };
    auto bound = make();
    auto older = make();
    ch->set_service_handler(*bound);
    std::atomic<bool> done{false};
    std::atomic<int> closed_seen{0};
    std::thread closer([&] {
        while (!done) {
            ch->on_connection_closed(&older->work_handler());
            if (ch->get_state() == channel::Closed) ++closed_seen;
            mgr.update();
        }
    });
    for (int i = 0; i < 300000 && closed_seen == 0; ++i) ch->set_service_handler(*bound);
    done = true;
    closer.join();
    EXPECT_EQ(closed_seen.load(), 0);
    EXPECT_EQ(mgr.find_channel(ch->get_channel_key()), ch);
    EXPECT_EQ(ch->get_state(), channel::ConnectOk);
}

namespace {

// Frames "\x07<first>" .. "\x07<first + n - 1>" in one byte string.
std::string numbered_frames(int first, int n) {
    std::string all;
    for (int i = first; i < first + n; ++i) all += raw_peer::frame("\x07" + std::to_string(i));
    return all;
}

}  // namespace

// Mended: a peer that floods a channel faster than the tick drains it is held at the receive
// high-water mark (its link stops reading, TCP pushes back), and every frame is still
// handled, in order.
TEST_F(ChannelLink, AFloodingPeerIsHeldAtTheHighWaterMarkAndLosesNothing) {
    bounds.receive(100, 1u << 20);
    settings.quota(4);
    recorder handled;
    auto ch = connected(peer);
    vorn_test::log_capture logs;
    const int n = 200000;  // more than the read buffer and the socket buffers hold
    std::thread flood([&] { peer.send_raw(numbered_frames(0, n)); });

    std::uint64_t most_packets = 0, most_bytes = 0;
    strings got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.size() < static_cast<std::size_t>(n) && std::chrono::steady_clock::now() < deadline) {
        most_packets = std::max(most_packets, ch->heavy_queue_size() + ch->light_queue_size());
        most_bytes = std::max(most_bytes, ch->queued_bytes());
        channel_mgr::instance().update();
        for (std::string& tag : handled.tags()) got.push_back(std::move(tag));
        if (ch->heavy_queue_size() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    flood.join();
    EXPECT_LE(most_packets, 100u);
    EXPECT_LE(most_bytes, 1u << 20);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], std::to_string(i));
    const auto paused = logs.matching("[RecvHighWater] receive queue full, reading paused -- channel:" +
                                      ch->get_channel_key() + " packets:100 ");
    EXPECT_GE(paused.size(), 1u);
    EXPECT_LE(logs.count("[RecvHighWater] receive queue full"), 60u);  // rate-limited
    EXPECT_EQ(ch->get_state(), channel::ConnectOk);
}

// Mended: while its reading is paused a link is not closed by its session timer; the session
// starts afresh when reading resumes.
TEST_F(ChannelLink, APausedLinkKeepsItsSessionUntilReadingResumes) {
    bounds.receive(10, 1u << 20);
    recorder handled;
    client_t timed(std::make_shared<client_t::pool_type>(std::make_shared<channel_work_handler_allocator>(), 1, 409004,
                                                         0, 1, 0, 0, 15, 1, 30));
    auto ch = std::make_shared<channel>(1, CELLAPP_TYPE, "4", "127.0.0.1", peer.port(), true);
    ch->set_state(channel::Connecting);
    channel_mgr::instance().register_channel(ch);
    ASSERT_TRUE(timed.connect(ch->get_channel_key(), services.get_io_service(), services.get_io_service(),
                              boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), peer.port())));
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(eventually([&] { return ch->get_state() == channel::ConnectOk; }));

    peer.send_raw(numbered_frames(0, 30));
    EXPECT_TRUE(eventually([&] { return ch->heavy_queue_size() == 10; }));
    EXPECT_FALSE(peer.wait_closed(std::chrono::milliseconds(2500)));  // the session is 1 s

    const auto resumed = std::chrono::steady_clock::now();
    std::size_t total = 0;
    EXPECT_TRUE(eventually([&] {
        channel_mgr::instance().update();
        total += handled.take().size();
        return total == 30;
    }));
    EXPECT_TRUE(peer.wait_closed(std::chrono::milliseconds(5000)));
    EXPECT_GE(std::chrono::steady_clock::now() - resumed, std::chrono::milliseconds(800));
    EXPECT_TRUE(eventually([&] { return ch->get_state() == channel::Closed; }));
}

// Mended: reading that resumes and pauses again in one step keeps the session held, also when
// the I/O thread takes up the resumption only after the new pause (it is held back here while
// the resumption runs on the work thread); every frame is still handled, in order.
TEST_F(ChannelLink, ALinkPausedAgainBeforeItsIoThreadTookUpTheResumptionKeepsItsSession) {
    bounds.receive(10, 1u << 20);
    settings.quota(6);  // one drain takes the queue below half
    recorder handled;
    client_t timed(std::make_shared<client_t::pool_type>(std::make_shared<channel_work_handler_allocator>(), 1, 409004,
                                                         0, 1, 0, 0, 15, 1, 30));
    auto ch = std::make_shared<channel>(1, CELLAPP_TYPE, "6", "127.0.0.1", peer.port(), true);
    ch->set_state(channel::Connecting);
    channel_mgr::instance().register_channel(ch);
    boost::asio::io_service& io = services.service_at(0);
    ASSERT_TRUE(timed.connect(ch->get_channel_key(), io, services.service_at(1),
                              boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), peer.port())));
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(eventually([&] { return ch->get_state() == channel::ConnectOk; }));

    peer.send_raw(numbered_frames(0, 30));
    ASSERT_TRUE(eventually([&] { return ch->heavy_queue_size() == 10; }));
    {
        vorn_test::service_stall stall;
        ASSERT_TRUE(stall.hold(io));
        channel_mgr::instance().update();  // 4 left: reading resumes, and pauses again at 10
        ASSERT_TRUE(eventually([&] { return ch->heavy_queue_size() == 10; }));
    }
    EXPECT_FALSE(peer.wait_closed(std::chrono::milliseconds(2500)));  // the session is 1 s

    strings got;
    EXPECT_TRUE(eventually([&] {
        channel_mgr::instance().update();
        for (std::string& tag : handled.tags()) got.push_back(std::move(tag));
        return got.size() == 30;
    }));
    ASSERT_EQ(got.size(), 30u);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

// Mended: a peer that never reads cannot make its link hold more than the budget: the sends
// beyond it are refused (4) on the sending thread with a warning, both lines rate-limited, and
// the inner link stays open.
TEST_F(ChannelLink, APeerThatNeverReadsHitsTheSendBudgetAndTheLinkStaysOpen) {
    bounds.send(256 * 1024, 4u << 20);
    raw_peer slow(4096);
    auto ch = connected(slow);
    vorn_test::log_capture logs;
    const network::io_buffer block = noise(60000);
    // Enough that the socket buffers (up to 4 MiB of send buffer here) take far fewer than half.
    const int sent = 200;
    for (int i = 0; i < sent; ++i) ch->send_buffer(block);
    // Refused where it was sent: the lines are written before the sends return.
    EXPECT_GE(logs.count("channel::send_buffer && error! type:1 error:4"), 1u);
    EXPECT_LE(logs.count("channel::send_buffer && error! type:1 error:4"), 60u);
    // Behind the others; it always fits, since the budget never holds five blocks.
    ch->send_error(9);
    const auto warnings = logs.matching("[SendBudget] send refused, the send queue would exceed its budget -- ");
    ASSERT_GE(warnings.size(), 1u);
    EXPECT_LE(warnings.size(), 60u);
    EXPECT_EQ(warnings[0].level, warning);
    EXPECT_NE(warnings[0].text.find(" limit:262144 "), std::string::npos);
    EXPECT_NE(warnings[0].text.find(" action:keep_open"), std::string::npos);

    // Whatever was accepted arrives whole and in order, the last reply behind it; the rest was
    // refused.
    std::size_t accepted = 0;
    std::string frame;
    while ((frame = slow.read_frame(std::chrono::milliseconds(10000))).size() == 60000u) ++accepted;
    EXPECT_NE(frame.find("{\"Code\":9}"), std::string::npos);
    EXPECT_LT(accepted, static_cast<std::size_t>(sent / 2));

    // The link is still usable.
    ch->send_error(10);
    EXPECT_NE(slow.read_frame().find("{\"Code\":10}"), std::string::npos);
    EXPECT_FALSE(slow.closed);
    EXPECT_EQ(ch->get_state(), channel::ConnectOk);
}

// A link that paused reading is held only by its own wait on its I/O service: when the service
// goes, so does the link, and nothing of it is left to touch the service later.
TEST_F(ChannelLink, APausedLinkGoesWithItsServices) {
    bounds.receive(10, 1u << 20);
    auto own_services = std::make_unique<network::io_service_pool>(1, 1, 0);
    own_services->start(false);
    auto pool = std::make_shared<client_t::pool_type>(std::make_shared<channel_work_handler_allocator>(), 1, 409004, 0,
                                                      0, 0, 0, 15, 1, 30);
    auto dialler = std::make_unique<client_t>(pool);
    auto ch = std::make_shared<channel>(1, CELLAPP_TYPE, "5", "127.0.0.1", peer.port(), true);
    ch->set_state(channel::Connecting);
    channel_mgr::instance().register_channel(ch);
    boost::asio::io_service& io = own_services->get_io_service();
    ASSERT_TRUE(dialler->connect(ch->get_channel_key(), io, io,
                                 boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), peer.port())));
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(eventually([&] { return ch->get_state() == channel::ConnectOk; }));
    peer.send_raw(numbered_frames(0, 30));
    ASSERT_TRUE(eventually([&] { return ch->heavy_queue_size() == 10; }));

    dialler.reset();
    own_services->stop(true, "channel_link_test");
    own_services.reset();
    EXPECT_EQ(pool->handler_count(), 0u);
    EXPECT_TRUE(peer.wait_closed());
}
