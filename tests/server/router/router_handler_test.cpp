// The router's player listener in this process with real clients over loopback TCP (plain and
// WebSocket), a master link and a player cell linked over real connections: heartbeat, login,
// login completion, close and logout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/links/accept_admission.h"
#include "server/router/router_test_support.h"
#include "support/log_capture.h"

using namespace router_test;
using namespace std::chrono_literals;

namespace {

bool has_client_channel(const std::string& key) {
    const auto ch = channel_mgr::instance().find_channel(key);
    return ch && ch->get_component_type() == CLIENT_TYPE;
}

}  // namespace

TEST(RouterClients, LoginAnswersOkAndTheCloseLogsThePlayerOut) {
    router_side router;
    vorn_test::log_capture logs;
    player_client client(router.port());
    client.send_payload(player_client::login("r-ok"));
    EXPECT_EQ(client.read_payload(), register_ok("r-ok"));

    const std::string key = client_key("r-ok", client.local_port());
    EXPECT_TRUE(has_client_channel(key));
    const proxy_ptr entry = proxy_mgr::instance().find("r-ok");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->get_client_channel_key(), key);
    EXPECT_EQ(entry->get_router_com_id(), kRouterId);
    EXPECT_EQ(entry->get_cell_mailbox_channel_key(MODULE_CELL_PLAYER), router.cell().ch->get_channel_key());
    EXPECT_EQ(router.master().received(), strings({register_report("r-ok")}));
    EXPECT_EQ(logs.count("channel::handle_client_register -- channle_key: " + key), 1u);

    // Heartbeats, with or without bytes after the type, get nothing back and keep the session.
    client.send_payload(player_client::heartbeat());
    client.send_payload(std::string("\0extra", 6));
    EXPECT_EQ(client.read_payload(300ms), "");
    EXPECT_TRUE(client.timed_out);

    client.close();
    EXPECT_EQ(receive(router.master(), 1), strings({logout_report("r-ok")}));
    EXPECT_EQ(receive(router.cell(), 1), strings({logout_to_cell("r-ok")}));
    EXPECT_FALSE(proxy_mgr::instance().find("r-ok"));
    EXPECT_TRUE(eventually([&] { return !has_client_channel(key); }));
    EXPECT_EQ(logs.count("[ConnClose] player connection closing -- ip:127.0.0.1 port:" +
                         std::to_string(client.local_port())),
              1u);
    EXPECT_EQ(logs.count(" kind:ec_nonzero_peer_or_error hs_done:0 dropped_frames:0 at:on_close_impl"), 1u);
}

// The Role.logout text escapes the role id; the directory key and the channel keep it as it is.
TEST(RouterClients, TheLogoutCommandEscapesTheRoleId) {
    router_side router;
    const std::string role = "a\"b\\c";
    auto client = router.logged_in(role);
    router.master().received();
    client->close();
    const strings cell = receive(router.cell(), 1);
    ASSERT_EQ(cell.size(), 1u);
    EXPECT_NE(cell[0].find("{\"Cmd\":\"Role.logout\",\"Content\":{\"RoleID\":\"a\\\"b\\\\c\"}}"), std::string::npos);
}

TEST(RouterClients, ASecondLoginKicksTheFirstAndTheKickedSessionLogsNobodyOut) {
    router_side router;
    const std::uint64_t kicks = pending_registry().n_105();
    auto first = router.logged_in("r-twice");
    auto second = router.logged_in("r-twice");

    EXPECT_EQ(player_client::error_code_text(first->read_payload()), "{\"Code\":105}");
    EXPECT_TRUE(first->wait_closed());
    EXPECT_EQ(pending_registry().n_105(), kicks + 1);
    ASSERT_TRUE(eventually([&] { return !has_client_channel(client_key("r-twice", first->local_port())); }));

    // Only the first login was reported; the kicked session's close tells nobody.
    EXPECT_EQ(router.master().received(), strings({register_report("r-twice")}));
    EXPECT_TRUE(router.cell().nothing_sent());
    const proxy_ptr entry = proxy_mgr::instance().find("r-twice");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->get_client_channel_key(), client_key("r-twice", second->local_port()));
    EXPECT_EQ(entry->get_cell_mailbox_channel_key(MODULE_CELL_PLAYER), router.cell().ch->get_channel_key());

    second->close();
    EXPECT_EQ(receive(router.master(), 1), strings({logout_report("r-twice")}));
    EXPECT_FALSE(proxy_mgr::instance().find("r-twice"));
}

// Mended: a repeated login on the same connection names the same channel key; it does not kick
// its own connection.
TEST(RouterClients, ARepeatedLoginOnTheSameConnectionDoesNotKickItself) {
    router_side router;
    const std::uint64_t kicks = pending_registry().n_105();
    auto client = router.logged_in("r-again");
    client->send_payload(player_client::login("r-again"));
    EXPECT_EQ(client->read_payload(), register_ok("r-again"));
    EXPECT_EQ(client->read_payload(300ms), "");
    EXPECT_FALSE(client->closed);
    EXPECT_EQ(pending_registry().n_105(), kicks);
    EXPECT_EQ(router.master().received(), strings({register_report("r-again")}));
    EXPECT_EQ(proxy_mgr::instance().find("r-again")->get_client_channel_key(),
              client_key("r-again", client->local_port()));
}

// Mended: a connection holds one login. A login of another role ends the first as a logout
// does (directory entry, master, "Role.logout" to the player cell, client channel), while the
// connection stays open: no {"Code":105}, no "[ConnClose]" line; its close then logs out the
// second only.
TEST(RouterClients, ALoginOfAnotherRoleEndsTheFirstAndKeepsTheConnection) {
    router_side router;
    vorn_test::log_capture logs;
    auto client = router.logged_in("r-first");
    const std::string first_key = client_key("r-first", client->local_port());
    const std::string second_key = client_key("r-second", client->local_port());
    const std::shared_ptr<channel> first_channel = channel_mgr::instance().find_channel(first_key);
    ASSERT_TRUE(first_channel);
    EXPECT_EQ(router.master().received(), strings({register_report("r-first")}));

    client->send_payload(player_client::login("r-second"));
    EXPECT_EQ(client->read_payload(), register_ok("r-second"));
    EXPECT_EQ(router.master().received(), strings({logout_report("r-first"), register_report("r-second")}));
    EXPECT_EQ(router.cell().received(), strings({logout_to_cell("r-first")}));
    EXPECT_FALSE(proxy_mgr::instance().find("r-first"));
    EXPECT_FALSE(channel_mgr::instance().find_channel(first_key));
    EXPECT_EQ(first_channel->get_state(), channel::Nascent);
    EXPECT_EQ(proxy_mgr::instance().find("r-second")->get_client_channel_key(), second_key);
    EXPECT_TRUE(has_client_channel(second_key));

    // The connection serves the second login; the first's channel sends nothing any more.
    first_channel->send_error(user_login_otherwhere);
    client->send_payload(player_client::login("r-second"));
    EXPECT_EQ(client->read_payload(), register_ok("r-second"));
    EXPECT_EQ(client->read_payload(300ms), "");
    EXPECT_FALSE(client->closed);
    EXPECT_EQ(logs.count("[ConnClose]"), 0u);

    client->close();
    EXPECT_EQ(receive(router.master(), 1), strings({logout_report("r-second")}));
    EXPECT_EQ(receive(router.cell(), 1), strings({logout_to_cell("r-second")}));
    EXPECT_TRUE(eventually([&] { return !has_client_channel(second_key); }));
    EXPECT_EQ(logs.count("[ConnClose]"), 1u);
}

TEST(RouterClients, NoPlayerCellAnswers100AndKeepsNoEntry) {
    router_side::options o;
    o.with_cell = false;
    router_side router(o);
    vorn_test::log_capture logs;
    const std::uint64_t no_role = pending_registry().n_login_fail(1);

    player_client first(router.port());
    first.send_payload(player_client::login("r-nocell"));
    EXPECT_EQ(player_client::error_code_text(first.read_payload()), "{\"Code\":100}");
    EXPECT_TRUE(first.wait_closed());
    EXPECT_FALSE(proxy_mgr::instance().find("r-nocell"));
    EXPECT_EQ(logs.count("cellapp-player is not exist!"), 1u);
    EXPECT_EQ(logs.count("[RouteMiss]"), 0u);

    // The player's entry names another router and no cell can be had: the "b" miss line too.
    std::uint8_t exists = 0;
    proxy_mgr::instance().bind_session("r-elsewhere", 9, "client-elsewhere", exists);
    player_client second(router.port());
    second.send_payload(player_client::login("r-elsewhere"));
    EXPECT_EQ(player_client::error_code_text(second.read_payload()), "{\"Code\":100}");
    EXPECT_TRUE(second.wait_closed());
    EXPECT_FALSE(proxy_mgr::instance().find("r-elsewhere"));
    EXPECT_EQ(logs.count("[RouteMiss] site=b target=r-elsewhere reason=no_component"), 1u);
    EXPECT_EQ(pending_registry().n_login_fail(1), no_role + 2);
    EXPECT_TRUE(router.master().nothing_sent());
}

// A login of a player whose entry names another router takes the player over: the entry names
// this router and its player cell stays the one the entry named.
TEST(RouterClients, ALoginTakesThePlayerOverFromAnotherRouter) {
    router_side router;
    std::uint8_t exists = 0;
    proxy_mgr::instance()
        .bind_session("r-moved", 9, "client-elsewhere", exists)
        ->set_cell_mailbox(MODULE_CELL_PLAYER, router.cell().ch->get_channel_key());
    auto client = router.logged_in("r-moved");
    const proxy_ptr entry = proxy_mgr::instance().find("r-moved");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->get_router_com_id(), kRouterId);
    EXPECT_EQ(entry->get_client_channel_key(), client_key("r-moved", client->local_port()));
    EXPECT_EQ(router.master().received(), strings({register_report("r-moved")}));
}

// Safe form of role ids: each of these logins gets {"Code":106} and is closed; nothing is made.
TEST(RouterClients, RefusedRoleIdsGet106) {
    router_side router;
    vorn_test::log_capture logs;
    const std::vector<std::string>& refused = vorn_test::refused_role_ids();
    for (const std::string& role : refused) {
        player_client client(router.port());
        client.send_payload(player_client::login(role));
        EXPECT_EQ(player_client::error_code_text(client.read_payload()), "{\"Code\":106}") << role;
        EXPECT_TRUE(client.wait_closed()) << role;
        EXPECT_FALSE(proxy_mgr::instance().find(role)) << role;
    }
    EXPECT_EQ(logs.count("[LoginRefused] role id refused"), refused.size());
    EXPECT_TRUE(router.master().nothing_sent());
    // The longest role id and a name that only contains a reserved one are taken.
    router.logged_in(std::string(64, 'r'));
    router.logged_in("my_white_List");
}

// Each of these closes the connection at once with the status logged by the read loop.
TEST(RouterClients, BadMessagesClose) {
    router_side router;
    struct bad_case {
        std::string payload;
        int status;
        const char* line;
    };
    const std::vector<bad_case> cases = {
        {player_client::login("r-cmd", 3), MSG_TYPE_LOGIN_CMD_ERROR, "!!! client login cmd error, cmd: 3"},
        {std::string("\x09"), MSG_CLIENT_MSG_TYPE_ERROR, nullptr},
        {std::string("\x03\x03\x00\x05r-cu", 8), MSG_ERROR_UNKNOW, "!!!router_handler handle_message_impl error "},
        {std::string("\x02\x06\x00\x01x\x05\x00\x00\x00\x00", 10), MSG_CLIENT_MSG_FORMAT_ERROR, nullptr},
    };
    const std::uint64_t auth = pending_registry().n_login_fail(0);
    for (const bad_case& c : cases) {
        vorn_test::log_capture logs;
        player_client client(router.port());
        client.send_payload(c.payload);
        EXPECT_TRUE(client.wait_closed()) << c.status;
        EXPECT_TRUE(eventually([&] {
            return logs.count("!!! work_handler handle_message error, close socket. Error Code:" +
                              std::to_string(c.status)) == 1;
        })) << c.status;
        if (c.line != nullptr) {
            EXPECT_EQ(logs.count(c.line), 1u);
        }
    }
    EXPECT_EQ(pending_registry().n_login_fail(0), auth + 1);
}

TEST(RouterClients, WebSocketClientsUpgradeAndLogIn) {
    router_side router;
    vorn_test::log_capture logs;
    player_client::options ws;
    ws.websocket = true;
    auto client = router.logged_in("r-ws", ws);
    EXPECT_NE(client->upgrade_reply().find("sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
    client->send_payload(player_client::heartbeat());
    client->close();
    EXPECT_TRUE(eventually([&] { return logs.count(" hs_done:1 dropped_frames:0 at:on_close_impl") == 1; }));

    // An upgrade request that cannot be answered closes the connection.
    player_client plain(router.port());
    plain.send_raw("GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n");
    EXPECT_TRUE(plain.wait_closed());
    EXPECT_TRUE(eventually([&] { return logs.count("!!!work_handler handshake fail127.0.0.1") == 1; }));
}

// Pooled handlers serve plain and WebSocket clients in turn: each connection is recognised from
// its own first bytes, whatever the handler's previous connection spoke.
TEST(RouterClients, AReusedHandlerRecognisesItsNewClientsProtocol) {
    router_side router;
    vorn_test::log_capture logs;
    constexpr int kConnections = 40;  // several times the handlers the listener starts with
    for (int i = 0; i < kConnections; ++i) {
        player_client::options o;
        o.websocket = i % 2 == 1;
        const std::string role = "r-reuse-" + std::to_string(i);
        try {
            auto client = router.logged_in(role, o);
            client->close();
        } catch (const std::exception& e) {
            ADD_FAILURE() << role << (o.websocket ? " (WebSocket): " : " (plain): ") << e.what();
        }
        ASSERT_TRUE(eventually([&] { return logs.count("[ConnClose] player connection closing") == i + 1u; })) << role;
    }
    EXPECT_EQ(logs.count("data size error"), 0u);
}

// A connection that never logs in is closed by the connect timer, heartbeats or not; a logged-in
// one is held by heartbeats and closed by the session timer once they stop.
TEST(RouterClients, HeartbeatsHoldALoggedInSessionAndSilenceEndsIt) {
    router_side::options o;
    o.session_timeout = 2;
    router_side router(o);
    vorn_test::log_capture logs;
    auto session = router.logged_in("r-beat");
    player_client anonymous(router.port());
    const auto start = std::chrono::steady_clock::now();
    auto last_beat = start;
    // For 6 s, and on until the connect timer has closed the anonymous one on a loaded machine.
    while ((std::chrono::steady_clock::now() - start < 6s || !anonymous.closed) &&
           std::chrono::steady_clock::now() - start < 30s) {
        last_beat = std::chrono::steady_clock::now();
        session->send_payload(player_client::heartbeat());
        try {
            if (!anonymous.wait_closed(1ms)) anonymous.send_payload(player_client::heartbeat());
        } catch (const std::runtime_error&) {  // closed meanwhile
        }
        std::this_thread::sleep_for(400ms);
    }
    EXPECT_TRUE(anonymous.wait_closed(100ms));
    EXPECT_EQ(logs.count("### base_work_handler connect timeout ### -- ip:127.0.0.1"), 1u);
    EXPECT_FALSE(session->wait_closed(100ms));

    // Silent since its last heartbeat: closed no sooner than the time-out after it.
    EXPECT_TRUE(session->wait_closed(10s));
    EXPECT_GE(std::chrono::steady_clock::now() - last_beat, 1900ms);
    EXPECT_TRUE(eventually([&] { return !proxy_mgr::instance().find("r-beat"); }));
}

// The player send budget: sends that would take a connection's queue over it are refused, and
// the connection is closed (and its player logged out).
TEST(RouterClients, APlayerOverItsSendBudgetIsClosed) {
    channel_test::bound_settings bounds;
    bounds.send(64ull << 20, 256 * 1024);
    router_side router;
    vorn_test::log_capture logs;
    player_client::options small;
    small.receive_buffer = 4096;
    auto client = router.logged_in("r-budget", small);
    const std::string key = client_key("r-budget", client->local_port());
    const auto ch = channel_mgr::instance().find_channel(key);
    ASSERT_TRUE(ch);
    // Bytes that do not compress, so that each send queues its full size.
    std::string big(60000, '\0');
    std::mt19937 random(7);
    for (char& c : big) c = static_cast<char>(random());
    for (int i = 0; i < 400 && logs.count("[SendBudget]") == 0; ++i) {
        ch->send_buffer(network::io_buffer(big.size(), reinterpret_cast<const std::uint8_t*>(big.data())));
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(eventually([&] { return logs.count("[SendBudget]") >= 1; }));
    EXPECT_TRUE(eventually([&] { return !proxy_mgr::instance().find("r-budget"); }));
    EXPECT_TRUE(client->wait_closed(10s));
    EXPECT_EQ(receive(router.master(), 2), strings({register_report("r-budget"), logout_report("r-budget")}));
}

// An address's count of open player connections: each connection counts from its accept until
// it closes, one over the bound is closed at once and not counted, and a handler taken again
// from the pool counts its new connection only.
TEST(RouterClients, AnAddressCountsItsOpenConnectionsUpToItsBound) {
    router_side::options o;
    o.connections_per_address = 2;
    router_side router(o);
    vorn_test::log_capture logs;
    accept_admission& admission = accept_admission::instance();
    ASSERT_TRUE(eventually([&] { return admission.open_from("127.0.0.1") == 0; }));

    auto first = router.logged_in("pa-1");
    auto second = router.logged_in("pa-2");
    EXPECT_EQ(admission.open_from("127.0.0.1"), 2u);
    player_client over(router.port());
    EXPECT_TRUE(over.wait_closed());
    EXPECT_TRUE(eventually([&] { return logs.count("[PerAddress] connection refused -- ip:127.0.0.1 open:2 limit:2") == 1; }));
    EXPECT_EQ(admission.open_from("127.0.0.1"), 2u);

    for (int i = 0; i < 5; ++i) {
        first->close();
        ASSERT_TRUE(eventually([&] { return admission.open_from("127.0.0.1") == 1; })) << i;
        first = router.logged_in("pa-1");
        EXPECT_EQ(admission.open_from("127.0.0.1"), 2u) << i;
    }
    first->close();
    second->close();
    EXPECT_TRUE(eventually([&] { return admission.open_from("127.0.0.1") == 0; }));
}

// Logins from a few hundred clients at once, spread over the listener's four work threads: every
// player gets exactly one directory entry; of two clients of one player exactly one keeps it.
TEST(RouterClients, ManyLoginsAtOnceLoseOrDoubleNoEntry) {
    router_side::options o;
    o.connections_per_address = 0;  // 300 clients from one address
    router_side router(o);
    constexpr int kSingles = 200;
    constexpr int kPairs = 50;
    const std::size_t entries_before = proxy_mgr::instance().size();
    std::vector<std::unique_ptr<player_client>> clients;
    std::vector<std::string> roles;
    for (int i = 0; i < kSingles; ++i) roles.push_back("many-" + std::to_string(i));
    for (int i = 0; i < kPairs; ++i) {
        roles.push_back("pair-" + std::to_string(i));
        roles.push_back("pair-" + std::to_string(i));
    }
    for (std::size_t i = 0; i < roles.size(); ++i) clients.push_back(std::make_unique<player_client>(router.port()));

    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    constexpr std::size_t kThreads = 8;
    for (std::size_t t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (std::size_t i = t; i < clients.size(); i += kThreads) clients[i]->send_payload(player_client::login(roles[i]));
        });
    }
    go = true;
    for (auto& s : senders) s.join();

    // A single gets "ok"; of a pair, the one kicked before its login completed gets only 105.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::string answer = clients[i]->read_payload();
        const bool kicked = player_client::error_code_text(answer) == "{\"Code\":105}";
        EXPECT_TRUE(player_client::is_login_ok(answer) || (kicked && roles[i].rfind("pair-", 0) == 0)) << roles[i];
    }
    // Of each pair, the client whose session the entry names is the one not kicked.
    ASSERT_TRUE(eventually([&] { return proxy_mgr::instance().size() == entries_before + kSingles + kPairs; }));
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const proxy_ptr entry = proxy_mgr::instance().find(roles[i]);
        ASSERT_TRUE(entry) << roles[i];
        const bool named = entry->get_client_channel_key() == client_key(roles[i], clients[i]->local_port());
        if (roles[i].rfind("many-", 0) == 0) {
            EXPECT_TRUE(named) << roles[i];
        }
        if (named) {
            EXPECT_FALSE(clients[i]->wait_closed(10ms)) << roles[i];
        }
    }
    for (int i = 0; i < kPairs; ++i) {
        const std::size_t a = kSingles + 2 * i;
        EXPECT_TRUE(eventually([&] { return clients[a]->wait_closed(10ms) != clients[a + 1]->wait_closed(10ms); }))
            << roles[a];
    }
    const strings registers = receive(router.master(), kSingles + kPairs);
    EXPECT_EQ(registers.size(), static_cast<std::size_t>(kSingles + kPairs));

    for (auto& c : clients) c->close();
    const strings logouts = receive(router.master(), kSingles + kPairs, 20s);
    EXPECT_EQ(logouts.size(), static_cast<std::size_t>(kSingles + kPairs));
    EXPECT_EQ(proxy_mgr::instance().size(), entries_before);
    EXPECT_TRUE(router.master().nothing_sent());
}
