// The links of the component registry between real processes: routers and cells dial the master
// and dial it again while it is away, dead or silent; the master's component messages (the
// add-component list, login statistics and the load view) byte for byte, as peers written here
// receive them; stale logouts; and a start whose master address does not resolve.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "programs/program_fixture.h"
#include "server/inner/inner_component_message.h"
#include "server/inner/inner_login_message.h"
#include "server/inner/inner_message.h"
#include "support/inner_peer.h"
#include "support/process_runner.h"
#include "support/redis_server.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Seconds between two checks of the master link in these tests.
constexpr unsigned kCheckSeconds = 2;
// What a loaded machine may add to a bound of the system (still far below the default check
// period of 30 s).
constexpr auto kSlack = 16000ms;
// A name whose first label is longer than DNS allows: the resolver refuses it before asking anyone.
const std::string kUnresolvable = std::string(64, 'a') + ".invalid";

const std::string kCellHello = "--- receive hello! from app(name:cellapp key:cellapp-1-3-127.0.0.1:";
const std::string kRouterHello = "--- receive hello! from app(name:routerapp key:routerapp-1-4-127.0.0.1:";

// A cell (game module, id 3) or a router (id 4) of server 1 whose master is at master_port.
std::unique_ptr<inner_process> member(const std::string& program, std::uint16_t master_port,
                                        unsigned session_timeout = 0) {
    const bool cell = program == "cell";
    config_spec spec{component_name_of(program), cell ? "game" : "null", 1, cell ? 3u : 4u};
    spec.master_port = master_port;
    spec.keepalive_timeout = kCheckSeconds;
    spec.session_timeout = session_timeout;
    return std::make_unique<inner_process>(program, spec);
}

std::unique_ptr<inner_process> master_on(std::uint16_t port, int broadcast_period_seconds = -1) {
    config_spec spec{component_name_of("master"), "null", 1, 0};
    spec.broadcast_period_seconds = broadcast_period_seconds;
    auto master = std::make_unique<inner_process>("master", spec);
    master->start(port);
    return master;
}

// Big-endian fields in the layout of the inner messages, written by hand.
class wire {
public:
    wire& u8(std::uint8_t v) {
        bytes_.push_back(static_cast<char>(v));
        return *this;
    }
    wire& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
    wire& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v)); }
    wire& str(const std::string& s) {
        u16(static_cast<std::uint16_t>(s.size()));
        bytes_ += s;
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// The header of the master's component messages: type 1, source master (1), module 0, id "0".
wire master_message(std::uint16_t command) { return wire().u8(1).u8(1).u8(0).str("0").u16(command); }

std::uint16_t command_of(const std::string& payload) {
    if (payload.empty() || static_cast<std::uint8_t>(payload[0]) != NETWORK_MESSAGE_TYPE_COMPONENT) return 0;
    message_packet packet(payload.size(), reinterpret_cast<const std::uint8_t*>(payload.data()));
    try {
        inner_message::read_message_type(packet);
        return inner_message::read_component_header(packet).command;
    } catch (const std::exception&) {
        return 0;
    }
}

// The next frame that is neither a keep-alive nor a load view; empty when none came in time.
std::string next_message(inner_peer& peer, milliseconds limit = kExpectedWithin) {
    const auto deadline = steady::now() + limit;
    while (steady::now() < deadline) {
        const std::string frame =
            peer.read_frame(std::chrono::duration_cast<milliseconds>(deadline - steady::now()) + 1ms);
        if (frame.empty()) return frame;
        if (static_cast<std::uint8_t>(frame[0]) == NETWORK_MESSAGE_NULL || command_of(frame) == CMD_PLAYER_LOAD_VIEW)
            continue;
        return frame;
    }
    return std::string();
}

// Load views until one equals `expected`; the last one seen otherwise.
std::string await_load_view(inner_peer& peer, const std::string& expected, milliseconds limit = kExpectedWithin) {
    const auto deadline = steady::now() + limit;
    std::string last;
    while (steady::now() < deadline && last != expected) {
        const std::string frame = peer.read_frame(std::chrono::duration_cast<milliseconds>(deadline - steady::now()));
        if (command_of(frame) == CMD_PLAYER_LOAD_VIEW) last = frame;
        if (peer.closed) break;
    }
    return last;
}

std::string login_report(const std::string& role_id, std::uint32_t player_cell_id) {
    network::io_buffer out(0);
    inner_message::write_login_register_report(out, role_id, player_cell_id);
    return bytes_of(out);
}

std::string logout_report(const std::string& role_id, std::uint32_t router_id) {
    network::io_buffer out(0);
    inner_message::write_login_logout_report(out, role_id, router_id);
    return bytes_of(out);
}

// A player cell of server 1 listening (as its hello says) on 127.0.0.1:9005.
peer_identity player_cell(std::uint32_t id) {
    peer_identity who = cell_identity(id, MODULE_CELL_PLAYER, 1);
    who.listen_port = static_cast<std::uint16_t>(9000 + id);
    return who;
}

// A peer that said hello and was welcomed.
std::unique_ptr<inner_peer> welcomed(std::uint16_t port, const peer_identity& who) {
    auto peer = std::make_unique<inner_peer>(port);
    peer->say_hello(who);
    if (peer->await_welcome().empty()) throw std::runtime_error("no welcome");
    return peer;
}

// A listening loopback socket that accepts and never answers.
class silent_master {
public:
    silent_master() : fd_(listen_loopback(0)) {
        if (fd_ < 0) throw std::runtime_error("silent master: no listener");
    }
    ~silent_master() { stop_listening(); }
    std::uint16_t port() const { return port_; }

    // The next connection, or -1 when none came in time.
    int accept_one(milliseconds limit) {
        const int fd = accept_within(fd_, limit);
        if (fd >= 0) accepted_.push_back(fd);
        return fd;
    }
    // True when the other end closed `fd` within the limit (what it sent meanwhile is read).
    static bool closed_by_peer(int fd, milliseconds limit) {
        const auto deadline = steady::now() + limit;
        char sink[4096];
        while (steady::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady::now());
            if (::poll(&p, 1, static_cast<int>(left.count()) + 1) != 1) continue;
            if (::recv(fd, sink, sizeof(sink), 0) <= 0) return true;
        }
        return false;
    }
    // Closes the listener and every accepted connection, so that the port may be taken by the
    // real master.
    void stop_listening() {
        for (const int fd : accepted_) ::close(fd);
        accepted_.clear();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    std::uint16_t port_ = local_port(fd_);
    std::vector<int> accepted_;
};

}  // namespace

// A cell and a router started while the master is not there keep dialling it (the cell's failed
// dials are logged as its link closing), and both link within one check period of the master
// coming up. The master then announces the cell to the router, which dials it.
TEST(RegistryLinks, MembersStartedBeforeTheMasterLinkWhenItComesUp) {
    const std::uint16_t master_port = vorn_test::free_loopback_port();
    auto cell = member("cell", master_port);
    auto router = member("router", master_port);
    cell->start();
    router->start();
    EXPECT_TRUE(cell->wait_log("base_work_handler closed-2! (from name:masterapp", 2));
    EXPECT_TRUE(cell->runner.running());
    EXPECT_TRUE(router->runner.running());

    auto master = master_on(master_port);
    const auto up = steady::now();
    const auto limit = std::chrono::seconds(kCheckSeconds) + kSlack;
    EXPECT_TRUE(master->wait_log(kCellHello, 1, limit));
    EXPECT_TRUE(master->wait_log(kRouterHello, 1, std::chrono::duration_cast<milliseconds>(up + limit - steady::now())));
    EXPECT_LT(steady::now() - up, limit);
    EXPECT_TRUE(cell->wait_log("--- receive welcome"));

    // The router dials the cell the master announced, and is welcomed by both.
    EXPECT_TRUE(cell->wait_log(kRouterHello));
    EXPECT_TRUE(router->wait_log("--- receive welcome", 2));
    // The announced cell is registered before its channel exists.
    EXPECT_TRUE(router->wait_log("components: add_component! (name:cellapp key: server_id:1 component_id:3 "));
}

// A master killed with SIGKILL and started again on its port gets the hello of every live
// component within one check period; the router's link to the cell is not touched.
TEST(RegistryLinks, AMasterKilledAndStartedAgainIsJoinedByEveryMember) {
    const std::uint16_t master_port = vorn_test::free_loopback_port();
    auto master = master_on(master_port);
    auto cell = member("cell", master_port);
    auto router = member("router", master_port);
    cell->start();
    router->start();
    ASSERT_TRUE(master->wait_log(kCellHello));
    ASSERT_TRUE(master->wait_log(kRouterHello));
    ASSERT_TRUE(cell->wait_log(kRouterHello));

    master->runner.send_signal(SIGKILL);
    master->runner.wait();
    master = master_on(master_port);
    const auto up = steady::now();
    const auto limit = std::chrono::seconds(kCheckSeconds) + kSlack;
    EXPECT_TRUE(master->wait_log(kCellHello, 1, limit));
    EXPECT_TRUE(master->wait_log(kRouterHello, 1, std::chrono::duration_cast<milliseconds>(up + limit - steady::now())));
    EXPECT_TRUE(master->wait_log("components: add_component! ", 2));
    EXPECT_TRUE(cell->wait_log("--- receive welcome", 2));
    EXPECT_TRUE(router->wait_log("--- receive welcome", 3));
    EXPECT_EQ(count_of(cell->log(), "components: remove_component! key_routerapp"), 0u);
    EXPECT_EQ(count_of(cell->log(), kRouterHello), 1u);
}

// The master's 102, 104 and 105 messages, byte for byte: a new router is told the cells before
// it is welcomed; a login and a logout on one router are told to the other router of its
// server; the load view counts the player cells' players.
TEST(RegistryLinks, TheMastersComponentMessagesByteForByte) {
    auto master = master_on(0, 1);
    auto cell = welcomed(master->port(), player_cell(5));

    const std::string announce = master_message(CMD_ADD_COMPONENT)
                                     .u8(CELLAPP_TYPE)
                                     .u16(1)
                                     .u32(1)
                                     .u8(MODULE_CELL_PLAYER)
                                     .u32(5)
                                     .str("127.0.0.1")
                                     .u16(9005)
                                     .bytes();
    const std::string welcome = welcome_payload(MASTERAPP_TYPE, MODULE_NULL, 0);
    std::vector<std::unique_ptr<inner_peer>> routers;
    for (std::uint32_t id = 1; id <= 2; ++id) {
        routers.push_back(std::make_unique<inner_peer>(master->port()));
        routers.back()->say_hello(router_identity(id));
        EXPECT_EQ(next_message(*routers.back()), announce) << id;
        EXPECT_EQ(next_message(*routers.back()), welcome) << id;
    }
    inner_peer& r1 = *routers[0];
    inner_peer& r2 = *routers[1];

    r1.send_frame(login_report("role-a", 5));
    EXPECT_EQ(next_message(r2),
              master_message(CMD_UPDATE_CLIENT_LOGIN_STATISTICS).str("register").str("role-a").u32(1).u32(5).bytes());
    const std::string one_player = master_message(CMD_PLAYER_LOAD_VIEW).u32(1).u32(1).u32(5).u32(1).bytes();
    EXPECT_EQ(await_load_view(r1, one_player), one_player);

    r1.send_frame(logout_report("role-a", 1));
    EXPECT_EQ(next_message(r2),
              master_message(CMD_UPDATE_CLIENT_LOGIN_STATISTICS).str("logout").str("role-a").u32(1).bytes());
    const std::string nobody = master_message(CMD_PLAYER_LOAD_VIEW).u32(0).bytes();
    EXPECT_EQ(await_load_view(r2, nobody), nobody);
    // The reporting router is told nothing of its own players.
    EXPECT_EQ(next_message(r1, 500ms), "");
    EXPECT_TRUE(r1.timed_out);
}

// A logout from a router that no longer holds the player, and one that names another router's
// player, are ignored with the stale-logout warning (the master takes the router from the
// link): registrations and counts stay.
TEST(RegistryLinks, StaleAndForeignLogoutsChangeNothing) {
    auto master = master_on(0, 1);
    auto cell5 = welcomed(master->port(), player_cell(5));
    auto cell6 = welcomed(master->port(), player_cell(6));
    auto r1 = welcomed(master->port(), router_identity(1));
    auto r2 = welcomed(master->port(), router_identity(2));

    r1->send_frame(login_report("role-a", 5));
    ASSERT_TRUE(master->wait_log("[MASTER_REG] user_id:role-a server_id:1 router_id:1 "));
    r2->send_frame(login_report("role-a", 5));
    ASSERT_TRUE(master->wait_log("[MASTER_REG] user_id:role-a server_id:1 router_id:2 "));
    r2->send_frame(login_report("role-b", 6));
    ASSERT_TRUE(master->wait_log("[MASTER_REG] user_id:role-b "));

    r1->send_frame(logout_report("role-a", 1));  // stale: role-a moved to router 2
    r1->send_frame(logout_report("role-b", 2));  // names router 2, arrives on router 1's link
    EXPECT_TRUE(master->wait_log("record_player_logout 忽略过期登出 user_id:role-a logout:1:1 current:1:2"));
    EXPECT_TRUE(master->wait_log("record_player_logout 忽略过期登出 user_id:role-b logout:1:1 current:1:2"));
    const std::string both = master_message(CMD_PLAYER_LOAD_VIEW).u32(2).u32(1).u32(5).u32(1).u32(1).u32(6).u32(1).bytes();
    EXPECT_EQ(await_load_view(*r1, both), both);

    // The holder's logout counts.
    r2->send_frame(logout_report("role-b", 2));
    const std::string one = master_message(CMD_PLAYER_LOAD_VIEW).u32(1).u32(1).u32(5).u32(1).bytes();
    EXPECT_EQ(await_load_view(*r1, one), one);
}

// Links opened and closed over and over (routers with players, player cells, closed and reset)
// leave the master as it was: every peer leaves the registry with its registrations, the counts
// go back to none, and the same identities register again.
TEST(RegistryLinks, LinksOpenedAndClosedLeaveTheMasterAsItWas) {
    auto master = master_on(0, 1);
    auto observer = welcomed(master->port(), router_identity(1, 2));
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        auto cell = welcomed(master->port(), player_cell(5));
        auto router = welcomed(master->port(), router_identity(7));
        router->send_frame(login_report("role-" + std::to_string(round), 5));
        router->send_frame(login_report("role-x", 5));
        ASSERT_TRUE(master->wait_log("[MASTER_REG] user_id:role-" + std::to_string(round) + " ")) << round;
        if (round % 2 == 0) {
            router->close();
            cell->reset();
        } else {
            cell->close();
            router->reset();
        }
        ASSERT_TRUE(master->wait_log("components: remove_component! key_", 2 * (round + 1))) << round;
    }
    const std::string nobody = master_message(CMD_PLAYER_LOAD_VIEW).u32(0).bytes();
    EXPECT_EQ(await_load_view(*observer, nobody), nobody);
    const std::string log = master->log();
    EXPECT_EQ(count_of(log, "components: add_component! "), 1u + 2 * kRounds);
    EXPECT_EQ(count_of(log, "components: remove_component! key_"), 2u * kRounds);
    // Each removal found the observer and the one peer left of its round at most.
    EXPECT_EQ(count_of(log, " apps=4 "), 0u);
    EXPECT_EQ(count_of(log, "[MasterClean] key="), 2u * kRounds);
    auto again = welcomed(master->port(), router_identity(7));
    auto cell_again = welcomed(master->port(), player_cell(5));
    EXPECT_FALSE(observer->wait_closed(10ms));
}

class RegistryLinksFaults : public ::testing::TestWithParam<std::string> {};

// A master that accepts and then says nothing: the link is closed by the session time-out and
// dialled again; once the real master listens on that port the member links.
TEST_P(RegistryLinksFaults, AMasterThatAcceptsAndStaysSilentIsLeftAndDialledAgain) {
    silent_master silent;
    auto process = member(GetParam(), silent.port(), 2);
    process->start();
    const auto first_at = steady::now();
    const int first = silent.accept_one(10000ms);
    ASSERT_GE(first, 0);
    EXPECT_TRUE(silent_master::closed_by_peer(first, 2000ms + std::chrono::seconds(kCheckSeconds) + kSlack));
    EXPECT_GE(steady::now() - first_at, 1500ms);
    EXPECT_GE(silent.accept_one(std::chrono::seconds(kCheckSeconds) + kSlack), 0);
    EXPECT_TRUE(process->runner.running());

    silent.stop_listening();
    auto master = master_on(silent.port());
    EXPECT_TRUE(master->wait_log(GetParam() == "cell" ? kCellHello : kRouterHello, 1,
                                 std::chrono::seconds(2 + kCheckSeconds) + kSlack));
}

// A master address that does not resolve ends the start with status 1.
TEST_P(RegistryLinksFaults, AMasterNameThatDoesNotResolveEndsTheStartWithOne) {
    process_runner runner(program_path(GetParam()));
    vorn_test::redis_server redis;
    config_spec spec{component_name_of(GetParam()), GetParam() == "cell" ? "game" : "null", 1, 3, runner.file("logs")};
    spec.master_ip = kUnresolvable;
    write_text_file(runner.file("conf.xml"), config_xml(spec, redis));
    const exit_info info = runner.run({"--console", "--with-config", "conf.xml"});
    ASSERT_TRUE(info.exited) << info;
    EXPECT_EQ(info.code, 1);
    EXPECT_NE(runner.err().find("exception: resolve"), std::string::npos) << runner.err();
}

INSTANTIATE_TEST_SUITE_P(CellAndRouter, RegistryLinksFaults, ::testing::Values("cell", "router"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace vorn::test
