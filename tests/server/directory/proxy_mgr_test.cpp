// The player directory: entries, mailboxes, the guarded removals, the broadcast to client
// channels over real links, and concurrent use from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/channel/channel_mgr.h"
#include "server/directory/proxy_mgr.h"
#include "server/registry/registry_test_support.h"

using namespace vorn;
using registry_test::linked_peer;
using registry_test::peer_links;
using strings = std::vector<std::string>;

TEST(ProxyMgr, GetCreatesOnceAndReportsWhoHoldsTheEntry) {
    proxy_mgr directory;
    std::uint8_t exists = 9;
    const proxy_ptr created = directory.get("r1", 7, exists);
    EXPECT_EQ(exists, proxy_mgr::kCreated);
    EXPECT_EQ(created->get_user_index(), "r1");
    EXPECT_EQ(created->get_router_com_id(), 7u);
    EXPECT_EQ(created->get_client_channel_key(), "");
    EXPECT_EQ(created->get_cell_mailbox_channel_key(MODULE_CELL_PLAYER), "");

    created->set_client_channel_key("client-1-r1-1.2.3.4:5");
    EXPECT_EQ(directory.get("r1", 7, exists), created);
    EXPECT_EQ(exists, proxy_mgr::kExistsSameRouter);
    EXPECT_EQ(directory.get("r1", 8, exists), created);
    EXPECT_EQ(exists, proxy_mgr::kExistsOtherRouter);
    EXPECT_EQ(created->get_router_com_id(), 7u);
    EXPECT_EQ(created->get_client_channel_key(), "client-1-r1-1.2.3.4:5");

    EXPECT_EQ(directory.find("r1"), created);
    EXPECT_FALSE(directory.find("r2"));
    directory.erase("r2");
    directory.erase("r1");
    EXPECT_FALSE(directory.find("r1"));
    EXPECT_EQ(created->get_user_index(), "r1");  // holders keep using it
    EXPECT_EQ(directory.get("r1", 8, exists)->get_router_com_id(), 8u);
    EXPECT_EQ(exists, proxy_mgr::kCreated);
}

TEST(ProxyMgr, EraseIfOwnedLeavesOtherRoutersEntries) {
    proxy_mgr directory;
    bool discarded = true;
    EXPECT_FALSE(directory.erase_if_owned("r1", 7, discarded));
    EXPECT_FALSE(discarded);

    std::uint8_t exists = 0;
    directory.get("r1", 8, exists);
    EXPECT_TRUE(directory.erase_if_owned("r1", 7, discarded));
    EXPECT_TRUE(discarded);
    EXPECT_TRUE(directory.find("r1"));

    EXPECT_TRUE(directory.erase_if_owned("r1", 8, discarded));
    EXPECT_FALSE(discarded);
    EXPECT_FALSE(directory.find("r1"));
}

TEST(ProxyMgr, EraseIfSessionRemovesOnlyTheNamedSession) {
    proxy_mgr directory;
    EXPECT_FALSE(directory.erase_if_session("r1", 7, "client-old"));
    std::uint8_t exists = 0;
    const proxy_ptr entry = directory.get("r1", 7, exists);
    entry->set_client_channel_key("client-new");
    EXPECT_FALSE(directory.erase_if_session("r1", 7, "client-old"));  // a newer login holds it
    EXPECT_FALSE(directory.erase_if_session("r1", 8, "client-new"));  // another router's entry
    EXPECT_TRUE(directory.find("r1"));
    EXPECT_EQ(directory.erase_if_session("r1", 7, "client-new"), entry);
    EXPECT_FALSE(directory.find("r1"));
}

TEST(Proxy, Mailboxes) {
    channel_test::live_settings settings;
    proxy entry("r1", 7);
    EXPECT_FALSE(entry.get_cell_mailbox(MODULE_CELL_PLAYER));
    entry.add_cell_mailbox(MODULE_CELL_PLAYER, "cellapp-1-4-10.0.0.1:9104");
    entry.add_cell_mailbox(MODULE_CELL_PLAYER, "cellapp-1-5-10.0.0.1:9105");
    EXPECT_EQ(entry.get_cell_mailbox_channel_key(MODULE_CELL_PLAYER), "cellapp-1-4-10.0.0.1:9104");
    entry.set_cell_mailbox(MODULE_CELL_PLAYER, "cellapp-1-5-10.0.0.1:9105");
    EXPECT_EQ(entry.get_cell_mailbox_channel_key(MODULE_CELL_PLAYER), "cellapp-1-5-10.0.0.1:9105");
    entry.set_cell_mailbox(MODULE_CELL_CHAT, "cellapp-1-5-10.0.0.1:9105");
    EXPECT_EQ(entry.get_cell_mailbox_channel_key(MODULE_CELL_CHAT), "cellapp-1-5-10.0.0.1:9105");
    EXPECT_EQ(entry.get_cell_mailbox_channel_key(MODULE_CELL_GAME), "");

    // The mailbox names a cell whose channel is not registered: null, until it is.
    EXPECT_FALSE(entry.get_cell_mailbox(MODULE_CELL_PLAYER));
    auto ch = std::make_shared<channel>(1, CELLAPP_TYPE, "5", "10.0.0.1", 9105, true);
    channel_mgr::instance().register_channel(ch);
    EXPECT_EQ(entry.get_cell_mailbox(MODULE_CELL_PLAYER), ch);
    channel_mgr::instance().remove_channel(ch->get_channel_key());
    EXPECT_FALSE(entry.get_cell_mailbox(MODULE_CELL_PLAYER));
}

TEST(ProxyMgr, CollectsMailboxKeysOncePerPlayer) {
    proxy_mgr directory;
    strings keys{"stale"};
    directory.collect_cell_mailbox_keys(MODULE_CELL_PLAYER, keys);
    EXPECT_TRUE(keys.empty());
    std::uint8_t exists = 0;
    directory.get("a", 7, exists)->set_cell_mailbox(MODULE_CELL_PLAYER, "cell-4");
    directory.get("b", 7, exists)->set_cell_mailbox(MODULE_CELL_PLAYER, "cell-4");
    directory.get("c", 8, exists)->set_cell_mailbox(MODULE_CELL_PLAYER, "cell-5");
    directory.get("d", 8, exists)->set_cell_mailbox(MODULE_CELL_CHAT, "cell-6");
    directory.collect_cell_mailbox_keys(MODULE_CELL_PLAYER, keys);
    std::multiset<std::string> got(keys.begin(), keys.end());
    EXPECT_EQ(got, (std::multiset<std::string>{"cell-4", "cell-4", "cell-5"}));
    directory.collect_cell_mailbox_keys(MODULE_CELL_BATTLE, keys);
    EXPECT_TRUE(keys.empty());
}

TEST(ProxyMgr, BroadcastReachesTheClientsHeldHere) {
    proxy_mgr directory;
    const network::io_buffer news(4, reinterpret_cast<const std::uint8_t*>("news"));
    directory.broadcast(news);  // empty table

    peer_links links;
    linked_peer a = links.link(CLIENT_TYPE, 1, 1);
    linked_peer b = links.link(CLIENT_TYPE, 2, 1);
    std::uint8_t exists = 0;
    directory.get("a", 7, exists)->set_client_channel_key(a.ch->get_channel_key());
    directory.get("b", 7, exists)->set_client_channel_key(b.ch->get_channel_key());
    directory.get("elsewhere", 8, exists);                                          // another router's player
    directory.get("gone", 7, exists)->set_client_channel_key("client-1-gone-1.1.1.1:1");  // no channel here
    directory.broadcast(news);
    EXPECT_EQ(a.received(), strings{"news"});
    EXPECT_EQ(b.received(), strings{"news"});
}

TEST(SessionGuard, DiscardLogText) {
    EXPECT_EQ(session_guard_discard_log("r1", false, 7, true, 8, 3), "");
    EXPECT_EQ(session_guard_discard_log("r1", true, 7, true, 8, 3),
              "[SESSION_GUARD] discard_logout user_id:r1 event_router_id:7 current_router_id:8 total:3");
    EXPECT_EQ(session_guard_discard_log("r1", true, 7, false, 8, 4),
              "[SESSION_GUARD] discard_logout user_id:r1 event_router_id:7 current_router_id:0 total:4");
}

TEST(ProxyMgr, ConcurrentUseLosesAndDoublesNothing) {
    proxy_mgr directory;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 400;

    // Every thread creates the same role at once: one entry, created once.
    std::atomic<int> created{0};
    std::vector<proxy_ptr> seen(kThreads);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::uint8_t exists = 0;
                seen[t] = directory.get("shared", static_cast<std::uint32_t>(t), exists);
                if (exists == proxy_mgr::kCreated) ++created;
            });
        }
        for (auto& th : threads) th.join();
    }
    EXPECT_EQ(created.load(), 1);
    for (const proxy_ptr& p : seen) EXPECT_EQ(p, seen[0]);

    // Each thread inserts, updates, looks up and erases its own players while walkers read.
    std::atomic<bool> done{false};
    std::atomic<int> errors{0};
    std::vector<std::thread> walkers;
    for (int w = 0; w < 2; ++w) {
        walkers.emplace_back([&] {
            strings keys;
            while (!done.load()) {
                directory.collect_cell_mailbox_keys(MODULE_CELL_PLAYER, keys);
                for (const std::string& k : keys)
                    if (k.rfind("cell-", 0) != 0) ++errors;
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::string role = "p" + std::to_string(t) + "-" + std::to_string(i);
                std::uint8_t exists = 9;
                const proxy_ptr e = directory.get(role, 7, exists);
                if (exists != proxy_mgr::kCreated) ++errors;
                e->set_client_channel_key("client-" + role);
                e->set_cell_mailbox(MODULE_CELL_PLAYER, "cell-" + std::to_string(i % 3));
                if (directory.find(role) != e) ++errors;
                if (i % 4 == 0 && directory.erase_if_session(role, 7, "client-" + role) != e) ++errors;
                if (i % 4 == 1) {
                    bool discarded = false;
                    if (!directory.erase_if_owned(role, 7, discarded) || discarded) ++errors;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    done = true;
    for (auto& th : walkers) th.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(directory.size(), static_cast<std::size_t>(1 + kThreads * kPerThread / 2));
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            const std::string role = "p" + std::to_string(t) + "-" + std::to_string(i);
            EXPECT_EQ(static_cast<bool>(directory.find(role)), i % 4 >= 2) << role;
        }
    }
}

TEST(ProxyMgr, BindSessionNamesTheSessionInOneStep) {
    proxy_mgr directory;
    std::uint8_t exists = 9;
    const proxy_ptr e = directory.bind_session("r1", 7, "client-a", exists);
    EXPECT_EQ(exists, proxy_mgr::kCreated);
    EXPECT_EQ(e->get_client_channel_key(), "client-a");
    EXPECT_EQ(directory.bind_session("r1", 7, "client-b", exists), e);
    EXPECT_EQ(exists, proxy_mgr::kExistsSameRouter);
    EXPECT_EQ(e->get_client_channel_key(), "client-b");
    e->set_cell_mailbox(MODULE_CELL_PLAYER, "cell-7");

    // The same router again: the entry and its mailboxes stay; the session named before is told.
    proxy_mgr::session_before before;
    EXPECT_EQ(directory.bind_session("r1", 7, "client-c", exists, &before), e);
    EXPECT_EQ(exists, proxy_mgr::kExistsSameRouter);
    EXPECT_EQ(before.client_channel_key, "client-b");
    EXPECT_FALSE(before.other_router_entry);
    EXPECT_EQ(e->get_cell_mailbox_channel_key(MODULE_CELL_PLAYER), "cell-7");

    // Another router: its entry is replaced by a new one of this router, without mailboxes.
    proxy_mgr::session_before displaced;
    const proxy_ptr mine = directory.bind_session("r1", 8, "client-d", exists, &displaced);
    EXPECT_EQ(exists, proxy_mgr::kExistsOtherRouter);
    EXPECT_EQ(displaced.other_router_entry, e);
    EXPECT_TRUE(displaced.client_channel_key.empty());
    EXPECT_NE(mine, e);
    EXPECT_EQ(mine->get_router_com_id(), 8u);
    EXPECT_EQ(mine->get_client_channel_key(), "client-d");
    EXPECT_TRUE(mine->get_cell_mailbox_channel_key(MODULE_CELL_PLAYER).empty());
    EXPECT_EQ(directory.find("r1"), mine);
}

TEST(ProxyMgr, AStaleLogoutNeverRemovesANewerSession) {
    proxy_mgr directory;
    constexpr int kThreads = 6;
    constexpr int kRounds = 2000;
    std::atomic<int> wrong{0};
    std::atomic<int> removed_total{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // This session logs in (the entry now names it), then logs out; meanwhile the
                // other threads' sessions log in and out of the same player.
                const std::string session = "client-" + std::to_string(t) + "-" + std::to_string(i);
                std::uint8_t exists = 0;
                directory.bind_session("player", 7, session, exists);
                const proxy_ptr removed = directory.erase_if_session("player", 7, session);
                if (removed) {
                    ++removed_total;
                    // Nothing re-points an entry once it has left the table.
                    if (removed->get_client_channel_key() != session) ++wrong;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(removed_total.load(), 0);
    // A session that left an entry behind had it taken over by a newer one, whose logout in turn
    // removed it or found yet another: at the end the entry, if any, names some session.
    if (const proxy_ptr left = directory.find("player")) {
        EXPECT_NE(left->get_client_channel_key(), "");
    }
}

namespace {

// The player counts as a walk of the table gives them (the placement's count of every entry's
// player mailbox key).
proxy_mgr::cell_counts scanned_player_counts(proxy_mgr& directory) {
    strings keys;
    directory.collect_cell_mailbox_keys(MODULE_CELL_PLAYER, keys);
    proxy_mgr::cell_counts counts;
    for (const std::string& key : keys) ++counts[key];
    return counts;
}

}  // namespace

// The kept counts follow every way an entry comes, changes and goes: a mailbox added or
// replaced, another module's mailbox, a repeated login, a takeover by another router, each
// removal, and a mailbox set on an entry that has already left.
TEST(ProxyMgrCounts, FollowEveryChangeOfTheTable) {
    proxy_mgr directory;
    std::uint8_t exists = 0;
    const proxy_ptr a = directory.bind_session("a", 7, "client-a", exists);
    a->add_cell_mailbox(MODULE_CELL_PLAYER, "cell-1");
    a->add_cell_mailbox(MODULE_CELL_PLAYER, "cell-2");  // kept: cell-1
    directory.get("b", 7, exists)->set_cell_mailbox(MODULE_CELL_PLAYER, "cell-1");
    directory.get("c", 8, exists)->set_cell_mailbox(MODULE_CELL_CHAT, "cell-1");
    EXPECT_EQ(directory.player_cell_counts(), (proxy_mgr::cell_counts{{"cell-1", 2}}));

    a->set_cell_mailbox(MODULE_CELL_PLAYER, "cell-2");
    directory.bind_session("a", 7, "client-a2", exists);  // the same router again: entry kept
    EXPECT_EQ(directory.player_cell_counts(), (proxy_mgr::cell_counts{{"cell-1", 1}, {"cell-2", 1}}));
    directory.bind_session("a", 9, "client-a3", exists);  // another router: a new entry
    EXPECT_EQ(directory.player_cell_counts(), (proxy_mgr::cell_counts{{"cell-1", 1}}));
    a->set_cell_mailbox(MODULE_CELL_PLAYER, "cell-3");  // a has left the table
    EXPECT_EQ(directory.player_cell_counts(), (proxy_mgr::cell_counts{{"cell-1", 1}}));

    bool discarded = false;
    directory.erase_if_owned("b", 8, discarded);  // named another router: stays
    EXPECT_EQ(directory.player_cell_counts(), (proxy_mgr::cell_counts{{"cell-1", 1}}));
    directory.erase_if_owned("b", 7, discarded);
    EXPECT_TRUE(directory.player_cell_counts().empty());
    directory.find("a")->set_cell_mailbox(MODULE_CELL_PLAYER, "cell-4");
    EXPECT_FALSE(directory.erase_if_session("a", 9, "client-other"));
    EXPECT_EQ(directory.player_cell_counts(), (proxy_mgr::cell_counts{{"cell-4", 1}}));
    EXPECT_TRUE(directory.erase_if_session("a", 9, "client-a3"));
    directory.erase("c");
    EXPECT_TRUE(directory.player_cell_counts().empty());
}

// Logins, moves to another cell, kicks (a login of the player on another session or router) and
// logouts of a shared set of players, at random from several threads: the kept counts end as
// the walk of the table counts.
TEST(ProxyMgrCounts, EqualTheScanAfterARandomMixFromSeveralThreads) {
    proxy_mgr directory;
    constexpr int kThreads = 8;
    constexpr int kOperations = 20000;
    constexpr int kPlayers = 300;
    constexpr int kCells = 5;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&directory, t] {
            std::mt19937 random(static_cast<std::uint32_t>(1000 + t));
            const auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
            for (int i = 0; i < kOperations; ++i) {
                const std::string role = "p" + std::to_string(pick(kPlayers));
                const std::string cell = "cell-" + std::to_string(pick(kCells));
                const std::uint32_t router = 7 + static_cast<std::uint32_t>(pick(2));
                const std::string session = "client-" + role + "-" + std::to_string(pick(3));
                std::uint8_t exists = 0;
                bool discarded = false;
                switch (pick(7)) {
                    case 0:  // a login here: a mailbox for a new entry, kept for an existing one
                        directory.bind_session(role, router, session, exists)->add_cell_mailbox(MODULE_CELL_PLAYER,
                                                                                               cell);
                        break;
                    case 1:  // a login reported by the master: the entry's cell replaced
                        directory.get(role, router, exists)->set_cell_mailbox(MODULE_CELL_PLAYER, cell);
                        break;
                    case 2:  // a move: the player's cell changes, whoever holds the entry
                        if (const proxy_ptr entry = directory.find(role))
                            entry->set_cell_mailbox(MODULE_CELL_PLAYER, cell);
                        break;
                    case 3:  // a kick: a newer session takes the entry over
                        directory.bind_session(role, router, session, exists);
                        break;
                    case 4:  // the logout of one session
                        directory.erase_if_session(role, router, session);
                        break;
                    case 5:  // a logout reported by the master
                        directory.erase_if_owned(role, router, discarded);
                        break;
                    default:  // an entry that leaves while its holder still changes it
                        if (const proxy_ptr entry = directory.find(role)) {
                            directory.erase(role);
                            entry->set_cell_mailbox(MODULE_CELL_PLAYER, cell);
                        }
                        break;
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    const proxy_mgr::cell_counts scanned = scanned_player_counts(directory);
    EXPECT_FALSE(scanned.empty());
    EXPECT_EQ(directory.player_cell_counts(), scanned);
}
