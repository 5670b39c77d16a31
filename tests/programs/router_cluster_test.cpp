// Players logging in through real routers of a cluster (Redis, master, player cell with test
// scripts, one or two routers), with clients written here over TCP, WebSocket and TLS: login and
// its address record, heartbeats and silence, the kick of an older session on this router or on
// another one, logout to the player cell and the master.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "programs/router_cluster.h"
#include "server/router/client_message.h"
#include "support/player_client.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using vorn_test::player_client;

std::unique_ptr<player_client> logged_in(router_cluster& cluster, std::size_t i, const std::string& role_id,
                                         const transport_case& t) {
    return logged_in(cluster, i, role_id, options_of(t));
}

// What the player cell's test script prints for the logout of `role_id`.
std::string logout_at_cell(const std::string& role_id) {
    return "game:" + client_message::logout_command_text(role_id);
}

class RouterClusterPlayers : public ::testing::TestWithParam<transport_case> {};

}  // namespace

// A login is answered "ok" and leaves the address record with its 7-day life; heartbeats hold
// the session past its time-out, silence ends it, and the close logs the player out at the
// player cell and at the master. (The session time-out also holds for the router's inner links,
// whose keep-alives come every 10 s.)
TEST_P(RouterClusterPlayers, LoginHeartbeatsSilenceAndLogout) {
    router_cluster::options o;
    o.tls = GetParam().over == player_client::transport::tls;
    o.session_timeout = 20;
    router_cluster cluster(o);

    const auto client = logged_in(cluster, 0, "r-session", GetParam());
    ASSERT_TRUE(client);
    EXPECT_EQ(cluster.redis.command({"GET", "r-session"}, 1), "127.0.0.1");
    const int ttl = std::stoi(cluster.redis.command({"TTL", "r-session"}, 1));
    EXPECT_GT(ttl, 604000);
    EXPECT_LE(ttl, 604800);
    EXPECT_TRUE(cluster.master().wait_log("[MASTER_REG] user_id:r-session "));

    const auto start = steady::now();
    while (steady::now() - start < 24s) {
        client->send_payload(player_client::heartbeat());
        ASSERT_FALSE(client->wait_closed(1s)) << "closed while heartbeats came";
    }
    const auto silent = steady::now();
    EXPECT_TRUE(client->wait_closed(60s));
    EXPECT_GE(steady::now() - silent, 18s);

    EXPECT_TRUE(cluster.cell().runner.wait_stdout(logout_at_cell("r-session"), 10s)) << cluster.cell().runner.out();
    EXPECT_TRUE(cluster.master().wait_log("[MASTER_LOGOUT] user_id:r-session "));
}

INSTANTIATE_TEST_SUITE_P(Transports, RouterClusterPlayers,
                         ::testing::Values(kTcp, transport_case{"websocket", player_client::transport::plain, true},
                                           transport_case{"tls", player_client::transport::tls, false},
                                           transport_case{"tls_websocket", player_client::transport::tls, true}),
                         transport_label);

// A second login of a player, on the same router or on another router of the same server, sends
// the first session {"Code":105} and closes it; the kicked session logs nobody out.
TEST(RouterClusterKick, ASecondLoginKicksTheFirst) {
    router_cluster::options o;
    o.routers = 2;
    router_cluster cluster(o);

    struct kick_case {
        const char* role_id;
        std::size_t second_router;
    };
    for (const kick_case& c : {kick_case{"r-kick-same", 0}, kick_case{"r-kick-other", 1}}) {
        SCOPED_TRACE(c.role_id);
        const auto first = logged_in(cluster, 0, c.role_id);
        ASSERT_TRUE(first);
        // The master's news of the first login reaches every router before the second login, as
        // it does when a player logs in again: news that came later would be older than that login.
        ASSERT_TRUE(
            cluster.master().wait_log("[MASTER_REG] user_id:" + std::string(c.role_id) + " server_id:1 router_id:7 "));
        std::this_thread::sleep_for(1s);
        const auto second = logged_in(cluster, c.second_router, c.role_id);
        ASSERT_TRUE(second);
        EXPECT_EQ(player_client::error_code_text(first->read_payload(10s)), "{\"Code\":105}");
        EXPECT_TRUE(first->wait_closed(10s));

        // Only the second session's close logs the player out.
        second->close();
        EXPECT_TRUE(cluster.master().wait_log("[MASTER_LOGOUT] user_id:" + std::string(c.role_id) + " "));
        EXPECT_TRUE(cluster.cell().runner.wait_stdout(logout_at_cell(c.role_id), 10s));
        // A second logout would follow within moments.
        cluster.cell().runner.wait_for([] { return false; }, 1s);
        EXPECT_EQ(count_of(cluster.master().log(), "[MASTER_LOGOUT] user_id:" + std::string(c.role_id) + " "), 1u);
        EXPECT_EQ(count_of(cluster.cell().runner.out(), logout_at_cell(c.role_id)), 1u);
    }
}

}  // namespace vorn::test
