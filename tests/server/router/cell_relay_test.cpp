// What the router passes on from its cell links, in this process: bind results completing or
// refusing pending logins, game messages to players and cells, task transfer and multicasts,
// handed to the router's code as its cell links hand them over; players and cells on real
// loopback connections.
#include "server/router/cell_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/inner/inner_component_message.h"
#include "server/inner/inner_multicast_message.h"
#include "server/inner/inner_task_message.h"
#include "server/router/bind_result_handler.h"
#include "server/router/packet_router_rule.h"
#include "server/router/router_test_support.h"
#include "support/log_capture.h"
#include "support/process_runner.h"

using namespace router_test;
using namespace std::chrono_literals;
using vorn_test::log_capture;

namespace {

// "Chat" heads go to the chat module, "Event" heads to the event module (no cell in these tests).
void load_rules() {
    static const bool loaded = [] {
        vorn::test::temp_dir dir("relay-rules");
        const std::string path = dir.file("PacketRouteRule.lua");
        vorn::test::write_text_file(path, "ToComponentModule = { Chat = COMPONENT_MODULE.MODULE_CELL_CHAT, "
                                          "Event = COMPONENT_MODULE.MODULE_CELL_EVENT }");
        return packet_router_rule::instance().init_from_lua_file(path.c_str()) == success;
    }();
    ASSERT_TRUE(loaded);
}

// Hands a message to the router as its link `link` hands it over.
void from_link(const linked_peer& link, const network::io_buffer& message) {
    message_packet packet(message.length(), message.data());
    inner_message::read_message_type(packet);
    switch (packet.type_) {
        case NETWORK_MESSAGE_TYPE_COMPONENT:
            inner_message::read_component_header(packet);
            return bind_result_handler::handle(*link.ch, packet);
        case NETWORK_MESSAGE_TYPE_GAME:
            return cell_relay::handle_game_msg(link.ch->get_channel_key(), packet);
        case NETWORK_MESSAGE_TYPE_TASK:
            return cell_relay::handle_task_msg(link.ch->get_channel_key(), packet);
        default:
            return cell_relay::handle_multicast(packet);
    }
}

network::io_buffer bind_result(std::uint32_t cell_id, const std::string& ticket, const std::string& role_id,
                               std::uint16_t result) {
    network::io_buffer out(64);
    inner_message::write_bind_result(out, cell_id, inner_message::bind_result{ticket, role_id, result});
    return out;
}

network::io_buffer game(std::uint32_t cell_id, std::uint8_t destination_type, const std::string& destination,
                        const std::string& content) {
    network::io_buffer out(64);
    inner_message::write_game_message(out, CELLAPP_TYPE, std::to_string(cell_id), destination_type, destination,
                                      content);
    return out;
}

// What a player receives when the router relays cell `cell_id`'s message `content` to `destination`.
std::string relayed(std::uint32_t cell_id, const std::string& destination, const std::string& content) {
    network::io_buffer out(64);
    inner_message::write_game_message(out, ROUTERAPP_TYPE, std::string(std::to_string(cell_id).size(), '\0'),
                                      CLIENT_TYPE, destination, content);
    return text_of(out);
}

// What a cell receives from cell `from` through the router.
std::string cell_to_cell(std::uint32_t from, const std::string& to, const std::string& content) {
    network::io_buffer out(64);
    inner_message::write_game_message(out, CELLAPP_TYPE, std::to_string(from), CELLAPP_TYPE, to, content);
    return text_of(out);
}

class CellRelay : public ::testing::Test {
protected:
    void SetUp() override { load_rules(); }
};

TEST_F(CellRelay, BindResultsCompleteOrRefusePendingLogins) {
    router_side router(pending_on());
    log_capture logs;

    // Confirmed by the cell the login was routed to: online, bound to that cell.
    player_client ok(router.port());
    const std::string t_ok = pending_login(ok, "b-ok");
    ok.send_payload(game_frame("b-ok", R"({"Cmd":"Role.login"})"));
    ASSERT_EQ(receive(router.cell(), 1).size(), 1u);  // the only player cell: cell 3
    linked_peer& cell4 = router.link(CELLAPP_TYPE, 4, kGroupId, MODULE_CELL_PLAYER, true);
    from_link(router.cell(), bind_result(kCellId, t_ok, "b-ok", 0));
    ASSERT_TRUE(proxy_mgr::instance().find("b-ok"));
    EXPECT_EQ(proxy_mgr::instance().find("b-ok")->get_cell_mailbox_channel_key(MODULE_CELL_PLAYER),
              router.cell().ch->get_channel_key());
    EXPECT_EQ(logs.count("[P10Recv] bind confirmed, registered synchronously -- roleID:b-ok cmd:106 taken_total:"), 1u);
    EXPECT_FALSE(pending_registry().alive(t_ok));

    // No cell chosen yet: the confirming link's cell, whatever id the message names.
    player_client fresh(router.port());
    const std::string t_fresh = pending_login(fresh, "b-fresh");
    from_link(cell4, bind_result(99, t_fresh, "b-fresh", 0));
    EXPECT_EQ(logs.count("[P10Bind] no target, use receipt source -- roleID:b-fresh ticket:" + t_fresh + " cell:4"),
              1u);
    ASSERT_TRUE(proxy_mgr::instance().find("b-fresh"));
    EXPECT_EQ(proxy_mgr::instance().find("b-fresh")->get_cell_mailbox_channel_key(MODULE_CELL_PLAYER),
              cell4.ch->get_channel_key());

    // Confirmed by another cell than the one chosen: closed, nobody online.
    player_client wrong(router.port());
    const std::string t_wrong = pending_login(wrong, "b-wrong");
    std::uint32_t winner = 0;
    ASSERT_TRUE(pending_registry().set_target(t_wrong, kCellId, winner));
    from_link(cell4, bind_result(kCellId, t_wrong, "b-wrong", 0));
    EXPECT_TRUE(wrong.wait_closed());
    EXPECT_FALSE(proxy_mgr::instance().find("b-wrong"));
    EXPECT_EQ(logs.count("[P10Bind] target mismatch, fail-close -- roleID:b-wrong ticket:" + t_wrong +
                         " target:3 source:4 mismatch_total:"),
              1u);

    // Refused by the cell: closed.
    player_client refused(router.port());
    const std::string t_refused = pending_login(refused, "b-refused");
    from_link(router.cell(), bind_result(kCellId, t_refused, "b-refused", 7));
    EXPECT_TRUE(refused.wait_closed());
    EXPECT_FALSE(proxy_mgr::instance().find("b-refused"));
    EXPECT_EQ(logs.count("[P10Recv] bind rejected, connection closed -- roleID:b-refused result:7 rejected_total:"), 1u);

    // Another role id, or a ticket not pending: ignored, the login still waits.
    player_client other(router.port());
    const std::string t_other = pending_login(other, "b-other");
    from_link(router.cell(), bind_result(kCellId, t_other, "b-someone", 0));
    from_link(router.cell(), bind_result(kCellId, "0123456789abcdef", "b-other", 0));
    EXPECT_EQ(logs.count("[P10Recv] bind result for unknown pending, ignored -- roleID:b-someone result:0"), 1u);
    EXPECT_EQ(logs.count("[P10Recv] bind result for unknown pending, ignored -- roleID:b-other result:0"), 1u);
    EXPECT_TRUE(pending_registry().alive(t_other));
    EXPECT_FALSE(other.wait_closed(200ms));

    // Safe form: a bind result on the master's link is dropped; the login still waits.
    from_link(router.master(), bind_result(kCellId, t_other, "b-other", 0));
    EXPECT_EQ(logs.count("[LinkGuard] drop bind_result -- expected:cell link:" + router.master().ch->get_channel_key()),
              1u);
    EXPECT_TRUE(pending_registry().alive(t_other));
    EXPECT_FALSE(proxy_mgr::instance().find("b-other"));
}

// Mended: a confirmation for a connection that has closed creates no online player.
TEST_F(CellRelay, AConfirmationAfterTheCloseMakesNoOnlinePlayer) {
    router_side router(pending_on());
    log_capture logs;
    player_client client(router.port());
    const std::string ticket = pending_login(client, "b-late");
    const std::string key = client_key("b-late", client.local_port());
    // The entry is still there when the close has marked the channel closed: the close takes it
    // out of the registry first, so put a copy back as a confirmation racing the close would see it.
    router_pending_registry::entry e;
    ASSERT_TRUE(pending_registry().take_raw(ticket, e));
    router_pending_registry::cancel_timeout(e);
    client.close();
    ASSERT_TRUE(eventually([&] { return e.ch->get_state() != channel::ConnectOk; }));
    pending_registry().add(ticket, "b-late", e.ch, nullptr);
    from_link(router.cell(), bind_result(kCellId, ticket, "b-late", 0));
    EXPECT_FALSE(proxy_mgr::instance().find("b-late"));
    EXPECT_FALSE(channel_mgr::instance().find_channel(key));
    EXPECT_TRUE(router.master().nothing_sent());
}

TEST_F(CellRelay, CellMessagesToPlayers) {
    router_side router;
    auto a = router.logged_in("g-a");
    auto b = router.logged_in("g-b");

    from_link(router.cell(), game(kCellId, CLIENT_TYPE, "g-a", "to a"));
    EXPECT_EQ(a->read_payload(), relayed(kCellId, "g-a", "to a"));
    from_link(router.cell(), game(kCellId, CLIENT_TYPE, "0", "all"));
    from_link(router.cell(), game(kCellId, CLIENT_TYPE, "", "all again"));
    for (player_client* c : {a.get(), b.get()}) {
        EXPECT_EQ(c->read_payload(), relayed(kCellId, "0", "all"));
        EXPECT_EQ(c->read_payload(), relayed(kCellId, "", "all again"));
    }
    // A player this router does not hold, and a message not from a cell: nothing.
    from_link(router.cell(), game(kCellId, CLIENT_TYPE, "g-elsewhere", "x"));
    network::io_buffer from_master(64);
    inner_message::write_game_message(from_master, MASTERAPP_TYPE, "0", CLIENT_TYPE, "g-a", "x");
    from_link(router.master(), from_master);
    EXPECT_EQ(a->read_payload(300ms), "");
    EXPECT_EQ(b->read_payload(10ms), "");
}

TEST_F(CellRelay, CellMessagesToCells) {
    router_side router;
    linked_peer& chat = router.link(CELLAPP_TYPE, 21, kGroupId, MODULE_CELL_CHAT, true);
    linked_peer& game5 = router.link(CELLAPP_TYPE, 5, kGroupId, MODULE_CELL_GAME, true);
    auto player = router.logged_in("c-player");
    log_capture logs;

    // Every cell of a module.
    network::io_buffer all(64);
    inner_message::write_game_to_module_cells(all, CELLAPP_TYPE, "5", MODULE_CELL_CHAT, "hello chat");
    from_link(game5, all);
    EXPECT_EQ(receive(chat, 1), strings({cell_to_cell(5, "21", "hello chat")}));

    // The player's player cell.
    network::io_buffer to_player_cell(64);
    inner_message::write_game_to_player_cell(to_player_cell, CELLAPP_TYPE, "5", MODULE_CELL_PLAYER, "c-player", false,
                                             "for the player cell");
    from_link(game5, to_player_cell);
    EXPECT_EQ(receive(router.cell(), 1), strings({cell_to_cell(5, "3", "for the player cell")}));

    // A player cell by id, of the link's server id.
    from_link(game5, game(5, CELLAPP_TYPE, "3", "by id"));
    EXPECT_EQ(receive(router.cell(), 1), strings({cell_to_cell(5, "3", "by id")}));
    from_link(game5, game(5, CELLAPP_TYPE, "77", "no such cell"));
    EXPECT_EQ(logs.count("router_inner转发失败 -- component is not exist!!! from:5 dest comp_id:77"), 1u);
    // An id that is not a number ends that message (the link's handler logs it).
    EXPECT_THROW(from_link(game5, game(5, CELLAPP_TYPE, "x7", "bad id")), std::exception);

    struct miss_case {
        const char* what;
        std::uint8_t module;
        std::string role;
        bool must_send;
        std::string line;
    };
    const miss_case misses[] = {
        {"not the player module", MODULE_CELL_CHAT, "c-player", true,
         "router_inner转发失败 -- AUTO_TO_COMPONENT_ID消息 只支持投送给player进程, 其他进程不支持"},
        {"no entry, no fallback", MODULE_CELL_PLAYER, "c-nobody", false, "AUTO_TO_COMPONENT_ID消息 转发失败 c-nobody proxy:0"},
    };
    for (const miss_case& m : misses) {
        network::io_buffer out(64);
        inner_message::write_game_to_player_cell(out, CELLAPP_TYPE, "5", m.module, m.role, m.must_send, "x");
        from_link(game5, out);
        EXPECT_EQ(logs.count(m.line), 1u) << m.what;
    }
    // No entry, fallback allowed: the player cell chosen by load.
    network::io_buffer fallback(64);
    inner_message::write_game_to_player_cell(fallback, CELLAPP_TYPE, "5", MODULE_CELL_PLAYER, "c-nobody", true, "fb");
    from_link(game5, fallback);
    EXPECT_EQ(receive(router.cell(), 1), strings({cell_to_cell(5, "3", "fb")}));
    // ... and none to choose: the route miss line.
    router.unregister_cell();
    from_link(game5, fallback);
    EXPECT_EQ(logs.count("[RouteMiss] site=c target=c-nobody reason=no_component"), 1u);
    EXPECT_EQ(logs.count("AUTO_TO_COMPONENT_ID消息 兜底投送失败, 无可用Player组件 client_id:c-nobody"), 1u);
}

TEST_F(CellRelay, RouteMissLinesAreLimited) {
    router_side::options o;
    o.with_cell = false;
    router_side router(o);
    linked_peer& game5 = router.link(CELLAPP_TYPE, 5, kGroupId, MODULE_CELL_GAME, true);
    log_capture logs;
    network::io_buffer fallback(64);
    inner_message::write_game_to_player_cell(fallback, CELLAPP_TYPE, "5", MODULE_CELL_PLAYER, "c-miss", true, "fb");
    for (int i = 0; i < 700; ++i) from_link(game5, fallback);
    // Every miss writes its warning, at most 600 of them a "[RouteMiss]" line within a minute.
    EXPECT_EQ(logs.count("AUTO_TO_COMPONENT_ID消息 兜底投送失败, 无可用Player组件 client_id:c-miss"), 700u);
    const std::size_t lines = logs.count("[RouteMiss] site=c target=c-miss reason=no_component");
    EXPECT_GE(lines, 100u);  // the window may have begun before this test
    EXPECT_LE(lines, 600u);
    EXPECT_LE(logs.count("[RouteMiss] window summary -- site:c suppressed:"), 1u);
}

TEST_F(CellRelay, TasksGoToTheCellOfTheirCommandsModule) {
    router_side router;
    linked_peer& chat = router.link(CELLAPP_TYPE, 21, kGroupId, MODULE_CELL_CHAT, true);
    linked_peer& game5 = router.link(CELLAPP_TYPE, 5, kGroupId, MODULE_CELL_GAME, true);
    log_capture logs;

    const std::string content = R"({"Cmd":"Chat.task","Content":{}})";
    network::io_buffer request(64);
    inner_message::write_task_app_request(request, content);
    from_link(game5, request);
    network::io_buffer forwarded_request(64);
    inner_message::write_task_forward_request(forwarded_request, MODULE_CELL_GAME, "5", content);
    EXPECT_EQ(receive(chat, 1), strings({text_of(forwarded_request)}));
    EXPECT_EQ(logs.count("channel handle_router_transfer_task_msg from cellapp*5*game to cellapp*21*chat cmd_headChat"),
              1u);

    // The answer goes back to the asking cell as a game message.
    network::io_buffer response(64);
    inner_message::write_task_response(response, MODULE_CELL_GAME, "5", "answer");
    from_link(chat, response);
    EXPECT_EQ(receive(game5, 1), strings({cell_to_cell(21, "5", "answer")}));

    // No cell of the module: the asking link gets the error reply 100.
    network::io_buffer to_nobody(64);
    inner_message::write_task_app_request(to_nobody, R"({"Cmd":"Event.x"})");
    from_link(game5, to_nobody);
    EXPECT_EQ(logs.count(R"(handle_task_msg transfer component is not exist!!! COMPONENT_MODULE:5 content:{"Cmd":"Event.x"})"),
              1u);
    const strings replies = receive(game5, 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_NE(replies[0].find(R"({"Code":100})"), std::string::npos);

    // A "Cmd" without dot: logged, sent nowhere.
    network::io_buffer bad(64);
    inner_message::write_task_app_request(bad, R"({"Cmd":"Chat"})");
    from_link(game5, bad);
    EXPECT_EQ(logs.count(R"(!!!NETWORK_MESSAGE_TYPE_TASK client message cmd extract error, content: {"Cmd":"Chat"})"),
              1u);
    EXPECT_TRUE(chat.nothing_sent());
}

TEST_F(CellRelay, MulticastsReachTheListedWebSocketPlayers) {
    router_side router;
    player_client::options ws;
    ws.websocket = true;
    auto a = router.logged_in("m-a", ws);
    auto b = router.logged_in("m-b", ws);
    auto c = router.logged_in("m-c", ws);
    log_capture logs;

    network::io_buffer text(64);
    inner_message::write_multicast(text, CELLAPP_TYPE, "3", "news", "m-a,,m-b,m-gone,");
    from_link(router.cell(), text);
    network::io_buffer expected(64);
    inner_message::write_game_message(expected, ROUTERAPP_TYPE, std::to_string(kRouterId), CLIENT_TYPE,
                                      AUTO_TO_COMPONENT_ID, "news");
    EXPECT_EQ(a->read_payload(), text_of(expected));
    EXPECT_EQ(b->read_payload(), text_of(expected));
    EXPECT_EQ(c->read_payload(300ms), "");

    const std::string payload("\x00\x01\x02", 3);
    out_packet proto_out(64);
    inner_message::write_protobuf_multicast(proto_out, CELLAPP_TYPE, "3", "pb.Type", "m-c", payload);
    from_link(router.cell(), proto_out);
    network::io_buffer expected_proto(64);
    inner_message::write_routing_header(expected_proto, NETWORK_MESSAGE_TYPE_GAME, ROUTERAPP_TYPE,
                                        std::to_string(kRouterId), CLIENT_TYPE, AUTO_TO_COMPONENT_ID);
    inner_message::write_string(expected_proto, "pb.Type");
    inner_message::write_string(expected_proto, payload);
    EXPECT_EQ(c->read_payload(), text_of(expected_proto));

    // An empty list sends nothing and still ends with the line.
    network::io_buffer none(64);
    inner_message::write_multicast(none, CELLAPP_TYPE, "3", "news", "");
    from_link(router.cell(), none);
    EXPECT_EQ(logs.count("router_game_msg消息群发完成\n"), 3u);
    EXPECT_EQ(a->read_payload(200ms), "");
}

// A player who stops reading while broadcasts pile up goes over the player send budget and is
// closed; the others keep getting every broadcast.
TEST_F(CellRelay, ASlowReaderIsClosedAtItsSendBudgetOthersAreServed) {
    channel_test::bound_settings bounds;
    bounds.send(64ull << 20, 1 << 20);
    router_side router;
    player_client::options small;
    small.receive_buffer = 4096;
    auto slow = router.logged_in("s-slow", small);
    const std::string slow_key = client_key("s-slow", slow->local_port());
    std::vector<std::unique_ptr<player_client>> readers;
    for (int i = 0; i < 3; ++i) readers.push_back(router.logged_in("s-reader-" + std::to_string(i)));
    log_capture logs;

    // Readers that read every broadcast as it comes.
    std::atomic<bool> stop{false};
    std::vector<std::atomic<int>> got(readers.size());
    std::vector<std::thread> drains;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        drains.emplace_back([&, i] {
            while (!stop) {
                if (!readers[i]->read_payload(100ms).empty()) ++got[i];
                if (readers[i]->closed) return;
            }
        });
    }
    const auto slowest = [&] {
        int least = got[0];
        for (const auto& g : got) least = std::min(least, g.load());
        return least;
    };
    // Bytes that do not compress, so that each broadcast queues its full size. Sent while the
    // readers are at most a few broadcasts behind, until the slow reader's channel is gone.
    std::string big(30000, '\0');
    std::mt19937 random(11);
    for (char& ch : big) ch = static_cast<char>(random());
    int sent = 0;
    while (channel_mgr::instance().find_channel(slow_key) && sent < 2000) {
        ASSERT_TRUE(eventually([&] { return slowest() >= sent - 4; }, 20s)) << "a reader stalled at " << slowest();
        from_link(router.cell(), game(kCellId, CLIENT_TYPE, "", big));
        ++sent;
    }
    EXPECT_TRUE(eventually([&] { return slowest() == sent; }, 20s));
    stop = true;
    for (std::thread& t : drains) t.join();

    EXPECT_LT(sent, 2000);
    EXPECT_TRUE(slow->wait_closed(10s));
    EXPECT_EQ(logs.count("[SendBudget] send refused, the send queue would exceed its budget"), 1u);
    EXPECT_TRUE(eventually([&] { return !proxy_mgr::instance().find("s-slow"); }));
    for (std::size_t i = 0; i < readers.size(); ++i) {
        EXPECT_EQ(got[i], sent) << "reader " << i;
        EXPECT_FALSE(readers[i]->wait_closed(10ms)) << "reader " << i;
    }
}

}  // namespace
