// The master's registrations, online counts and broadcasts (102, 104, 105), and a router's
// login notices, as the peers receive them over real loopback links.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "registry_test_support.h"
#include "server/inner/inner_component_message.h"
#include "server/inner/inner_message.h"
#include "support/log_capture.h"

using namespace vorn;
using registry_test::bytes;
using registry_test::linked_peer;
using registry_test::load_view_lines;
using registry_test::make_peer;
using registry_test::peer_links;
using registry_test::process_settings;
using strings = std::vector<std::string>;

namespace {

// The entries of a received 102 message (header checked), sorted.
using entry_t = std::tuple<std::uint32_t, int, std::uint32_t, std::string, std::uint16_t>;
// Drives a master-process `components` registry whose routers are linked peers on loopback, then
// checks the bytes each peer receives and the log lines written. The `Master` fixture sets the
// process type to master before each test. `router()` registers a linked router and keeps it in a
// deque. `counts()` reads the load view's lines and then empties every router's received queue, so
// a later `received()` or `nothing_sent()` check sees only messages sent after it.
// `add_component_entries` checks a received add-component message's fixed header, parses its
// entries and sorts them, so tests can compare them whatever order the registry walked its list
// in. The last test runs as a router process and checks its notices to the master link.
std::vector<entry_t> add_component_entries(const std::string& payload) {
    // The header is compared as a prefix with EXPECT rather than ASSERT, so a wrong header is
    // reported but the entries are still parsed.
    const std::string header = bytes("\x01\x01\x00\x00\x01" "0" "\x00\x66" "\x06");
    EXPECT_EQ(payload.substr(0, header.size()), header);
    // The reader covers only the bytes after the header, so the entry count is the first value
    // read.
    network::io_buffer in(payload.size() - header.size(),
                          reinterpret_cast<const std::uint8_t*>(payload.data() + header.size()));
    const std::uint16_t count = in.read<std::uint16_t>();
    std::vector<entry_t> out;
    for (std::uint16_t i = 0; i < count; ++i) {
        // The tuple keeps the entry's field order (server id, module, component id, address,
        // port), so sorting orders entries by server id first.
        const auto e = inner_message::read_add_component_entry(in, CELLAPP_TYPE);
        out.emplace_back(e.server_id, e.module, e.component_id, e.address, e.port);
    }
    // Every byte must be consumed: a count that is too small, or trailing bytes after the last
    // entry, fails here.
    EXPECT_EQ(in.length(), 0u);
    std::sort(out.begin(), out.end());
    return out;
}

class Master : public ::testing::Test {
protected:
    // Tests that switch the process type, as the one for other processes does, switch back to
    // master before they read counts.
    void SetUp() override { settings.process(MASTERAPP_TYPE, 0, 0); }

    linked_peer& router(std::uint32_t id, std::uint32_t server_id) {
        routers.push_back(links.link(ROUTERAPP_TYPE, id, server_id));
        // add_component returns true when it refuses a peer, so false here means the router was
        // accepted.
        EXPECT_FALSE(registry.add_component(routers.back().comp));
        return routers.back();
    }

    // The online counts, as the load view's lines give them; the views the routers got are read.
    strings counts() {
        // The lines are taken before the queues are emptied, so the view that this call sends is
        // read and discarded rather than left for the test's next check.
        const strings lines = load_view_lines(registry);
        for (linked_peer& r : routers) r.received();
        return lines;
    }

    process_settings settings;
    peer_links links;
    components registry;
    // A deque keeps existing elements at their addresses on push_back, which the references
    // returned by `router()` rely on while more routers are added.
    std::deque<linked_peer> routers;
};

}  // namespace

// Routers 7 and 8 share server 1 and router 9 is on server 2. A register notice must reach only
// the other routers of the player's server, never the router the player came through.
TEST_F(Master, RegisterStatisticsGoToTheOtherRoutersOfTheServer) {
    linked_peer& r7 = router(7, 1);
    linked_peer& r8 = router(8, 1);
    linked_peer& r9 = router(9, 2);
    vorn_test::log_capture logs;
    // Arguments are user, server id, router id and cell component id; the count line below groups
    // by server id and cell.
    registry.record_player_register("u1", 1, 7, 4);
    registry.broadcast_client_register_msg(1, "u1", 7, 0, 4);
    const std::string expected = bytes("\x01\x01\x00\x00\x01" "0" "\x00\x68" "\x00\x08" "register" "\x00\x02" "u1"
                                       "\x00\x00\x00\x07" "\x00\x00\x00\x04");
    EXPECT_EQ(r8.received(), strings{expected});
    EXPECT_TRUE(r7.nothing_sent());
    EXPECT_TRUE(r9.nothing_sent());
    // targets counts the routers sent to in this call, and total counts register broadcasts so
    // far, which becomes 2 after the second call.
    EXPECT_EQ(logs.count_leveled("normal|[MASTER_BC] kind:register user_id:u1 server_id:1 from_router:7 "
                                 "old_router_id:0 targets:1 total:1"),
              1u);
    EXPECT_EQ(counts(), strings{"server_id:1 component_id:4 count:1"});

    // The same player logs in through router 8 on the same cell: only the router changes; the old
    // router hears of it.
    registry.record_player_register("u1", 1, 8, 4);
    // The old router id 7 makes router 7 a target, while router 8, now the player's router, is
    // skipped. So exactly one router is still reached.
    registry.broadcast_client_register_msg(1, "u1", 8, 7, 4);
    EXPECT_EQ(r7.received(), strings{bytes("\x01\x01\x00\x00\x01" "0" "\x00\x68" "\x00\x08" "register" "\x00\x02" "u1"
                                           "\x00\x00\x00\x08" "\x00\x00\x00\x04")});
    EXPECT_TRUE(r8.nothing_sent());
    EXPECT_EQ(logs.count("[MASTER_BC] kind:register user_id:u1 server_id:1 from_router:8 old_router_id:7 "
                         "targets:1 total:2"),
              1u);
    // Same user, same cell: the count stays 1 because a user is counted only at its latest
    // registration.
    EXPECT_EQ(counts(), strings{"server_id:1 component_id:4 count:1"});

    // ... and then on another cell: the count moves.
    registry.record_player_register("u2", 1, 7, 4);
    // u2 is counted on cell 4, and u1 moves from cell 4 to cell 5, leaving one user on each.
    registry.record_player_register("u1", 1, 8, 5);
    EXPECT_EQ(counts(),
              strings({"server_id:1 component_id:4 count:1", "server_id:1 component_id:5 count:1"}));
    registry.record_player_register("u2", 1, 7, 5);
    // Cell 4 now holds nobody and its line disappears: cells with a zero count are not listed.
    EXPECT_EQ(counts(), strings{"server_id:1 component_id:5 count:2"});
}

// u1 is registered through router 8 on server 1. A logout counts only when both its server id and
// its router id match that registration.
TEST_F(Master, LogoutStatisticsAndStaleLogouts) {
    linked_peer& r7 = router(7, 1);
    linked_peer& r8 = router(8, 1);
    registry.record_player_register("u1", 1, 8, 4);
    vorn_test::log_capture logs;

    // A logout from router 7 for a player registered on router 8: ignored with a warning.
    registry.record_player_logout("u1", 1, 7);
    EXPECT_EQ(logs.count_leveled("warning|record_player_logout 忽略过期登出 user_id:u1 logout:1:7 current:1:8"), 1u);
    EXPECT_EQ(counts(), strings{"server_id:1 component_id:4 count:1"});
    // Here the server id differs (2 against 1), which is just as stale.
    registry.record_player_logout("u1", 2, 8);
    EXPECT_EQ(logs.count("logout:2:8 current:1:8"), 1u);

    registry.record_player_logout("u1", 1, 8);
    // The logout notice goes to the server's other routers, here router 7, and not to router 8
    // that reported it.
    registry.broadcast_client_logout_msg(1, "u1", 8);
    EXPECT_EQ(r7.received(), strings{bytes("\x01\x01\x00\x00\x01" "0" "\x00\x68" "\x00\x06" "logout" "\x00\x02" "u1"
                                           "\x00\x00\x00\x08")});
    EXPECT_TRUE(r8.nothing_sent());
    EXPECT_EQ(logs.count_leveled("normal|[MASTER_BC] kind:logout user_id:u1 server_id:1 router_id:8 targets:1 total:1"),
              1u);
    // With u1 gone, cell 4 has no users and the view has no lines at all.
    EXPECT_TRUE(counts().empty());

    // An unknown user's logout is silent.
    logs.clear();
    // A user with no registration gives neither a warning nor any other line, unlike a stale
    // logout.
    registry.record_player_logout("nobody", 1, 8);
    EXPECT_TRUE(logs.texts().empty());
}

// Routers on different servers (1 and 2) both receive the load view, so it is sent to every router
// whatever its server.
TEST_F(Master, LoadViewGoesToEveryRouter) {
    linked_peer& r7 = router(7, 1);
    linked_peer& r9 = router(9, 2);
    // No players: an empty view.
    registry.broadcast_player_load_view();
    // Even with no players a view is sent, and both routers get the same empty one.
    const std::string empty = bytes("\x01\x01\x00\x00\x01" "0" "\x00\x69" "\x00\x00\x00\x00");
    EXPECT_EQ(r7.received(), strings{empty});
    EXPECT_EQ(r9.received(), strings{empty});

    registry.record_player_register("a", 1, 7, 4);
    registry.record_player_register("b", 1, 7, 4);
    registry.record_player_register("c", 2, 9, 6);
    vorn_test::log_capture logs;
    // a and b share server 1 cell 4 and c is on server 2 cell 6, giving two entries with counts 2
    // and 1. The same view goes to both routers, and one log line is written per entry.
    registry.broadcast_player_load_view();
    const std::string view = bytes("\x01\x01\x00\x00\x01" "0" "\x00\x69" "\x00\x00\x00\x02"
                                   "\x00\x00\x00\x01" "\x00\x00\x00\x04" "\x00\x00\x00\x02"
                                   "\x00\x00\x00\x02" "\x00\x00\x00\x06" "\x00\x00\x00\x01");
    EXPECT_EQ(r7.received(), strings{view});
    EXPECT_EQ(r9.received(), strings{view});
    EXPECT_EQ(logs.count_leveled("normal|master player_load_view server_id:1 component_id:4 count:2"), 1u);
    EXPECT_EQ(logs.count_leveled("normal|master player_load_view server_id:2 component_id:6 count:1"), 1u);
}

// Players a, b and c came through router 8 on server 1, d and e through router 7, and f through
// router 8 of server 2. Removing a component must drop exactly the registrations tied to it.
TEST_F(Master, RemovingARouterOrAPlayerCellDropsItsPlayers) {
    registry.add_component(make_peer(ROUTERAPP_TYPE, 7, 1, MODULE_NULL, 1));
    const component_ptr r8 = make_peer(ROUTERAPP_TYPE, 8, 1, MODULE_NULL, 2);
    registry.add_component(r8);
    const component_ptr cell4 = make_peer(CELLAPP_TYPE, 4, 1, MODULE_CELL_PLAYER, 3);
    registry.add_component(cell4);
    registry.record_player_register("a", 1, 8, 4);
    registry.record_player_register("b", 1, 8, 4);
    registry.record_player_register("c", 1, 8, 5);
    registry.record_player_register("d", 1, 7, 4);
    registry.record_player_register("e", 1, 7, 6);
    registry.record_player_register("f", 2, 8, 4);  // another server's router 8

    vorn_test::log_capture logs;
    // Removing router 8 of server 1 drops a, b and c (users=3) but not f, whose router has the
    // same id on another server. apps=3 is the registry's size before the removal.
    registry.remove_component(r8->getChannelKey());
    EXPECT_EQ(registry_test::clean_lines(logs, " type=5 "), 1u);
    EXPECT_EQ(registry_test::clean_lines(logs, " apps=3 users=3 "), 1u);
    // What remains: d on cell 4, e on cell 6, and f on server 2's cell 4.
    EXPECT_EQ(counts(),
              strings({"server_id:1 component_id:4 count:1", "server_id:1 component_id:6 count:1",
                       "server_id:2 component_id:4 count:1"}));
    // The dropped registrations are gone: their logouts are silent.
    logs.clear();
    // a's registration was dropped, so its logout through another router is not even treated as
    // stale.
    registry.record_player_logout("a", 1, 7);
    EXPECT_TRUE(logs.texts().empty());

    // Removing the server 1 player cell 4 drops only d. f is kept because its cell 4 belongs to
    // server 2, and e because it is on cell 6. Two components were left before this removal.
    registry.remove_component(cell4->getChannelKey());
    EXPECT_EQ(registry_test::clean_lines(logs, " apps=2 users=1 "), 1u);  // "d"
    EXPECT_EQ(counts(),
              strings({"server_id:1 component_id:6 count:1", "server_id:2 component_id:4 count:1"}));
}

// game1 and player2 are ordinary cells of servers 1 and 2. cross90 and cross91 are cross cells
// whose server ids name cross groups. Router 7 is on server 1.
TEST_F(Master, NewRouterGetsTheCellsItKeeps) {
    const component_ptr game1 = make_peer(CELLAPP_TYPE, 3, 1, MODULE_CELL_GAME, 9101);
    const component_ptr player2 = make_peer(CELLAPP_TYPE, 4, 2, MODULE_CELL_PLAYER, 9102);
    const component_ptr cross90 = make_peer(CELLAPP_TYPE, 5, 90, MODULE_CELL_CROSSBATTLE, 9103);
    const component_ptr cross91 = make_peer(CELLAPP_TYPE, 6, 91, MODULE_CELL_CROSSCHAT, 9104);

    // No cell registered: nothing is sent.
    linked_peer& r7 = router(7, 1);
    // With no cells at all, no message is sent, not even one with zero entries.
    registry.broadcast_add_component_msg(r7.comp);
    EXPECT_TRUE(r7.nothing_sent());

    // One cell: the whole message byte for byte.
    registry.add_component(game1);
    registry.broadcast_add_component_msg(r7.comp);
    EXPECT_EQ(r7.received(),
              strings{bytes("\x01\x01\x00\x00\x01" "0" "\x00\x66" "\x06" "\x00\x01"
                            "\x00\x00\x00\x01" "\x01" "\x00\x00\x00\x03" "\x00\x08" "10.0.0.1" "\x23\x8d")});

    // Non-cross cells of every server; cross cells only of the router's cross group.
    for (const auto& c : {player2, cross90, cross91}) registry.add_component(c);
    // Server 1 has no cross group yet, so neither cross cell is listed. The player cell of server
    // 2 is, so ordinary cells are not filtered by server.
    registry.broadcast_add_component_msg(r7.comp);
    auto got = r7.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(add_component_entries(got[0]),
              (std::vector<entry_t>{{1, MODULE_CELL_GAME, 3, "10.0.0.1", 9101},
                                    {2, MODULE_CELL_PLAYER, 4, "10.0.0.1", 9102}}));

    // The first call puts server 1 in cross group 90; the second, for 91, leaves that unchanged.
    registry.init_cross_server_info(1, 90);
    registry.init_cross_server_info(1, 91);  // the first record stays
    registry.broadcast_add_component_msg(r7.comp);
    got = r7.received();
    ASSERT_EQ(got.size(), 1u);
    // The battle cell of group 90 now joins the list. The chat cell of group 91 stays out because
    // server 1 is not in that group.
    EXPECT_EQ(add_component_entries(got[0]),
              (std::vector<entry_t>{{1, MODULE_CELL_GAME, 3, "10.0.0.1", 9101},
                                    {2, MODULE_CELL_PLAYER, 4, "10.0.0.1", 9102},
                                    {90, MODULE_CELL_CROSSBATTLE, 5, "10.0.0.1", 9103}}));
}

// Routers 1 and 4 are on server 1, router 2 on server 2 and router 3 on server 3. Servers 1 and 2
// are in cross group 90 and server 3 in group 91.
TEST_F(Master, NewCellIsAnnouncedToTheRoutersThatKeepIt) {
    linked_peer& r1 = router(1, 1);
    linked_peer& r2 = router(2, 2);
    linked_peer& r3 = router(3, 3);
    linked_peer& r4 = router(4, 1);
    registry.init_cross_server_info(1, 90);
    registry.init_cross_server_info(2, 90);
    registry.init_cross_server_info(3, 91);

    const component_ptr cross = make_peer(CELLAPP_TYPE, 5, 90, MODULE_CELL_CROSSBATTLE, 9103);
    registry.add_component(cross);
    vorn_test::log_capture logs;
    // A cross cell whose server id is 90 is announced to every router whose server is in group 90:
    // routers 1, 2 and 4. Each router gets one log line with its channel key.
    registry.broadcast_add_component_msg(cross);
    const std::string expected = bytes("\x01\x01\x00\x00\x01" "0" "\x00\x66" "\x06" "\x00\x01"
                                       "\x00\x00\x00\x5a" "\x0b" "\x00\x00\x00\x05" "\x00\x08" "10.0.0.1" "\x23\x8f");
    for (linked_peer* p : {&r1, &r2, &r4}) {
        EXPECT_EQ(p->received(), strings{expected});
        EXPECT_EQ(logs.count_leveled("normal|components::broadcast_add_component_msg -- router key_" +
                                     p->comp->getChannelKey()),
                  1u);
    }
    EXPECT_TRUE(r3.nothing_sent());

    // A non-cross cell: the routers of its server id.
    const component_ptr game = make_peer(CELLAPP_TYPE, 6, 1, MODULE_CELL_GAME, 9104);
    registry.add_component(game);
    // An ordinary cell of server 1 goes only to server 1's routers (1 and 4), whatever their cross
    // groups.
    registry.broadcast_add_component_msg(game);
    EXPECT_EQ(r1.received().size(), 1u);
    EXPECT_EQ(r4.received().size(), 1u);
    EXPECT_TRUE(r2.nothing_sent());
    EXPECT_TRUE(r3.nothing_sent());

    // Other peer types announce nothing.
    logs.clear();
    // A gateway and a null pointer both return without sending anything or writing a log line.
    registry.broadcast_add_component_msg(make_peer(GATEWAYAPP_TYPE, 1, 1));
    registry.broadcast_add_component_msg(component_ptr());
    EXPECT_TRUE(logs.texts().empty());
}

TEST_F(Master, BroadcastMissesAreCountedAndSampled) {
    // The router is registered but has no channel, so every broadcast to it is a miss.
    registry.add_component(make_peer(ROUTERAPP_TYPE, 7, 1));  // no channel
    vorn_test::log_capture logs;
    for (int i = 0; i < 200; ++i) registry.broadcast_player_load_view();
    // The fail counter counts every miss, while the warnings below are sampled from it.
    EXPECT_EQ(registry.broadcast_fail_total(), 200u);
    const auto misses = logs.matching("[BCAST_MISS]");
    // Of 200 misses, only the 1st, 100th and 200th are logged: the first miss and then every
    // hundredth total.
    ASSERT_EQ(misses.size(), 3u);
    for (const auto& r : misses) EXPECT_EQ(r.level, warning);
    EXPECT_EQ(misses[0].text, "[BCAST_MISS] broadcast=player_load_view channel_key=routerapp-1-7-10.0.0.1:9000 "
                              "component_id=7 total=1");
    EXPECT_NE(misses[1].text.find(" total=100"), std::string::npos);
    EXPECT_NE(misses[2].text.find(" total=200"), std::string::npos);

    // A fresh registry starts its own miss count, so the sampling follows the total, not the
    // broadcast name.
    components other;
    for (int i = 0; i < 99; ++i) other.note_broadcast_channel_miss("x", "k", 0);
    logs.clear();
    other.note_broadcast_channel_miss("client_logout_msg", "k", 0);
    // The 100th miss is logged whatever its broadcast name, and component id 0 is printed as n/a.
    // The line for the first miss was cleared.
    EXPECT_EQ(logs.texts(),
              strings{"[BCAST_MISS] broadcast=client_logout_msg channel_key=k component_id=n/a total=100"});
}

TEST_F(Master, LoginStatisticsLinesPassAGatePerKind) {
    vorn_test::log_capture logs;
    // Of 61 register lines in one burst, only 60 pass. The logout line passes because each kind
    // has its own gate.
    for (int i = 0; i < 61; ++i) registry.broadcast_client_register_msg(1, "u", 7, 0, 4);
    registry.broadcast_client_logout_msg(1, "u", 7);
    EXPECT_EQ(logs.count("[MASTER_BC] kind:register"), 60u);
    EXPECT_EQ(logs.count("[MASTER_BC] kind:logout"), 1u);

    master_log_gate gate;
    std::uint64_t total = 0;
    // All 60 calls share the time 1000, so they fill one window.
    for (int i = 0; i < 60; ++i) EXPECT_TRUE(master_log_gate_allow(gate, total, 1000));
    // At 1059 the window opened at 1000 is still open and full, so the call is refused. total
    // still counts it, giving 61.
    EXPECT_FALSE(master_log_gate_allow(gate, total, 1059));
    EXPECT_EQ(total, 61u);
    // 1060 is 60 after the window's start, so a new window opens and the call passes, bringing
    // total to 62.
    EXPECT_TRUE(master_log_gate_allow(gate, total, 1060));  // a new window
    EXPECT_EQ(total, 62u);
    // A time earlier than the window's start also opens a new window instead of being refused.
    EXPECT_TRUE(master_log_gate_allow(gate, total, 900));  // the clock went back: a new window
}

TEST_F(Master, OtherProcessesKeepNoRegistrationsAndBroadcastNothing) {
    // Router 7 is registered while the process is still the master. The process then becomes
    // router 8 of server 1.
    linked_peer& r7 = router(7, 1);
    settings.process(ROUTERAPP_TYPE, 8, 1);
    vorn_test::log_capture logs;
    registry.record_player_register("u1", 1, 7, 4);
    registry.record_player_logout("u1", 1, 9);
    registry.broadcast_client_register_msg(1, "u1", 8, 0, 4);
    registry.broadcast_client_logout_msg(1, "u1", 8);
    registry.broadcast_player_load_view();
    registry.broadcast_add_component_msg(r7.comp);
    // As a router, the registry sends nothing to router 7 and writes no line for any of these
    // calls.
    EXPECT_TRUE(r7.nothing_sent());
    EXPECT_TRUE(logs.texts().empty());
    settings.process(MASTERAPP_TYPE, 0, 0);
    // Back as master, the counts are empty: the registration made while a router was not stored.
    EXPECT_TRUE(counts().empty());
}

// Runs as router 7 of server 1, with the configured master address and port pointing at the linked
// master peer.
TEST(LoginNotices, GoToTheMasterLink) {
    process_settings settings;
    settings.process(ROUTERAPP_TYPE, 7, 1);
    peer_links links;
    linked_peer master = links.link(MASTERAPP_TYPE, 0, 0);
    settings.master("127.0.0.1", master.comp->getRemotePort());
    components registry;

    // No master component yet: nothing, no line.
    vorn_test::log_capture logs;
    // Before `init_master_info`, the registry has no master component, so both notices are dropped
    // without a log line.
    registry.notice_master_client_register("u1", 4);
    registry.notice_master_client_logout("u1");
    EXPECT_TRUE(logs.texts().empty());
    EXPECT_TRUE(master.nothing_sent());

    EXPECT_EQ(registry.master_channel_key(), "");
    // After init, the registry's master channel is the linked peer's channel.
    registry.init_master_info();
    EXPECT_EQ(registry.master_channel_key(), master.ch->get_channel_key());
    registry.notice_master_client_register("u1", 4);
    registry.notice_master_client_logout("u1");
    // Compared byte for byte, in the order sent: the register notice first, then the logout
    // notice.
    EXPECT_EQ(master.received(),
              strings({bytes("\x03\x03\x00\x02" "u1" "\x06\x00\x01" "4" "\x00\x05"),
                       bytes("\x03\x03\x00\x02" "u1" "\x05\x00\x01" "7" "\x00\x06")}));
    EXPECT_EQ(logs.count_leveled("normal|components notice_master_client_register!"), 1u);
    EXPECT_EQ(logs.count_leveled("normal|components notice_master_client_logout!"), 1u);

    // The master itself has no master component.
    settings.process(MASTERAPP_TYPE, 0, 0);
    components in_master;
    in_master.init_master_info();
    EXPECT_EQ(in_master.master_channel_key(), "");
    logs.clear();
    in_master.notice_master_client_register("u1", 4);
    EXPECT_TRUE(logs.texts().empty());
    EXPECT_TRUE(master.nothing_sent());
}
