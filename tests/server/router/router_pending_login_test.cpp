// Pending registration on the router's player listener in this process: a login is answered at
// once and waits in the pending-bind registry until its player cell confirms it (the bind is made
// here as the router's link to the cell makes it), times out, is pushed out of a full registry,
// or ends with its connection.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/router/router_test_support.h"
#include "support/log_capture.h"

using namespace router_test;
using namespace std::chrono_literals;

TEST(PendingLogins, AnsweredAtOnceAndCompletedByTheirBind) {
    router_side router(pending_on());
    vorn_test::log_capture logs;
    const std::size_t pending_before = pending_registry().size();
    player_client client(router.port());
    const std::string ticket = pending_login(client, "p-bind");
    ASSERT_EQ(ticket.size(), 16u);
    const std::string key = client_key("p-bind", client.local_port());

    // Waiting: not registered, no directory entry, nothing told to the master.
    EXPECT_EQ(pending_registry().size(), pending_before + 1);
    EXPECT_TRUE(pending_registry().alive(ticket));
    EXPECT_FALSE(channel_mgr::instance().find_channel(key));
    EXPECT_FALSE(proxy_mgr::instance().find("p-bind"));
    EXPECT_TRUE(router.master().nothing_sent());

    ASSERT_TRUE(confirm(ticket, "p-bind", router.cell()));
    const proxy_ptr entry = proxy_mgr::instance().find("p-bind");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->get_client_channel_key(), key);
    EXPECT_EQ(entry->get_cell_mailbox_channel_key(MODULE_CELL_PLAYER), router.cell().ch->get_channel_key());
    EXPECT_EQ(router.master().received(), strings({register_report("p-bind")}));
    EXPECT_EQ(client.read_payload(300ms), "");  // no second "ok"
    EXPECT_EQ(logs.count("[P11Invariant]"), 0u);
    EXPECT_EQ(pending_registry().size(), pending_before);

    client.close();
    EXPECT_EQ(receive(router.master(), 1), strings({logout_report("p-bind")}));
    EXPECT_EQ(receive(router.cell(), 1), strings({logout_to_cell("p-bind")}));
}

// Mended: once its bind has confirmed it, the login is complete: the same role's login frame on
// the connection completes it again ("ok") rather than logging the player out and waiting for a
// new bind.
TEST(PendingLogins, AConfirmedLoginRepeatedOnItsConnectionStaysOnline) {
    router_side router(pending_on());
    vorn_test::log_capture logs;
    player_client client(router.port());
    const std::string ticket = pending_login(client, "p-again");
    ASSERT_TRUE(confirm(ticket, "p-again", router.cell()));
    const std::string key = client_key("p-again", client.local_port());
    const std::shared_ptr<channel> confirmed = channel_mgr::instance().find_channel(key);
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(router.master().received(), strings({register_report("p-again")}));

    client.send_payload(player_client::login("p-again"));
    EXPECT_EQ(client.read_payload(), register_ok("p-again"));
    EXPECT_EQ(client.read_payload(300ms), "");
    EXPECT_FALSE(client.closed);
    EXPECT_EQ(channel_mgr::instance().find_channel(key), confirmed);
    const proxy_ptr entry = proxy_mgr::instance().find("p-again");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->get_client_channel_key(), key);
    EXPECT_EQ(logs.count("[P10Pending] login pending, awaiting bind result -- role:p-again"), 1u);
    for (const std::string& m : receive(router.master(), 1, 500ms)) EXPECT_NE(m, logout_report("p-again"));
    EXPECT_TRUE(router.cell().received().empty());

    // Its game frames still go to its cell.
    client.send_payload(game_frame("p-again", R"({"Cmd":"Bag.list"})"));
    EXPECT_EQ(receive(router.cell(), 1), strings({forwarded("p-again", kCellId, R"({"Cmd":"Bag.list"})")}));
}

// A login completed without a bind target while pending registration is on falls back to the
// placement, with the invariant's error line.
TEST(PendingLogins, ACompletionWithoutBindTargetIsFlagged) {
    router_side router(pending_on());
    vorn_test::log_capture logs;
    player_client client(router.port());
    const std::string ticket = pending_login(client, "p-legacy");
    router_pending_registry::entry e;
    ASSERT_TRUE(pending_registry().take(ticket, "p-legacy", e));
    router_pending_registry::cancel_timeout(e);
    channel_mgr::instance().register_channel(e.ch);
    e.ch->handle_client_register(false);
    EXPECT_EQ(logs.count("[P11Invariant] switch=on but bind target missing, falling back to legacy select -- ch_key:" +
                         client_key("p-legacy", client.local_port()) + " id:p-legacy hits_total:"),
              1u);
    EXPECT_EQ(router.master().received(), strings({register_report("p-legacy")}));
}

// Mended: a connection holds one login. A login of the same role replaces its pending login (a
// new ticket, "ok" again), one of another role ends it; the close takes the last one out of the
// registry. No bind for any of the tickets brings a player online.
TEST(PendingLogins, ALoginReplacesThePendingOneAndTheCloseLeavesNothingToBind) {
    router_side router(pending_on());
    const std::size_t pending_before = pending_registry().size();
    player_client client(router.port());
    const std::string first = pending_login(client, "p-two");
    const std::string second = pending_login(client, "p-two");
    EXPECT_NE(second, first);
    EXPECT_FALSE(pending_registry().alive(first));
    EXPECT_TRUE(pending_registry().alive(second));
    EXPECT_EQ(pending_registry().size(), pending_before + 1);
    const std::string other = pending_login(client, "p-other");
    EXPECT_FALSE(pending_registry().alive(second));
    EXPECT_TRUE(pending_registry().alive(other));
    EXPECT_EQ(pending_registry().size(), pending_before + 1);
    EXPECT_FALSE(client.wait_closed(200ms));
    EXPECT_FALSE(confirm(first, "p-two", router.cell()));
    EXPECT_FALSE(confirm(second, "p-two", router.cell()));

    client.close();
    ASSERT_TRUE(eventually([&] { return pending_registry().size() == pending_before; }));
    for (const std::string& ticket : {first, second, other}) EXPECT_FALSE(confirm(ticket, "p-two", router.cell()));
    EXPECT_FALSE(confirm(other, "p-other", router.cell()));
    EXPECT_FALSE(proxy_mgr::instance().find("p-two"));
    EXPECT_FALSE(proxy_mgr::instance().find("p-other"));
    EXPECT_TRUE(router.master().nothing_sent());
}

// Mended: a bind confirmation taken just before its connection closed completes no login.
TEST(PendingLogins, ABindForAClosedConnectionMakesNoOnlinePlayer) {
    router_side router(pending_on());
    vorn_test::log_capture logs;
    player_client client(router.port());
    const std::string ticket = pending_login(client, "p-late");
    router_pending_registry::entry e;
    ASSERT_TRUE(pending_registry().take(ticket, "p-late", e));
    router_pending_registry::cancel_timeout(e);

    client.close();
    ASSERT_TRUE(eventually([&] { return e.ch->get_state() != channel::ConnectOk; }));
    channel_mgr::instance().register_channel(e.ch);
    e.ch->set_bind_target(channel::bind_target{kCellId, router.cell().ch->get_channel_key()});
    e.ch->handle_client_register(false);

    EXPECT_FALSE(proxy_mgr::instance().find("p-late"));
    EXPECT_FALSE(channel_mgr::instance().find_channel(e.ch->get_channel_key()));
    EXPECT_EQ(logs.count("channel::handle_client_register -- connection closed, login dropped"), 1u);
    EXPECT_TRUE(router.master().nothing_sent());
}

// With 4096 logins pending, one more closes the connection of the oldest.
TEST(PendingLogins, AFullRegistryClosesTheConnectionOfTheOldestLogin) {
    router_side router(pending_on());
    router_pending_registry& registry = pending_registry();
    ASSERT_EQ(registry.size(), 0u) << "the test needs the registry to itself";
    const std::uint64_t evicted = registry.n_evicted();
    player_client oldest(router.port());
    pending_login(oldest, "p-oldest");
    std::vector<std::string> fillers;
    for (std::size_t i = 1; i < router_pending_registry::kMaxEntries; ++i) {
        fillers.push_back("filler-" + std::to_string(i));
        registry.add(fillers.back(), "p-filler", std::make_shared<channel>(), nullptr);
    }
    ASSERT_EQ(registry.size(), router_pending_registry::kMaxEntries);

    player_client newest(router.port());
    pending_login(newest, "p-newest");
    EXPECT_TRUE(oldest.wait_closed());
    EXPECT_FALSE(newest.wait_closed(200ms));
    EXPECT_EQ(registry.n_evicted(), evicted + 1);
    EXPECT_EQ(registry.size(), router_pending_registry::kMaxEntries);

    router_pending_registry::entry e;
    for (const std::string& ticket : fillers) registry.take_raw(ticket, e);
    newest.close();
    EXPECT_TRUE(eventually([&] { return registry.size() == 0; }));
}

TEST(PendingLogins, AnUnconfirmedLoginIsClosedAfterFifteenSeconds) {
    router_side router(pending_on());
    vorn_test::log_capture logs;
    const std::uint64_t timeouts = pending_registry().n_timeout();
    player_client client(router.port());
    const auto start = std::chrono::steady_clock::now();
    const std::string ticket = pending_login(client, "p-slow");
    EXPECT_FALSE(client.wait_closed(13s));
    EXPECT_TRUE(client.wait_closed(15s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 14500ms);
    EXPECT_EQ(logs.count("[P10Timeout] pending bind timeout, closing connection -- ticket:" + ticket +
                         " timeout_ms:15000 pending_size:"),
              1u);
    EXPECT_EQ(pending_registry().n_timeout(), timeouts + 1);
    EXPECT_FALSE(pending_registry().alive(ticket));
    EXPECT_FALSE(proxy_mgr::instance().find("p-slow"));
}

// A listener stopped while a connection still has a login pending (the connection never closed)
// takes the login out of the registry with the connection, so no time-out timer outlives the
// listener's services.
TEST(PendingLogins, AStoppedListenerLeavesNoLoginPending) {
    const std::size_t pending_before = pending_registry().size();
    auto router = std::make_unique<router_side>(pending_on());
    player_client client(router->port());
    const std::string ticket = pending_login(client, "p-stopped");
    EXPECT_TRUE(pending_registry().alive(ticket));
    router.reset();
    EXPECT_TRUE(eventually([&] { return pending_registry().size() == pending_before; }));
    EXPECT_FALSE(pending_registry().alive(ticket));
}
