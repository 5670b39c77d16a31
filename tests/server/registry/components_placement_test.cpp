// A router's choice of the player cell of a new login: the master's load view, the directory's
// counts, the cells placed since the view, message rates and ties, from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "registry_test_support.h"
#include "server/directory/proxy_mgr.h"
#include "support/log_capture.h"

using namespace vorn;
using registry_test::process_settings;
using strings = std::vector<std::string>;

namespace {

// "server:cell" -> "base/pending/effective/rate" of a selection line.
std::map<std::string, std::string> candidates_of(const std::string& line) {
    // Parses the text between "candidates[" and the line's last character, taken as the closing
    // bracket. Each comma-separated entry is split at its second colon, so "1:4:10/0/10/0" maps
    // "1:4" to "10/0/10/0". A line without the marker gives an empty map.
    std::map<std::string, std::string> out;
    const std::size_t open = line.find("candidates[");
    if (open == std::string::npos) return out;
    // 11 is the length of "candidates["; one more character is dropped at the end for the closing
    // bracket.
    std::string list = line.substr(open + 11, line.size() - open - 12);
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string entry = list.substr(start, end - start);
        const std::size_t second = entry.find(':', entry.find(':') + 1);
        out[entry.substr(0, second)] = entry.substr(second + 1);
        start = end + 1;
    }
    return out;
}

// This process is router 7 of server 1 with balancing on, a view time to live of 10 s, a rate
// window of 60 s and a count band of 5. Tests change these between choices, and the registry uses
// the new values on its next call.
class Placement : public ::testing::Test {
protected:
    void SetUp() override {
        settings.process(ROUTERAPP_TYPE, 7, 1);
        player_load_balance_param& b = settings.balance();
        b.enable = true;
        b.snapshot_ttl_seconds = 10;
        b.window_seconds = 60;
        b.count_band = 5;
    }
    void TearDown() override {
        // The directory and the channel manager are process-wide instances. The roles from
        // player_on and all registered channels are therefore cleared after each test so that
        // tests stay independent.
        for (const std::string& role : players) proxy_mgr::instance().erase(role);
        channel_mgr::instance().stop();
    }

    // A player cell whose channel is registered in the given state (none: no channel).
    component_ptr cell(std::uint32_t id, std::uint32_t server_id = 1, int state = channel::ConnectOk) {
        // The same value, 9000 + id, is passed to the component and, with an address, to its
        // channel.
        const component_ptr c = registry_test::make_peer(CELLAPP_TYPE, id, server_id, MODULE_CELL_PLAYER,
                                                         static_cast<std::uint16_t>(9000 + id));
        // A negative state registers no channel, giving a cell the registry knows but cannot
        // reach. The channel goes into the global channel manager, not into the registry.
        if (state >= 0) {
            auto ch = std::make_shared<channel>(server_id, CELLAPP_TYPE, std::to_string(id), "10.0.0.1",
                                                static_cast<std::uint16_t>(9000 + id), true);
            ch->set_state(static_cast<channel::State>(state));
            channel_mgr::instance().register_channel(ch);
        }
        EXPECT_FALSE(registry.add_component(c));
        return c;
    }
    // A player of this router placed on the cell (a directory entry naming it).
    void player_on(const std::string& role, const component_ptr& c) {
        std::uint8_t exists = 0;
        // Fetches or creates the directory entry of the role for router 7 and sets its player-cell
        // mailbox to the cell's channel key. The role is kept so TearDown can erase it.
        proxy_mgr::instance().get(role, 7, exists)->set_cell_mailbox(MODULE_CELL_PLAYER, c->getChannelKey());
        players.push_back(role);
    }
    // A load view message from the master, read position on its count.
    void view(const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>>& rows) {
        network::io_buffer buffer(0);
        // The row count comes first, then three 32-bit values per row in the order the tests give
        // them: server id, cell id, player count.
        buffer.append<std::uint32_t>(static_cast<std::uint32_t>(rows.size()));
        for (const auto& r : rows) {
            buffer.append<std::uint32_t>(std::get<0>(r));
            buffer.append<std::uint32_t>(std::get<1>(r));
            buffer.append<std::uint32_t>(std::get<2>(r));
        }
        raw_view(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.length()));
    }
    void raw_view(const std::string& body) {
        message_packet packet(body.size(), reinterpret_cast<const std::uint8_t*>(body.data()));
        // Hands the raw body to the registry, so tests can also send bodies that view() could not
        // produce.
        registry.update_player_load_snapshot(packet);
    }
    // One choice and its line.
    component_ptr select(const std::string& user, std::string* line = nullptr) {
        // Captures only this choice's logs. The last selection line is returned, or an empty
        // string if none was logged.
        vorn_test::log_capture logs;
        const component_ptr chosen = registry.select_player_component(user);
        const auto lines = logs.matching("select_player_component ");
        if (line) *line = lines.empty() ? std::string() : lines.back().text;
        return chosen;
    }

    process_settings settings;
    components registry;
    strings players;
};

}  // namespace

TEST_F(Placement, MalformedViewsAreDroppedWhole) {
    const component_ptr a = cell(4);
    const component_ptr b = cell(5);
    // A valid view is installed first. Each malformed body must log exactly one warning and leave
    // this view in force.
    view({{1, 4, 10}, {1, 5, 14}});
    struct bad_view {
        std::string body;
        const char* warning;
    };
    const std::string one_row = std::string("\x00\x00\x00\x01", 4) + std::string(12, '\x01');
    const std::string two_rows_dup = std::string("\x00\x00\x00\x02", 4) +
                                     std::string("\x00\x00\x00\x01\x00\x00\x00\x04\x00\x00\x00\x01", 12) +
                                     std::string("\x00\x00\x00\x01\x00\x00\x00\x04\x00\x00\x00\x02", 12);
    // The bodies are: too short for the count, empty, one byte longer than its single row needs, a
    // count of 2 with one row, a count of 0 followed by a row, and two rows with the same key. In
    // every case, remaining equals the whole body length (3, 0, 17, 16, 16).
    const bad_view cases[] = {
        {std::string("\x00\x00\x00", 3), "update_player_load_snapshot 丢弃格式错误快照 remaining:3"},
        {std::string(), "update_player_load_snapshot 丢弃格式错误快照 remaining:0"},
        {one_row + "x", "update_player_load_snapshot 丢弃格式不符快照 entry_count:1 remaining:17"},
        {std::string("\x00\x00\x00\x02", 4) + std::string(12, '\x01'),
         "update_player_load_snapshot 丢弃格式不符快照 entry_count:2 remaining:16"},
        {std::string("\x00\x00\x00\x00", 4) + std::string(12, '\x01'),
         "update_player_load_snapshot 丢弃格式不符快照 entry_count:0 remaining:16"},
        {two_rows_dup, "update_player_load_snapshot 丢弃重复键快照 server_id:1 component_id:4"},
    };
    for (const bad_view& c : cases) {
        SCOPED_TRACE(c.warning);
        vorn_test::log_capture logs;
        raw_view(c.body);
        EXPECT_EQ(logs.count_leveled(std::string("warning|") + c.warning), 1u);
        EXPECT_EQ(logs.texts().size(), 1u);
    }
    // The view before them is still in force.
    std::string line;
    select("u", &line);
    const auto cands = candidates_of(line);
    // Cell 4 still shows count 10 from the first view. An entry reads base/pending/effective/rate.
    EXPECT_EQ(cands.at("1:4"), "10/0/10/0");
    EXPECT_EQ(cands.at("1:5").substr(0, 3), "14/");
}

TEST_F(Placement, AnEmptyViewIsAcceptedAndOnlyARouterReadsViews) {
    cell(4);
    cell(5);
    std::string line;
    // Never accepted a view, nobody placed: the round-robin fall-back.
    select("u", &line);
    // With no view ever accepted and no player in the directory, the round-robin fall-back is
    // used.
    EXPECT_NE(line.find("ring fallback"), std::string::npos) << line;

    // A view in another process kind is ignored.
    settings.process(CELLAPP_TYPE, 3, 1, MODULE_CELL_GAME);
    view({});
    settings.process(ROUTERAPP_TYPE, 7, 1);
    select("u", &line);
    EXPECT_NE(line.find("ring fallback"), std::string::npos) << line;

    // An empty view (4 bytes): fresh, every base 0.
    view({});
    select("u", &line);
    EXPECT_EQ(line.rfind("select_player_component select user_id:u server_id:1 component_id:", 0), 0u) << line;
    const auto cands = candidates_of(line);
    ASSERT_EQ(cands.size(), 2u);
    for (const auto& c : cands) EXPECT_EQ(c.second.substr(0, 2), "0/");
}

TEST_F(Placement, ExpiredViewWithoutPlayersFallsBackToTheRing) {
    const component_ptr a = cell(4);
    const component_ptr b = cell(5);
    const component_ptr c = cell(6);
    // A time to live of 0 makes the view stale after the short sleep that follows.
    settings.balance().snapshot_ttl_seconds = 0;
    view({{1, 4, 1}});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // older than a time to live of 0
    std::set<std::string> chosen;
    // Three choices over three cells give three different cells, each with the same reason in its
    // line.
    for (int i = 0; i < 3; ++i) {
        std::string line;
        const component_ptr got = select("user-1", &line);
        ASSERT_TRUE(got);
        chosen.insert(got->getChannelKey());
        EXPECT_EQ(line, "select_player_component ring fallback user_id:user-1 "
                        "reason:snapshot_expired_or_missing_and_local_total_zero selected:" + got->getChannelKey());
    }
    EXPECT_EQ(chosen.size(), 3u);

    // The fall-back placed nobody: with a player in the directory the local counts are used
    // and every pending count is still 0.
    player_on("p1", a);
    std::string line;
    select("u", &line);
    const auto cands = candidates_of(line);
    // Base 1 comes from the single directory player. Pending is 0 everywhere because fall-back
    // choices are not counted as placements.
    EXPECT_EQ(cands.at("1:4"), "1/0/1/0");
    EXPECT_EQ(cands.at("1:5"), "0/0/0/0");
    EXPECT_EQ(cands.at("1:6"), "0/0/0/0");
}

TEST_F(Placement, FreshViewOfZerosYieldsToLocalCounts) {
    const component_ptr a = cell(4);
    cell(5);
    cell(6);
    // Three players in the directory on a and a fresh view of zeros: the local counts replace the
    // zeros, so a has base 3 and is not chosen.
    for (const char* role : {"p1", "p2", "p3"}) player_on(role, a);
    view({{1, 4, 0}, {1, 5, 0}, {1, 6, 0}});
    std::string line;
    const component_ptr chosen = select("u", &line);
    const auto cands = candidates_of(line);
    EXPECT_EQ(cands.at("1:4"), "3/0/3/0");
    EXPECT_EQ(cands.at("1:5").substr(0, 6), "0/0/0/");
    EXPECT_NE(chosen, a);

    // A fresh view with players is used as it stands, whatever the directory says.
    view({{1, 4, 1}, {1, 5, 9}, {1, 6, 9}});
    select("u", &line);
    // Base 1 comes from the view even though the directory still lists three players on a.
    EXPECT_EQ(candidates_of(line).at("1:4"), "1/0/1/0");
}

TEST_F(Placement, CountBandThenMessageRateThenTies) {
    const component_ptr a = cell(4);
    const component_ptr b = cell(5);
    const component_ptr c = cell(6);
    view({{1, 4, 10}, {1, 5, 14}, {1, 6, 30}});
    // Five messages give cell 4 a rate of 5. Trace: with bases 10, 14 and 30, b is within 10 + 5
    // and has rate 0, so it wins twice (effective 15, then 16). Then 16 > 15 leaves only a in the
    // band.
    for (int i = 0; i < 5; ++i) registry.record_player_message(1, 4);

    // 10 and 14 are within the band of 5 and compete on rate; 30 is out.
    EXPECT_EQ(select("u"), b);  // 14 -> 15
    EXPECT_EQ(select("u"), b);  // 15 -> 16
    std::string line;
    EXPECT_EQ(select("u", &line), a);  // 16 > 10 + 5
    auto cands = candidates_of(line);
    // Effective is base plus pending, and the rate is the five recorded messages. a's pending is
    // still 0 because the line is logged before its own placement is counted.
    EXPECT_EQ(cands.at("1:4"), "10/0/10/5");
    EXPECT_EQ(cands.at("1:5"), "14/2/16/0");
    EXPECT_EQ(cands.at("1:6"), "30/0/30/0");
    EXPECT_EQ(line.rfind("select_player_component select user_id:u server_id:1 component_id:4 candidates[", 0), 0u);
    EXPECT_EQ(select("u"), b);  // min 11, 16 within the band again, lower rate

    // count_band 0 keeps only the cells at the minimum.
    settings.balance().count_band = 0;
    view({{1, 4, 10}, {1, 5, 11}, {1, 6, 10}});
    // Band 0 with a and c tied at 10: the lower rate picks c, which then moves to 11, leaving a
    // alone at the minimum.
    EXPECT_EQ(select("u"), c);  // 4 has the higher rate
    EXPECT_EQ(select("u"), a);  // 6 is at 11 now, like 5
}

TEST_F(Placement, EqualRatesAreSettledByTheUserHash) {
    settings.balance().count_band = 0;
    // Band 0 with equal counts and no messages ties all three cells. The expected winner is the
    // cell with the lowest player_tie_key, computed with the same function, so the test does not
    // fix which cell wins for a given user.
    const component_ptr cells[] = {cell(4), cell(5), cell(3, 2)};
    for (const std::string user : {"alice", "bob", "carol", "dave"}) {
        SCOPED_TRACE(user);
        // The view is resent for each user so that the previous user's placement does not break
        // the tie.
        view({{1, 4, 2}, {1, 5, 2}, {2, 3, 2}});
        component_ptr expected;
        for (const component_ptr& c : cells) {
            if (!expected || components::player_tie_key(user, c->getServerID(), c->getComponentID()) <
                                 components::player_tie_key(user, expected->getServerID(), expected->getComponentID()))
                expected = c;
        }
        EXPECT_EQ(select(user), expected);
    }
    // An empty user id: the lowest server << 32 | cell.
    view({{1, 4, 2}, {1, 5, 2}, {2, 3, 2}});
    // With an empty user, cell 1:4 has key (1 << 32) | 4, which is below the keys of 1:5 and of
    // 2:3, whose key is (2 << 32) | 3.
    EXPECT_EQ(select(""), cells[0]);
    EXPECT_EQ(components::player_tie_key("", 2, 3), (std::uint64_t{2} << 32) | 3);
}

TEST_F(Placement, OnlyConnectedCellsArePlaced) {
    // Only cell 4 is connected: 5 is closed, 6 is connecting and 7 has no channel.
    const component_ptr up = cell(4);
    cell(5, 1, channel::Closed);
    cell(6, 1, channel::Connecting);
    cell(7, 1, -1);
    // Every path: the round-robin of a disabled balance, the fall-back, and the load choice (the
    // others have the lowest counts).
    settings.balance().enable = false;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(select("u"), up);
    settings.balance().enable = true;
    // With balancing enabled and no view yet, this is the fall-back path, and it too returns only
    // the connected cell.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(select("u"), up);
    view({{1, 4, 50}, {1, 5, 0}, {1, 6, 0}, {1, 7, 0}});
    std::string line;
    EXPECT_EQ(select("u", &line), up);
    // Although the other cells report 0 players against 50, the connected cell is the only
    // candidate.
    EXPECT_EQ(candidates_of(line).size(), 1u);

    components none;
    // An empty registry returns null. A player cell with no registered channel also yields null,
    // and that null result logs nothing.
    EXPECT_FALSE(none.select_player_component("u"));
    const component_ptr down = registry_test::make_peer(CELLAPP_TYPE, 9, 1, MODULE_CELL_PLAYER, 1);
    none.add_component(down);
    vorn_test::log_capture logs;
    EXPECT_FALSE(none.select_player_component("u"));
    EXPECT_TRUE(logs.texts().empty());
}

TEST_F(Placement, DisabledBalanceIsAPlainRoundRobin) {
    cell(4);
    cell(5);
    // The game-module cell is not a candidate: the third choice equals the first, which a rotation
    // over three cells would not give.
    registry.add_component(registry_test::make_peer(CELLAPP_TYPE, 8, 1, MODULE_CELL_GAME, 8));
    settings.balance().enable = false;
    vorn_test::log_capture logs;
    const component_ptr first = registry.select_player_component("u");
    const component_ptr second = registry.select_player_component("u");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(registry.select_player_component("u"), first);
    EXPECT_TRUE(logs.texts().empty());
}

TEST_F(Placement, RatesCountWithinTheWindowOnly) {
    const component_ptr a = cell(4);
    cell(5);
    view({{1, 4, 0}, {1, 5, 0}});
    for (int i = 0; i < 3; ++i) registry.record_player_message(1, 4);
    std::string line;
    select("u", &line);
    // The three recorded messages appear as rate 3. Only the last field is read in the checks that
    // follow.
    EXPECT_EQ(candidates_of(line).at("1:4"), "0/0/0/3");

    // A window of 0 s leaves no message inside it.
    settings.balance().window_seconds = 0;
    select("u", &line);
    EXPECT_EQ(candidates_of(line).at("1:4").substr(candidates_of(line).at("1:4").rfind('/')), "/0");

    // A disabled balance counts nothing.
    settings.balance().window_seconds = 60;
    // A message recorded while balancing is disabled is not counted after it is re-enabled.
    settings.balance().enable = false;
    registry.record_player_message(1, 4);
    settings.balance().enable = true;
    select("u", &line);
    EXPECT_EQ(candidates_of(line).at("1:4").substr(candidates_of(line).at("1:4").rfind('/')), "/0");

    // Removing the cell drops its window; registered again it starts at 0.
    for (int i = 0; i < 3; ++i) registry.record_player_message(1, 4);
    // Removing and re-adding the same component discards its three recorded messages.
    registry.remove_component(a->getChannelKey());
    EXPECT_FALSE(registry.add_component(a));
    select("u", &line);
    EXPECT_EQ(candidates_of(line).at("1:4").substr(candidates_of(line).at("1:4").rfind('/')), "/0");
}

TEST_F(Placement, ConcurrentChoicesStayBalanced) {
    // Four cells at count 3 with band 0, and eight threads each choosing 50 times while two
    // threads record messages. Every choice lifts a cell at the minimum by one, so the 400
    // placements must end at exactly 100 per cell, which requires concurrent choices to see each
    // other's placements.
    settings.balance().count_band = 0;
    constexpr int kCells = 4;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 50;
    std::map<std::string, int> index;
    for (std::uint32_t id = 1; id <= kCells; ++id) index[cell(id)->getChannelKey()] = 0;
    view({{1, 1, 3}, {1, 2, 3}, {1, 3, 3}, {1, 4, 3}});

    std::atomic<bool> done{false};
    std::vector<std::thread> recorders;
    for (int r = 0; r < 2; ++r) {
        recorders.emplace_back([&, r] {
            // Each recorder cycles through cells 1 to 4, offset by its index, until the choosers
            // have finished.
            for (std::uint32_t i = 0; !done.load(); ++i) registry.record_player_message(1, 1 + (i + r) % kCells);
        });
    }
    std::vector<std::vector<std::string>> picked(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const component_ptr c = registry.select_player_component("user-" + std::to_string(t * 1000 + i));
                // A null choice is stored as "null", which would add a fifth key and fail the size
                // check.
                picked[t].push_back(c ? c->getChannelKey() : "null");
            }
        });
    }
    for (auto& th : threads) th.join();
    // The recorders are stopped only after every chooser has joined, so messages are recorded
    // during all the choices.
    done = true;
    for (auto& th : recorders) th.join();
    // Band 0: every choice takes a cell at the minimum, so the placements spread exactly.
    for (const auto& keys : picked)
        for (const std::string& k : keys) ++index[k];
    ASSERT_EQ(index.size(), static_cast<std::size_t>(kCells));
    for (const auto& item : index) EXPECT_EQ(item.second, kThreads * kPerThread / kCells) << item.first;
}

TEST_F(Placement, ConcurrentRecordingLosesNoMessage) {
    cell(4);
    view({{1, 4, 0}});
    std::vector<std::thread> threads;
    // Four threads each record 500 messages for cell 4. The rate must read exactly 2000 within the
    // 60 s window, so no concurrent increment may be lost.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) registry.record_player_message(1, 4);
        });
    }
    for (auto& th : threads) th.join();
    std::string line;
    select("u", &line);
    EXPECT_EQ(candidates_of(line).at("1:4"), "0/0/0/2000");
}

TEST_F(Placement, ChoicesAmidChangesReturnOnlyConnectedPlayerCells) {
    std::vector<component_ptr> steady;
    for (std::uint32_t id = 1; id <= 3; ++id) steady.push_back(cell(id));
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    // Extra player cells come and go, views arrive and directory entries change while four threads
    // choose. Every choice must be one of the steady cells 1 to 3.
    threads.emplace_back([&] {  // cells come and go
        for (std::uint32_t i = 0; !done.load(); ++i) {
            // The extras use ids 100 to 104 and have no channel, so choosing one is counted as bad
            // by the id check.
            const component_ptr extra = registry_test::make_peer(CELLAPP_TYPE, 100 + i % 5, 1, MODULE_CELL_PLAYER, 1);
            registry.add_component(extra);
            registry.remove_component(extra->getChannelKey());
        }
    });
    threads.emplace_back([&] {  // views arrive
        for (std::uint32_t i = 0; !done.load(); ++i) view({{1, 1, i % 7}, {1, 2, i % 5}, {1, 3, i % 3}});
    });
    threads.emplace_back([&] {  // the directory changes
        for (int i = 0; !done.load(); ++i) {
            std::uint8_t exists = 0;
            const std::string role = "moving-" + std::to_string(i % 50);
            proxy_mgr::instance().get(role, 7, exists)->set_cell_mailbox(MODULE_CELL_PLAYER,
                                                                          steady[i % 3]->getChannelKey());
            // Every third role is erased right after it is set, so directory entries keep
            // appearing and vanishing.
            if (i % 3 == 0) proxy_mgr::instance().erase(role);
        }
    });
    // All fifty moving roles are listed for TearDown, since any of them may still be in the
    // directory at the end.
    for (int i = 0; i < 50; ++i) players.push_back("moving-" + std::to_string(i));
    std::vector<std::thread> choosers;
    for (int t = 0; t < 4; ++t) {
        choosers.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                const component_ptr c = registry.select_player_component("u" + std::to_string(i));
                if (!c || c->getComponentID() > 3) ++bad;  // the extras have no channel
            }
        });
    }
    for (auto& th : choosers) th.join();
    done = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}
