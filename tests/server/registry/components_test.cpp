// The registry's table: registration under the clash rules, removal, look-ups and the
// round-robin picks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "registry_test_support.h"
#include "support/log_capture.h"

using namespace vorn;
using registry_test::make_peer;
using registry_test::process_settings;
using strings = std::vector<std::string>;

namespace {

// Tests the registry's table of peers: add_component's clash rules and refusals, the log lines of
// additions and removals, look-ups by channel key or by server, id and module, and round-robin
// picks that share one cursor. add_component returns true when it refuses a peer, and each
// accepted addition reshuffles the list the picks walk, while a removal keeps the remaining order.
// `clash_case` gives one pair of peers, added first and second to an empty registry, and whether
// the second should be refused. Concurrency tests check that the registry's lock serialises picks
// and keeps additions and removals intact. The last test checks that a component's copies carry
// every field.
struct clash_case {
    const char* name;
    COMPONENT_TYPE first_type;
    std::uint32_t first_id;
    std::uint32_t first_server;
    COMPONENT_MODULE first_module;
    COMPONENT_TYPE second_type;
    std::uint32_t second_id;
    std::uint32_t second_server;
    COMPONENT_MODULE second_module;
    bool refused;
};

}  // namespace

// The table shows the rules: the same type, id and server clash, and so do game with chat or
// player, and cross_chat with cross_time. Two chat cells of one server clash even with different
// ids. In these cases, different server ids or a router paired with a cell never clash.
TEST(AddComponent, ClashMatrix) {
    process_settings settings;
    settings.process(MASTERAPP_TYPE, 0, 0);
    const clash_case cases[] = {
        {"two player cells, other ids", CELLAPP_TYPE, 3, 1, MODULE_CELL_PLAYER, CELLAPP_TYPE, 4, 1, MODULE_CELL_PLAYER,
         false},
        {"two player cells, same id", CELLAPP_TYPE, 3, 1, MODULE_CELL_PLAYER, CELLAPP_TYPE, 3, 1, MODULE_CELL_PLAYER,
         true},
        {"two battle cells, other ids", CELLAPP_TYPE, 3, 1, MODULE_CELL_BATTLE, CELLAPP_TYPE, 4, 1, MODULE_CELL_BATTLE,
         false},
        {"two battle cells, same id", CELLAPP_TYPE, 3, 1, MODULE_CELL_BATTLE, CELLAPP_TYPE, 3, 1, MODULE_CELL_BATTLE,
         true},
        {"two cross_battle cells, other ids", CELLAPP_TYPE, 3, 1, MODULE_CELL_CROSSBATTLE, CELLAPP_TYPE, 4, 1,
         MODULE_CELL_CROSSBATTLE, false},
        {"two cross_battle cells, same id", CELLAPP_TYPE, 3, 1, MODULE_CELL_CROSSBATTLE, CELLAPP_TYPE, 3, 1,
         MODULE_CELL_CROSSBATTLE, true},
        {"two chat cells, other ids", CELLAPP_TYPE, 3, 1, MODULE_CELL_CHAT, CELLAPP_TYPE, 4, 1, MODULE_CELL_CHAT, true},
        {"game then chat, same id", CELLAPP_TYPE, 3, 1, MODULE_CELL_GAME, CELLAPP_TYPE, 3, 1, MODULE_CELL_CHAT, true},
        {"chat then cross_chat, same id", CELLAPP_TYPE, 3, 1, MODULE_CELL_CHAT, CELLAPP_TYPE, 3, 1,
         MODULE_CELL_CROSSCHAT, false},
        {"player then cross_battle, same id", CELLAPP_TYPE, 3, 1, MODULE_CELL_PLAYER, CELLAPP_TYPE, 3, 1,
         MODULE_CELL_CROSSBATTLE, false},
        {"cross_chat then cross_time, same id", CELLAPP_TYPE, 3, 1, MODULE_CELL_CROSSCHAT, CELLAPP_TYPE, 3, 1,
         MODULE_CELL_CROSSTIME, true},
        {"player then game, same id", CELLAPP_TYPE, 3, 1, MODULE_CELL_PLAYER, CELLAPP_TYPE, 3, 1, MODULE_CELL_GAME,
         true},
        {"game then player, same id", CELLAPP_TYPE, 3, 1, MODULE_CELL_GAME, CELLAPP_TYPE, 3, 1, MODULE_CELL_PLAYER,
         true},
        {"game then player, other ids", CELLAPP_TYPE, 3, 1, MODULE_CELL_GAME, CELLAPP_TYPE, 4, 1, MODULE_CELL_PLAYER,
         false},
        {"chat cells of two servers", CELLAPP_TYPE, 3, 1, MODULE_CELL_CHAT, CELLAPP_TYPE, 3, 2, MODULE_CELL_CHAT,
         false},
        {"router and cell, same id", ROUTERAPP_TYPE, 3, 1, MODULE_NULL, CELLAPP_TYPE, 3, 1, MODULE_CELL_GAME, false},
        {"cell and router, same id", CELLAPP_TYPE, 3, 1, MODULE_CELL_GAME, ROUTERAPP_TYPE, 3, 1, MODULE_NULL, false},
        {"two routers, same id", ROUTERAPP_TYPE, 3, 1, MODULE_NULL, ROUTERAPP_TYPE, 3, 1, MODULE_NULL, true},
        {"two routers, other ids", ROUTERAPP_TYPE, 3, 1, MODULE_NULL, ROUTERAPP_TYPE, 4, 1, MODULE_NULL, false},
        {"two routers of two servers", ROUTERAPP_TYPE, 3, 1, MODULE_NULL, ROUTERAPP_TYPE, 3, 2, MODULE_NULL, false},
        {"two gateways, same id", GATEWAYAPP_TYPE, 3, 1, MODULE_NULL, GATEWAYAPP_TYPE, 3, 1, MODULE_NULL, true},
    };
    for (const clash_case& c : cases) {
        SCOPED_TRACE(c.name);
        components registry;
        // Each case gets a fresh registry, and the first peer is always accepted (false).
        EXPECT_FALSE(registry.add_component(make_peer(c.first_type, c.first_id, c.first_server, c.first_module, 1)));
        EXPECT_EQ(registry.add_component(make_peer(c.second_type, c.second_id, c.second_server, c.second_module, 2)),
                  c.refused);
        // A refusal leaves the table unchanged, so refusal and size must agree.
        EXPECT_EQ(registry.size(), c.refused ? 1u : 2u);
    }
}

// A console and a null pointer are both refused (true), leave the table empty and write no line.
TEST(AddComponent, ConsolesAndEmptyPointersAreNeverAdded) {
    components registry;
    vorn_test::log_capture logs;
    EXPECT_TRUE(registry.add_component(make_peer(CONSOLE_TYPE, 1, 1)));
    EXPECT_TRUE(registry.add_component(component_ptr()));
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_TRUE(logs.texts().empty());
}

// The second cell differs only in port, yet clashes on type, id, server and module. It is refused,
// and only the accepted addition is logged.
TEST(AddComponent, AnAdditionIsDescribedAndRefusalsAreSilent) {
    components registry;
    vorn_test::log_capture logs;
    const component_ptr cell = make_peer(CELLAPP_TYPE, 3, 1, MODULE_CELL_PLAYER, 9101);
    EXPECT_FALSE(registry.add_component(cell));
    EXPECT_TRUE(registry.add_component(make_peer(CELLAPP_TYPE, 3, 1, MODULE_CELL_PLAYER, 9102)));
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, normal);
    EXPECT_EQ(records[0].text,
              "components: add_component! (name:cellapp key:cellapp-1-3-10.0.0.1:9101 server_id:1 component_id:3 "
              "component_module:player)");
}

// Ten cells are added one at a time. The listed order must differ from insertion order but hold
// the same keys.
TEST(AddComponent, EachAdditionReshufflesTheList) {
    components registry;
    strings added;
    for (std::uint32_t id = 1; id <= 10; ++id) {
        const component_ptr cell = make_peer(CELLAPP_TYPE, id, 1, MODULE_CELL_PLAYER, static_cast<std::uint16_t>(id));
        added.push_back(cell->getChannelKey());
        registry.add_component(cell);
    }
    strings listed = registry.get_target_cell_channel_keys(1, MODULE_NULL);
    // Only 1 of 10! = 3,628,800 orders matches the insertion order, so a reshuffle that happens to
    // keep it would make this check fail.
    EXPECT_NE(listed, added);  // one order in 10! keeps the insertion order
    std::sort(listed.begin(), listed.end());
    std::sort(added.begin(), added.end());
    EXPECT_EQ(listed, added);
}

// Which fields a line shows depends on the type: master and console show the key only, a gateway
// adds the id, a router adds the server id, and a cell adds its module name.
TEST(LogComponentInfo, OneLinePerDescribedType) {
    struct info_case {
        COMPONENT_TYPE type;
        COMPONENT_MODULE module;
        const char* line;  // nullptr: no line
    };
    const info_case cases[] = {
        {MASTERAPP_TYPE, MODULE_NULL, "head (name:masterapp key:K)"},
        {CONSOLE_TYPE, MODULE_NULL, "head (name:console key:K)"},
        {GATEWAYAPP_TYPE, MODULE_NULL, "head (name:gatewayapp key:K component_id:7)"},
        {ROUTERAPP_TYPE, MODULE_NULL, "head (name:routerapp key:K server_id:2 component_id:7)"},
        {CELLAPP_TYPE, MODULE_CELL_CROSSLEAGUE,
         "head (name:cellapp key:K server_id:2 component_id:7 component_module:cross_league)"},
        {CELLAPP_TYPE, MODULE_CELL_CROSSGVG,
         "head (name:cellapp key:K server_id:2 component_id:7 component_module:null)"},
        {CELLAPP_TYPE, static_cast<COMPONENT_MODULE>(40),
         "head (name:cellapp key:K server_id:2 component_id:7 component_module:null)"},
        {CLIENT_TYPE, MODULE_NULL, nullptr},
        {UNKNOWN_COMPONENT_TYPE, MODULE_NULL, nullptr},
    };
    for (const info_case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        // Built directly rather than by make_peer, so the key is the literal "K" and the server id
        // and module are set by hand.
        auto comp = std::make_shared<component>(c.type, 7);
        comp->setServerID(2);
        comp->setModlue(c.module);
        comp->setChannelKey("K");
        vorn_test::log_capture logs;
        components::log_component_info("head ", comp);
        EXPECT_EQ(logs.texts(), c.line ? strings{c.line} : strings{});
    }
    vorn_test::log_capture logs;
    components::log_component_info("head ", component_ptr());
    EXPECT_TRUE(logs.texts().empty());
}

// An unknown key, an empty key and an empty registry all change nothing and write no line.
TEST(RemoveComponent, UnknownKeysChangeNothingAndWriteNothing) {
    components registry;
    registry.add_component(make_peer(ROUTERAPP_TYPE, 7, 1));
    vorn_test::log_capture logs;
    registry.remove_component("routerapp-1-8-10.0.0.1:9000");
    registry.remove_component("");
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_TRUE(logs.texts().empty());
    components empty;
    empty.remove_component("routerapp-1-7-10.0.0.1:9000");
    EXPECT_TRUE(logs.texts().empty());
}

TEST(RemoveComponent, ErasesThePeerKeepingTheOrderOfTheOthers) {
    process_settings settings;
    settings.process(CELLAPP_TYPE, 2, 1, MODULE_CELL_GAME);
    components registry;
    for (std::uint32_t id = 1; id <= 5; ++id)
        registry.add_component(make_peer(CELLAPP_TYPE, id, 1, MODULE_CELL_PLAYER, static_cast<std::uint16_t>(id)));
    // The order after the last addition's reshuffle is the baseline. Erasing index 2 from it must
    // give the registry's new order exactly.
    strings before = registry.get_target_cell_channel_keys(1, MODULE_NULL);
    const std::string gone = before[2];

    vorn_test::log_capture logs;
    registry.remove_component(gone);
    before.erase(before.begin() + 2);
    EXPECT_EQ(registry.get_target_cell_channel_keys(1, MODULE_NULL), before);
    // The key lookup no longer finds the removed cell.
    EXPECT_FALSE(registry.find_cell_component(gone));

    // The removal's own lines; another thread of the test program may log meanwhile, and a
    // loaded machine may make the removal slow enough for its "slow" warning too.
    std::vector<std::string> texts;
    for (const auto& record : logs.matching(gone))
        if (record.text.rfind("[MasterClean] slow ", 0) != 0) texts.push_back(record.text);
    ASSERT_EQ(texts.size(), 2u) << ::testing::PrintToString(logs.texts());
    EXPECT_EQ(texts[0], "components: remove_component! key_" + gone);
    EXPECT_EQ(texts[1].rfind("[MasterClean] key=" + gone + " type=6 us=", 0), 0u) << texts[1];
    // apps=5 is the size before the removal, and users=0 because no player was registered.
    EXPECT_NE(texts[1].find(" apps=5 users=0 total_ms="), std::string::npos) << texts[1];

    // The last one: apps=1.
    components single;
    // A single router gives apps=1, and the registry is empty afterwards.
    const component_ptr router = make_peer(ROUTERAPP_TYPE, 7, 1);
    single.add_component(router);
    logs.clear();
    single.remove_component(router->getChannelKey());
    EXPECT_EQ(registry_test::clean_lines(logs, " type=5 "), 1u);
    EXPECT_EQ(registry_test::clean_lines(logs, " apps=1 users=0 "), 1u);
    EXPECT_EQ(single.size(), 0u);
}

TEST(Lookups, FindTheFirstMatchingCell) {
    components registry;
    const component_ptr player = make_peer(CELLAPP_TYPE, 3, 1, MODULE_CELL_PLAYER, 1);
    const component_ptr router = make_peer(ROUTERAPP_TYPE, 3, 1, MODULE_NULL, 2);
    const component_ptr other_server = make_peer(CELLAPP_TYPE, 3, 2, MODULE_CELL_PLAYER, 3);
    for (const auto& c : {player, router, other_server}) registry.add_component(c);

    // The key lookup finds the cell on server 1 and its namesake on server 2, because their keys
    // differ.
    EXPECT_EQ(registry.find_cell_component(player->getChannelKey()), player);
    EXPECT_EQ(registry.find_cell_component(other_server->getChannelKey()), other_server);
    // A router registered with the same id is not returned, even by its own key.
    EXPECT_FALSE(registry.find_cell_component(router->getChannelKey()));  // not a cell
    EXPECT_FALSE(registry.find_cell_component("cellapp-1-9-10.0.0.1:1"));

    // The lookup by server, id and module needs all three to match: a game module or id 4 finds
    // nothing.
    EXPECT_EQ(registry.find_cell_component(1, 3, MODULE_CELL_PLAYER), player);
    EXPECT_EQ(registry.find_cell_component(2, 3, MODULE_CELL_PLAYER), other_server);
    EXPECT_FALSE(registry.find_cell_component(1, 3, MODULE_CELL_GAME));
    EXPECT_FALSE(registry.find_cell_component(1, 4, MODULE_CELL_PLAYER));

    // A channel key set after registration is found.
    router->setChannelKey("routerapp-1-3-moved:1");
    player->setChannelKey("cellapp-1-3-moved:1");
    EXPECT_EQ(registry.find_cell_component("cellapp-1-3-moved:1"), player);
}

TEST(Lookups, TargetCellKeysByServerAndModule) {
    components registry;
    const component_ptr game = make_peer(CELLAPP_TYPE, 1, 1, MODULE_CELL_GAME, 1);
    const component_ptr player = make_peer(CELLAPP_TYPE, 2, 1, MODULE_CELL_PLAYER, 2);
    const component_ptr player2 = make_peer(CELLAPP_TYPE, 3, 1, MODULE_CELL_PLAYER, 3);
    const component_ptr elsewhere = make_peer(CELLAPP_TYPE, 4, 2, MODULE_CELL_PLAYER, 4);
    for (const auto& c : {game, player, player2, elsewhere, make_peer(ROUTERAPP_TYPE, 5, 1)}) registry.add_component(c);

    // MODULE_NULL lists every cell of the server, whatever its module. Routers are never listed,
    // and a server with no cells gives an empty list.
    strings all = registry.get_target_cell_channel_keys(1, MODULE_NULL);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, strings({game->getChannelKey(), player->getChannelKey(), player2->getChannelKey()}));
    strings players = registry.get_target_cell_channel_keys(1, MODULE_CELL_PLAYER);
    std::sort(players.begin(), players.end());
    EXPECT_EQ(players, strings({player->getChannelKey(), player2->getChannelKey()}));
    EXPECT_TRUE(registry.get_target_cell_channel_keys(1, MODULE_CELL_CHAT).empty());
    EXPECT_TRUE(registry.get_target_cell_channel_keys(3, MODULE_NULL).empty());
}

TEST(Picks, WalkTheRingAndResumeAfterTheLastMatch) {
    components registry;
    for (std::uint32_t id = 1; id <= 3; ++id)
        registry.add_component(make_peer(CELLAPP_TYPE, id, 1, MODULE_CELL_PLAYER, static_cast<std::uint16_t>(id)));
    // The listing gives the order the cursor walks.
    const strings order = registry.get_target_cell_channel_keys(1, MODULE_NULL);
    ASSERT_EQ(order.size(), 3u);

    EXPECT_EQ(registry.get_conn_cell_module_component(MODULE_CELL_PLAYER)->getChannelKey(), order[0]);
    // Two picks take order[0] and order[1], leaving the cursor at index 2.
    EXPECT_EQ(registry.get_conn_cell_module_component(MODULE_CELL_PLAYER)->getChannelKey(), order[1]);
    // A walk that finds nothing goes round once and moves the cursor one place: next is order[0].
    EXPECT_FALSE(registry.get_conn_cell_module_component(MODULE_CELL_CHAT));
    // The failed walk moved the cursor from index 2 one place, wrapping to index 0, so picking
    // resumes there.
    EXPECT_EQ(registry.get_conn_cell_module_component(MODULE_CELL_PLAYER)->getChannelKey(), order[0]);
    EXPECT_EQ(registry.get_conn_cell_module_component(MODULE_CELL_PLAYER)->getChannelKey(), order[1]);
    EXPECT_EQ(registry.get_conn_cell_module_component(MODULE_CELL_PLAYER)->getChannelKey(), order[2]);
    EXPECT_EQ(registry.get_conn_cell_module_component(MODULE_CELL_PLAYER)->getChannelKey(), order[0]);
    // Any server id.
    registry.add_component(make_peer(CELLAPP_TYPE, 9, 5, MODULE_CELL_CHAT, 9));
    // The chat pick returns the cell of server 5, so these picks do not filter by server id.
    EXPECT_EQ(registry.get_conn_cell_module_component(MODULE_CELL_CHAT)->getServerID(), 5u);
}

TEST(Picks, RoutersOfOneServerInTurn) {
    components registry;
    registry.add_component(make_peer(ROUTERAPP_TYPE, 1, 1, MODULE_NULL, 1));
    registry.add_component(make_peer(ROUTERAPP_TYPE, 2, 1, MODULE_NULL, 2));
    registry.add_component(make_peer(ROUTERAPP_TYPE, 3, 2, MODULE_NULL, 3));
    registry.add_component(make_peer(CELLAPP_TYPE, 4, 1, MODULE_CELL_PLAYER, 4));
    std::vector<std::uint32_t> ids;
    // Server 1 has routers 1 and 2, and the cell is skipped. Six picks alternate with period 2,
    // whatever router comes first.
    for (int i = 0; i < 6; ++i) ids.push_back(registry.get_conn_router_component(1)->getComponentID());
    for (std::size_t i = 2; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 2]);
    EXPECT_NE(ids[0], ids[1]);
    // Server 2's only router is always returned, and a server with no router gives a null pointer.
    EXPECT_EQ(registry.get_conn_router_component(2)->getComponentID(), 3u);
    EXPECT_FALSE(registry.get_conn_router_component(3));
}

TEST(Picks, ConcurrentPicksAreSerialised) {
    components registry;
    constexpr std::uint32_t kRouters = 5;
    constexpr int kThreads = 8;
    // 8 threads × 500 picks = 4000 picks over 5 routers. That is 800 per router if each pick moves
    // the cursor exactly one place, whatever the starting router.
    constexpr int kPicks = 500;
    for (std::uint32_t id = 1; id <= kRouters; ++id)
        registry.add_component(make_peer(ROUTERAPP_TYPE, id, 1, MODULE_NULL, static_cast<std::uint16_t>(id)));
    std::vector<std::map<std::uint32_t, int>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPicks; ++i) ++seen[t][registry.get_conn_router_component(1)->getComponentID()];
        });
    }
    for (auto& th : threads) th.join();
    // Every pick moved the cursor by exactly one place: each router was returned equally often.
    std::map<std::uint32_t, int> total;
    for (const auto& s : seen)
        for (const auto& item : s) total[item.first] += item.second;
    ASSERT_EQ(total.size(), kRouters);
    for (const auto& item : total) EXPECT_EQ(item.second, kThreads * kPicks / static_cast<int>(kRouters));
}

TEST(Registry, ConcurrentAdditionsRemovalsAndPicksLoseNothing) {
    components registry;
    constexpr int kWriters = 4;
    constexpr int kPerWriter = 200;
    // Readers check that a player pick never returns another module and run look-ups while writers
    // change the table.
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const component_ptr c = registry.get_conn_cell_module_component(MODULE_CELL_PLAYER);
                if (c && c->getModule() != MODULE_CELL_PLAYER) ++bad;
                registry.find_cell_component(1, 1, MODULE_CELL_PLAYER);
                // Readers that never pause would starve the writers of the reader-preferring lock.
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    }
    std::vector<std::thread> writers;
    std::atomic<int> refused{0};
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; ++i) {
                // Ids w*200+i+1 give writer 0 ids 1–200 up to writer 3 ids 601–800, so no two
                // additions clash and none may be refused.
                const std::uint32_t id = static_cast<std::uint32_t>(w * kPerWriter + i + 1);
                const component_ptr c = make_peer(CELLAPP_TYPE, id, 1, MODULE_CELL_PLAYER, 1);
                if (registry.add_component(c)) ++refused;
                // Even i are removed, which leaves 100 per writer and 400 in all.
                if (i % 2 == 0) registry.remove_component(c->getChannelKey());
            }
        });
    }
    for (auto& th : writers) th.join();
    done = true;
    for (auto& th : readers) th.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(registry.size(), static_cast<std::size_t>(kWriters * kPerWriter / 2));
    const strings keys = registry.get_target_cell_channel_keys(1, MODULE_CELL_PLAYER);
    // No key appears twice in the surviving list.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
}

TEST(Component, CopiesCarryEveryField) {
    // A new component has module null, server id 0, an empty key and address, and port 0.
    component a(CELLAPP_TYPE, 9);
    EXPECT_EQ(a.getModule(), MODULE_NULL);
    EXPECT_EQ(a.getServerID(), 0u);
    EXPECT_EQ(a.getChannelKey(), "");
    EXPECT_EQ(a.getRemoteAddr(), "");
    EXPECT_EQ(a.getRemotePort(), 0u);
    a.setModlue(MODULE_CELL_CHAT);
    a.setServerID(4);
    a.setRemoteInfo("10.1.1.1", 9100);
    a.setChannelKey("k");
    const component b(a);
    component c(ROUTERAPP_TYPE, 1);
    // Assigned onto a router with another id, so the checks also show that assignment replaces
    // type and id.
    c = a;
    for (const component* x : {static_cast<const component*>(&b), static_cast<const component*>(&c)}) {
        EXPECT_EQ(x->getComponentType(), CELLAPP_TYPE);
        EXPECT_EQ(x->getComponentID(), 9u);
        EXPECT_EQ(x->getModule(), MODULE_CELL_CHAT);
        EXPECT_EQ(x->getServerID(), 4u);
        EXPECT_EQ(x->getRemoteAddr(), "10.1.1.1");
        EXPECT_EQ(x->getRemotePort(), 9100u);
        EXPECT_EQ(x->getChannelKey(), "k");
    }
}
