// A second kind of connection on the connection handler base: bound to channels like the inner
// links, under a player's send budget, closed when a send goes over it.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "message/compose_msg_filter.h"
#include "network/client.h"
#include "network/io_service_pool.h"
#include "server/channel/channel.h"
#include "server/channel/channel_mgr.h"
#include "server/channel/channel_test_support.h"
#include "server/config/server_config.h"
#include "server/links/base_work_handler.h"
#include "server/links/channel_work_handler.h"
#include "server/links/inner_link_protocol.h"
#include "support/inner_peer.h"
#include "support/log_capture.h"

using namespace vorn;
using channel_test::bound_settings;
using channel_test::eventually;
using channel_test::live_settings;
using channel_test::noise;
using channel_test::raw_peer;
using channel_test::recorder;
using strings = std::vector<std::string>;

namespace {

using tcp = boost::asio::ip::tcp;

// A player-like connection: binds the channel named by its data when it opens, takes the
// players' send budget and is closed when a send goes over it.
class player_like_handler : public base_work_handler<player_like_handler, tcp::socket, compose_msg_filter> {
public:
    static constexpr channel::AttachHandlerType kAttachType = channel::Router;
    static constexpr bool kCloseOverSendBudget = true;
    static std::uint64_t send_queue_limit_bytes() {
        return server_config::instance().general_param_.client_send_queue_limit_bytes_;
    }

    void on_open_impl(connection_type& connection, error_code& ec) {
        base_work_handler::on_open_impl(connection, ec);
        if (ec) return;
        start_read(connection);
        if (std::shared_ptr<channel> ch = channel_mgr::instance().find_channel(get_data()))
            ch->set_service_handler(connection);
    }

    // "bye": answers "bye-ack" and lets the connection go once the answer is written.
    network_message_status filter_message_impl(connection_type& connection, const std::uint8_t* data,
                                               std::size_t length) {
        if (std::string(reinterpret_cast<const char*>(data), length) != "bye") return MSG_NONE;
        load_to_send_queue(network::io_buffer(7, reinterpret_cast<const uint8_t*>("bye-ack")));
        connection.close_after_send_all();
        return MSG_PROCESSED;
    }
};

struct player_like_allocator {
    player_like_handler* make_handler() { return new player_like_handler(); }
    tcp::socket* make_socket(boost::asio::io_service& io) { return new tcp::socket(io); }
};

using player_client = network::client<player_like_handler, player_like_allocator, tcp::socket>;
using inner_client = network::client<channel_work_handler, channel_work_handler_allocator, tcp::socket>;

class ChannelBindingOfAnotherKind : public ::testing::Test {
protected:
    ChannelBindingOfAnotherKind()
        : services(2, 2, 0),
          players(std::make_shared<player_client::pool_type>(std::make_shared<player_like_allocator>(), 1, 409004, 0,
                                                             0, 0, 0, 15, 1, 30)),
          inner(std::make_shared<inner_client::pool_type>(std::make_shared<channel_work_handler_allocator>(), 1,
                                                          409004, 0, 0, 0, 0, 15, 1, 30)) {
        services.start(false);
    }
    void SetUp() override { settings.dual_off().quota(64).budget_ms(0).observe(0).process(CELLAPP_TYPE, 3); }
    void TearDown() override {
        channel_mgr::instance().stop();
        services.stop(true, "channel_binding_test");
    }

    // A registered channel of a player, its connection dialled to `to` by `client`.
    template <class Client>
    void dial(Client& client, raw_peer& to, const std::shared_ptr<channel>& ch) {
        ASSERT_TRUE(client.connect(ch->get_channel_key(), services.get_io_service(), services.get_io_service(),
                                   tcp::endpoint(boost::asio::ip::address_v4::loopback(), to.port())));
        ASSERT_TRUE(to.accept());
    }
    std::shared_ptr<channel> player_channel(std::uint16_t port) {
        auto ch = std::make_shared<channel>(1, CLIENT_TYPE, "role-1", "127.0.0.1", port, true);
        channel_mgr::instance().register_channel(ch);
        return ch;
    }

    live_settings settings;
    network::io_service_pool services;
    player_client players;
    inner_client inner;
};

}  // namespace

TEST_F(ChannelBindingOfAnotherKind, BindsSendsQueuesAndClosesLikeAnInnerLink) {
    recorder handled;
    vorn_test::log_capture logs;
    raw_peer first, second;
    auto ch = player_channel(first.port());
    ch->set_state(channel::Connecting);
    dial(inner, first, ch);
    ASSERT_TRUE(eventually([&] { return ch->get_current_type() == channel::Default; }));
    EXPECT_EQ(first.read_frame(), test::bytes_of(inner_link::hello_payload()));  // the inner link says hello first
    ch->send_error(101);

    // Bound again to a connection of the other kind: the inner link goes after its output.
    dial(players, second, ch);
    ASSERT_TRUE(eventually([&] { return ch->get_current_type() == channel::Router; }));
    EXPECT_NE(first.read_frame().find("{\"Code\":101}"), std::string::npos);
    EXPECT_TRUE(first.wait_closed());
    EXPECT_TRUE(eventually([&] { return logs.count("base_work_handler closed-2! ") == 1; }));
    EXPECT_EQ(ch->get_state(), channel::ConnectOk);

    ch->send_error(102);
    EXPECT_NE(second.read_frame().find("{\"Code\":102}"), std::string::npos);
    ch->send_buffer(network::io_buffer(0));
    EXPECT_TRUE(eventually([&] { return logs.count("channel::send_buffer && error! type:2 error:4") == 1; }));

    second.send_frame("\x07" "from the player");
    ASSERT_TRUE(eventually([&] { return ch->heavy_queue_size() == 1; }));
    channel_mgr::instance().update();
    EXPECT_EQ(handled.tags(), strings({"from the player"}));

    second.close();
    EXPECT_TRUE(eventually([&] { return ch->get_state() == channel::Closed; }));
    channel_mgr::instance().update();
    EXPECT_FALSE(channel_mgr::instance().find_channel(ch->get_channel_key()));
}

// Mended: a player that never reads cannot make its connection hold more than the players'
// send budget: the send over it is refused (4) with a warning and the connection is closed at
// once, without writing what was still queued.
TEST_F(ChannelBindingOfAnotherKind, APlayerOverItsSendBudgetIsClosedAtOnce) {
    bound_settings bounds;
    bounds.send(64u << 20, 256 * 1024);
    vorn_test::log_capture logs;
    raw_peer slow(4096);
    auto ch = player_channel(slow.port());
    dial(players, slow, ch);
    ASSERT_TRUE(eventually([&] { return ch->get_state() == channel::ConnectOk; }));

    const network::io_buffer block = noise(60000);
    const int sent = 100;
    for (int i = 0; i < sent; ++i) ch->send_buffer(block);
    EXPECT_TRUE(slow.wait_closed(std::chrono::milliseconds(10000)));
    EXPECT_TRUE(eventually([&] { return ch->get_state() == channel::Closed; }));

    const auto warnings = logs.matching("[SendBudget] send refused, the send queue would exceed its budget -- ");
    ASSERT_GE(warnings.size(), 1u);
    EXPECT_NE(warnings[0].text.find(" limit:262144 "), std::string::npos);
    EXPECT_NE(warnings[0].text.find(" action:close_connection"), std::string::npos);
    const std::size_t over_budget = logs.count("channel::send_buffer && error! type:2 error:4");
    EXPECT_EQ(over_budget, 1u);
    // What was still queued when the budget was hit never reached the peer.
    const std::size_t accepted = sent - over_budget - logs.count("channel::send_buffer && error! type:2 error:107") -
                                 logs.count("channel::send_buffer && fail! state no ok") -
                                 logs.count("channel::send_buffer && error! weak_ptr lock fail! type:2");
    std::size_t received = 0;
    while (slow.read_frame(std::chrono::milliseconds(100)).size() == 60000u) ++received;
    EXPECT_LT(received, accepted);
}

// A frame hook that answers and then lets its connection go: the answer is written, then the
// connection closes, and nothing the peer sends afterwards is read.
TEST_F(ChannelBindingOfAnotherKind, AnAnswerQueuedBeforeTheLinkIsLetGoIsWrittenFirst) {
    raw_peer far;
    auto ch = player_channel(far.port());
    dial(players, far, ch);
    ASSERT_TRUE(eventually([&] { return ch->get_state() == channel::ConnectOk; }));
    far.send_raw(raw_peer::frame("bye") + raw_peer::frame("\x07" "after"));
    EXPECT_EQ(far.read_frame(), "bye-ack");
    EXPECT_TRUE(far.wait_closed());
    EXPECT_EQ(ch->heavy_queue_size(), 0u);
}

// The connection keeps the channel it found for its key only while the channel table is
// unchanged: a channel registered under the key in its place takes the next frames.
TEST_F(ChannelBindingOfAnotherKind, FramesFollowAChannelReplacedUnderTheKey) {
    raw_peer peer;
    auto ch = player_channel(peer.port());
    dial(players, peer, ch);
    ASSERT_TRUE(eventually([&] { return ch->get_current_type() == channel::Router; }));
    peer.send_frame("\x07" "first");
    ASSERT_TRUE(eventually([&] { return ch->heavy_queue_size() == 1; }));

    auto replacement = std::make_shared<channel>(1, CLIENT_TYPE, "role-1", "127.0.0.1", peer.port(), true);
    ASSERT_EQ(replacement->get_channel_key(), ch->get_channel_key());
    channel_mgr::instance().register_channel(replacement);
    peer.send_frame("\x07" "second");
    EXPECT_TRUE(eventually([&] { return replacement->heavy_queue_size() == 1; }));
    EXPECT_EQ(ch->heavy_queue_size(), 1u);
}
