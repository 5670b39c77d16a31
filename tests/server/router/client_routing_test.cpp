// Players' game frames through the router's player listener in this process to cells linked over
// real loopback connections: the rule table, battle types, the player cell, drops and closes,
// the role a frame must come from, pending logins and the forward latency line.
#include "server/router/client_routing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "redis/redis_connector_pool.h"
#include "server/router/forward_latency.h"
#include "server/router/packet_router_rule.h"
#include "server/router/router_test_support.h"
#include "support/log_capture.h"
#include "support/process_runner.h"
#include "support/redis_server.h"

using namespace router_test;
using namespace std::chrono_literals;
using vorn_test::log_capture;

namespace {

constexpr std::uint32_t kOtherGroup = 2;

// The router's tables, loaded once for every test of this program: "Chat" to the chat module,
// "Event" to a module without cells, "Battle" to the battle module; battle type "duel" served
// locally, "league" across servers.
void load_rules() {
    static const bool loaded = [] {
        vorn::test::temp_dir dir("rules");
        const std::string path = dir.file("PacketRouteRule.lua");
        vorn::test::write_text_file(path, R"(
            local M = COMPONENT_MODULE
            ToComponentModule = {
                Role = M.MODULE_CELL_PLAYER,
                Battle = M.MODULE_CELL_BATTLE,
                Chat = M.MODULE_CELL_CHAT,
                Event = M.MODULE_CELL_EVENT,
            }
        )");
        EXPECT_EQ(packet_router_rule::instance().init_from_lua_file(path.c_str()), success);
        vorn_test::redis_server redis;
        redis.command({"SADD", "battle_set-List", "duel", "league"});
        redis.command({"SET", "battle_set:duel", R"({"IsCross":0})"});
        redis.command({"SET", "battle_set:league", R"({"IsCross":1})"});
        redis_connector_pool pool;
        EXPECT_TRUE(pool.init(redis.host(), redis.port(), 1, 60, 1, 0, 16, 2, 32, 0));
        EXPECT_EQ(packet_router_rule::instance().init_battle_rule_from_redis(pool), success);
        pool.uninit();
        return true;
    }();
    ASSERT_TRUE(loaded);
}

std::string cmd(const std::string& command, const std::string& content = "{}") {
    return R"({"Cmd":")" + command + R"(","Content":)" + content + "}";
}

class ClientRouting : public ::testing::Test {
protected:
    void SetUp() override { load_rules(); }
};

TEST_F(ClientRouting, HeadsPickTheModuleRoundRobinOverItsCells) {
    router_side router;
    linked_peer& chat_a = router.link(CELLAPP_TYPE, 21, kGroupId, MODULE_CELL_CHAT, true);
    linked_peer& chat_b = router.link(CELLAPP_TYPE, 22, kOtherGroup, MODULE_CELL_CHAT, true);
    auto client = router.logged_in("r-chat");

    std::vector<std::string> sent;
    for (int i = 0; i < 4; ++i) {
        sent.push_back(cmd("Chat.say", "{\"n\":" + std::to_string(i) + "}"));
        client->send_payload(game_frame("r-chat", sent.back()));
    }
    // A frame after them to the player cell marks that the four are through.
    client->send_payload(game_frame("r-chat", cmd("Role.info")));
    EXPECT_EQ(receive(router.cell(), 1), strings({forwarded("r-chat", kCellId, cmd("Role.info"))}));

    const strings a = chat_a.received();
    const strings b = chat_b.received();
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    // Each cell gets every other frame, in order.
    const bool a_first = a[0] == forwarded("r-chat", 21, sent[0]);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(a[i], forwarded("r-chat", 21, sent[2 * i + (a_first ? 0 : 1)]));
        EXPECT_EQ(b[i], forwarded("r-chat", 22, sent[2 * i + (a_first ? 1 : 0)]));
    }
}

TEST_F(ClientRouting, UnknownHeadsGoToThePlayersPlayerCell) {
    router_side router;
    log_capture logs;
    auto client = router.logged_in("r-player");
    const strings commands = {cmd("Role.info"), cmd("-1.x"), cmd("Bag.use"), cmd("role.lower"), cmd(".")};
    for (const std::string& c : commands) client->send_payload(game_frame("r-player", c));
    strings expected;
    for (const std::string& c : commands) expected.push_back(forwarded("r-player", kCellId, c));
    EXPECT_EQ(receive(router.cell(), commands.size()), expected);
    EXPECT_EQ(logs.count("router转发客户端消息 from r-player to player3 " + cmd("Bag.use")), 1u);
    EXPECT_FALSE(client->wait_closed(200ms));
}

TEST_F(ClientRouting, BattleCommandsGoByTypeOrToTheNamedBattleCell) {
    router_side router;
    linked_peer& battle = router.link(CELLAPP_TYPE, 31, kGroupId, MODULE_CELL_BATTLE, true);
    linked_peer& other_group_battle = router.link(CELLAPP_TYPE, 32, kOtherGroup, MODULE_CELL_BATTLE, true);
    linked_peer& cross = router.link(CELLAPP_TYPE, 41, kOtherGroup, MODULE_CELL_CROSSBATTLE, true);
    auto client = router.logged_in("r-battle");

    const std::string cross_named = cmd("Battle.enter", R"({"Battle_CompID":31,"Type":"league"})");
    const std::string cross_only = cmd("Battle.enter", R"({"Type":"league"})");
    const std::string local_named = cmd("Battle.hit", R"({"Type":"duel","Battle_CompID":"31"})");
    const std::string unknown_type = cmd("Battle.hit", R"({"Battle_CompID":31,"Type":"none"})");
    for (const std::string& c : {cross_named, cross_only, local_named, unknown_type})
        client->send_payload(game_frame("r-battle", c));
    EXPECT_EQ(receive(cross, 2), strings({forwarded("r-battle", 41, cross_named), forwarded("r-battle", 41, cross_only)}));
    EXPECT_EQ(receive(battle, 2),
              strings({forwarded("r-battle", 31, local_named), forwarded("r-battle", 31, unknown_type)}));

    // A battle cell of another group is not this router's; no id at all is no cell either: both
    // close the connection.
    const std::pair<const char*, std::string> closing[] = {
        {"r-battle-other-group", cmd("Battle.hit", R"({"Battle_CompID":32,"Type":"duel"})")},
        {"r-battle-no-id", cmd("Battle.hit", R"({"Type":"duel"})")},
    };
    for (const auto& [role, c] : closing) {
        log_capture logs;
        auto player = router.logged_in(role);
        player->send_payload(game_frame(role, c));
        EXPECT_TRUE(player->wait_closed()) << role;
        EXPECT_EQ(logs.count(std::string("转发消息失败 find component fail! ") + role + " dest:3 comp_id:"), 1u);
    }
    EXPECT_TRUE(other_group_battle.nothing_sent());
}

TEST_F(ClientRouting, AMissingCellClosesTheClientAModuleWithoutCellDropsTheFrame) {
    router_side router;
    log_capture logs;
    auto client = router.logged_in("r-drop");
    client->send_payload(game_frame("r-drop", cmd("Event.x")));
    client->send_payload(game_frame("r-drop", cmd("Chat.x")));
    client->send_payload(game_frame("r-drop", cmd("Role.after")));
    EXPECT_EQ(receive(router.cell(), 1), strings({forwarded("r-drop", kCellId, cmd("Role.after"))}));
    EXPECT_EQ(logs.count("转发消息失败 find component fail! r-drop dest:5"), 1u);
    EXPECT_EQ(logs.count("转发消息失败 find component fail! r-drop dest:4"), 1u);

    // A registered chat cell whose channel is gone: dropped too.
    const component_ptr ghost = registry_test::make_peer(CELLAPP_TYPE, 29, kGroupId, MODULE_CELL_CHAT);
    ASSERT_FALSE(components::instance().add_component(ghost));
    client->send_payload(game_frame("r-drop", cmd("Chat.y")));
    client->send_payload(game_frame("r-drop", cmd("Role.again")));
    EXPECT_EQ(receive(router.cell(), 1), strings({forwarded("r-drop", kCellId, cmd("Role.again"))}));
    EXPECT_EQ(logs.count("转发消息失败 component对应的channel没找到! r-drop dest:4"), 1u);
    components::instance().remove_component(ghost->getChannelKey());
    EXPECT_FALSE(client->wait_closed(200ms));

    // The player cell gone from the player's entry: closed with 15.
    proxy_mgr::instance().find("r-drop")->set_cell_mailbox(MODULE_CELL_PLAYER, "no-such-channel");
    client->send_payload(game_frame("r-drop", cmd("Role.x")));
    EXPECT_TRUE(client->wait_closed());
    EXPECT_EQ(logs.count("转发消息失败 player找不到! r-drop"), 1u);

    // No entry at all (the player logged in elsewhere and left): closed with 15.
    auto gone = router.logged_in("r-gone");
    proxy_mgr::instance().erase("r-gone");
    gone->send_payload(game_frame("r-gone", cmd("Role.x")));
    EXPECT_TRUE(gone->wait_closed());
    EXPECT_EQ(logs.count("转发消息失败 find proxy fail! r-gone"), 1u);
}

// A frame of a module without cell, or without channel, is dropped with its line once per frame:
// each kind of line passes a limiter of its own (600 lines per 60 s), so one player's flood of
// one kind neither floods the log nor silences the other kind.
TEST_F(ClientRouting, EachKindOfDropLineHasItsOwnLimit) {
    router_side::options o;
    o.frame_burst = 0;  // a flood, as fast as the router takes it
    o.frame_rate = 0;
    router_side router(o);
    log_capture logs;
    auto client = router.logged_in("r-flood-drop");
    std::string flood;
    for (int i = 0; i < 700; ++i) flood += player_client::wire_bytes(game_frame("r-flood-drop", cmd("Event.x")), false);
    client->send_raw(flood);
    client->send_payload(game_frame("r-flood-drop", cmd("Role.after")));
    EXPECT_EQ(receive(router.cell(), 1), strings({forwarded("r-flood-drop", kCellId, cmd("Role.after"))}));
    EXPECT_LE(logs.count("转发消息失败 find component fail! r-flood-drop dest:5"), 600u);

    const component_ptr ghost = registry_test::make_peer(CELLAPP_TYPE, 28, kGroupId, MODULE_CELL_CHAT);
    ASSERT_FALSE(components::instance().add_component(ghost));
    client->send_payload(game_frame("r-flood-drop", cmd("Chat.y")));
    client->send_payload(game_frame("r-flood-drop", cmd("Role.again")));
    EXPECT_EQ(receive(router.cell(), 1), strings({forwarded("r-flood-drop", kCellId, cmd("Role.again"))}));
    EXPECT_EQ(logs.count("转发消息失败 component对应的channel没找到! r-flood-drop dest:4"), 1u);
    components::instance().remove_component(ghost->getChannelKey());
    EXPECT_FALSE(client->closed);
}

TEST_F(ClientRouting, BadFramesClose) {
    router_side router;
    log_capture logs;
    struct bad_case {
        const char* name;
        std::string content;
        const char* line;
    };
    const bad_case cases[] = {
        {"no_dot", R"({"Cmd":"Role"})", "!!! client message cmd extract error, content: {\"Cmd\":\"Role\"}"},
        {"two_dots", R"({"Cmd":"a.b.c"})", "!!! client message cmd extract error, content: {\"Cmd\":\"a.b.c\"}"},
        {"no_cmd", R"({"cmd":"a.b"})", "!!! client message cmd extract error, content: {\"cmd\":\"a.b\"}"},
        {"not_json", "Role.login", "!!! client message cmd extract error, content: Role.login"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = router.logged_in("r-bad");
        client->send_payload(game_frame("r-bad", c.content));
        EXPECT_TRUE(client->wait_closed());
        EXPECT_EQ(logs.count(c.line), 1u);
    }
    // A frame that is not from a client to the router.
    auto client = router.logged_in("r-bad");
    client_message::client_frame frame;
    frame.type = NETWORK_MESSAGE_TYPE_GAME;
    frame.source_type = CELLAPP_TYPE;
    frame.role_id = "r-bad";
    frame.destination_type = ROUTERAPP_TYPE;
    frame.content = cmd("Role.x");
    network::io_buffer out(64);
    client_message::write_client_frame(out, frame);
    client->send_payload(text_of(out));
    EXPECT_TRUE(client->wait_closed());
    EXPECT_EQ(logs.count("!!! client message type error, from: 6 to: 5"), 1u);
    // Nothing but the logouts of the closed sessions reached the player cell.
    for (const std::string& m : router.cell().received()) EXPECT_EQ(m, logout_to_cell("r-bad"));
}

// Safe form: a frame goes under the role its connection logged in with; any other source id,
// or no login at all, is dropped and the connection kept.
TEST_F(ClientRouting, FramesOfAnotherRoleOrBeforeAnyLoginAreDropped) {
    router_side router;
    log_capture logs;
    auto victim = router.logged_in("r-victim");
    auto client = router.logged_in("r-mallory");
    client->send_payload(game_frame("r-victim", cmd("Role.pay")));
    client->send_payload(game_frame("r-mallory", cmd("Role.mine")));
    EXPECT_EQ(receive(router.cell(), 1), strings({forwarded("r-mallory", kCellId, cmd("Role.mine"))}));
    EXPECT_EQ(logs.count("[RouteDenied] game frame not from the connection's role, dropped -- role:r-mallory "
                         "source_id_bytes:8 dropped_total:"),
              1u);

    player_client anonymous(router.port());
    anonymous.send_payload(game_frame("r-victim", cmd("Role.pay")));
    EXPECT_FALSE(anonymous.wait_closed(300ms));
    EXPECT_EQ(logs.count("[RouteDenied] game frame not from the connection's role, dropped -- role: "
                         "source_id_bytes:8 dropped_total:"),
              1u);
    EXPECT_TRUE(router.cell().nothing_sent());
}

TEST_F(ClientRouting, PendingLoginsSendOnlyTheirLoginCommandWithTheTicket) {
    router_side router(pending_on());
    log_capture logs;
    player_client client(router.port());
    const std::string ticket = pending_login(client, "r-pend");
    ASSERT_FALSE(ticket.empty());
    const std::uint64_t dropped = unauthenticated_frames_dropped();

    // Before the confirmation: other commands are dropped, the connection stays.
    client.send_payload(game_frame("r-pend", cmd("Role.info")));
    client.send_payload(game_frame("r-pend", cmd("Chat.say")));
    // Two login commands without directory entry: the first chooses the player cell, the second
    // reuses it; both carry the ticket.
    const std::string login = cmd("Role.login", R"({"Token":"t"})");
    client.send_payload(game_frame("r-pend", login));
    client.send_payload(game_frame("r-pend", login));
    EXPECT_EQ(receive(router.cell(), 2),
              strings({forwarded("r-pend", kCellId, login, ticket), forwarded("r-pend", kCellId, login, ticket)}));
    EXPECT_EQ(unauthenticated_frames_dropped(), dropped + 2);
    EXPECT_EQ(logs.count("[P10DropUnauth] unauthenticated frame dropped -- cmd:Role from_component_id:r-pend "
                         "dropped_total:"),
              1u);
    EXPECT_EQ(logs.count("[P10DropUnauth] unauthenticated frame dropped -- cmd:Chat from_component_id:r-pend"), 1u);
    // A long head is quoted by its first 256 bytes and its length.
    const std::string head(300, 'H');
    client.send_payload(game_frame("r-pend", cmd(head + ".x")));
    EXPECT_TRUE(eventually([&] {
        return logs.count("[P10DropUnauth] unauthenticated frame dropped -- cmd:" + head.substr(0, 256) +
                          "...(300 bytes) from_component_id:r-pend") == 1;
    }));
    const std::string route = "[P10Route] login fallback (no proxy) -- role:r-pend ticket:" + ticket +
                              " cell:3 cell_key:" + router.cell().ch->get_channel_key();
    EXPECT_EQ(logs.count(route + " route:select reuse_total:"), 1u);
    EXPECT_EQ(logs.count(route + " route:reuse reuse_total:"), 1u);
    EXPECT_EQ(logs.count("[P10Ticket] appended ticket to router->cell frame -- role:r-pend ticket:" + ticket), 2u);
    uint32_t target = 0;
    EXPECT_TRUE(pending_registry().target_of(ticket, target));
    EXPECT_EQ(target, kCellId);

    // After the confirmation: every command goes, without ticket.
    ASSERT_TRUE(confirm(ticket, "r-pend", router.cell()));
    client.send_payload(game_frame("r-pend", cmd("Role.info")));
    client.send_payload(game_frame("r-pend", login));
    EXPECT_EQ(receive(router.cell(), 2),
              strings({forwarded("r-pend", kCellId, cmd("Role.info")), forwarded("r-pend", kCellId, login)}));
    EXPECT_FALSE(client.wait_closed(200ms));
}

TEST_F(ClientRouting, APendingLoginWithADirectoryEntryGoesToItsPlayerCellWithTheTicket) {
    router_side router(pending_on());
    linked_peer& cell9 = router.link(CELLAPP_TYPE, 9, kGroupId, MODULE_CELL_PLAYER, true);
    // The player is online through another router, on cell 9.
    std::uint8_t existed = 0;
    proxy_mgr::instance().get("r-known", 99, existed)->set_cell_mailbox(MODULE_CELL_PLAYER, cell9.ch->get_channel_key());
    player_client client(router.port());
    const std::string ticket = pending_login(client, "r-known");
    const std::string login = cmd("Role.login");
    client.send_payload(game_frame("r-known", login));
    EXPECT_EQ(receive(cell9, 1), strings({forwarded("r-known", 9, login, ticket)}));
    proxy_mgr::instance().erase("r-known");
}

TEST_F(ClientRouting, PendingLoginFallbackFailures) {
    // No player cell to choose: closed at once.
    {
        router_side::options o = pending_on();
        o.with_cell = false;
        router_side router(o);
        log_capture logs;
        player_client client(router.port());
        const std::string ticket = pending_login(client, "r-nocell");
        client.send_payload(game_frame("r-nocell", cmd("Role.login")));
        EXPECT_TRUE(client.wait_closed());
        EXPECT_EQ(logs.count("[P10Route] no_cell, fail-close -- role:r-nocell ticket:" + ticket + " no_cell_total:"),
                  1u);
    }
    // The recorded cell is gone: closed at once.
    {
        router_side router(pending_on());
        log_capture logs;
        player_client client(router.port());
        const std::string ticket = pending_login(client, "r-lostcell");
        uint32_t winner = 0;
        ASSERT_TRUE(pending_registry().set_target(ticket, 77, winner));
        const std::uint64_t reused = pending_registry().n_route_reuse();
        client.send_payload(game_frame("r-lostcell", cmd("Role.login")));
        EXPECT_TRUE(client.wait_closed());
        EXPECT_EQ(logs.count("[P10Route] deliver_fail, fail-close -- role:r-lostcell ticket:" + ticket +
                             " cell:77 deliver_fail_total:"),
                  1u);
        EXPECT_EQ(pending_registry().n_route_reuse(), reused + 1);
        EXPECT_TRUE(router.cell().nothing_sent());
    }
}

TEST_F(ClientRouting, ForwardLatencyLinesWhileObserving) {
    router_side::options o;
    o.observe = 5;
    o.frame_burst = 0;  // more than ten frames a second
    o.frame_rate = 0;
    router_side router(o);
    log_capture logs;
    auto client = router.logged_in("r-latency");
    // Twelve samples at least make a line (the process's sampler may hold some already).
    for (int i = 0; i < 12; ++i) client->send_payload(game_frame("r-latency", cmd("Role.n")));
    receive(router.cell(), 12);
    ASSERT_TRUE(eventually([&] { return logs.count("[P08_ROUTER_TX] seq:") >= 1; }));
    EXPECT_EQ(logs.count(" proc_avg_us:"), logs.count("[P08_ROUTER_TX] seq:"));

    // Not observing: no sample.
    const std::uint64_t seq = forward_latency::instance().seq();
    {
        channel_test::live_settings off;
        off.observe(0);
        for (int i = 0; i < 30; ++i) client->send_payload(game_frame("r-latency", cmd("Role.n")));
        receive(router.cell(), 30);
    }
    EXPECT_EQ(forward_latency::instance().seq(), seq);
}

// The sampler with times given: a line after more than eleven samples or a minute, dropped
// samples counted, nothing for a window without samples.
TEST(ForwardLatency, LinesBySamplesOrWindow) {
    log_capture logs;
    forward_latency sampler;
    const std::uint64_t t0 = 1'000'000'000;
    for (int i = 1; i <= 11; ++i) sampler.on_sample(t0, t0 + 10 * i);
    EXPECT_EQ(logs.count("[P08_ROUTER_TX]"), 0u);
    sampler.on_sample(t0, t0 + 6'000'001);  // over 5 s: dropped only
    EXPECT_EQ(logs.count("[P08_ROUTER_TX]"), 0u);
    sampler.on_sample(t0, t0 + 120);
    EXPECT_EQ(logs.texts(), strings({"[P08_ROUTER_TX] seq:1 samples:12 proc_avg_us:65 proc_max_us:120 dropped:1"}));

    // One sample, then one a minute after the window began.
    const std::uint64_t t1 = t0 + 120;
    sampler.on_sample(t1, t1 + 7);
    sampler.on_sample(t1 + 59'000'000, t1 + 59'000'003);
    EXPECT_EQ(logs.count("[P08_ROUTER_TX]"), 1u);
    sampler.on_sample(t1 + 60'000'000, t1 + 60'000'005);
    EXPECT_EQ(logs.texts().back(), "[P08_ROUTER_TX] seq:2 samples:3 proc_avg_us:5 proc_max_us:7 dropped:0");
    EXPECT_EQ(sampler.seq(), 2u);
}

}  // namespace
