// Admission at accept in real programs: the inner listener's allow list (cell and master) and the
// router's bound on player connections per address, each refusing a peer before anything is read
// from it. Peers connect from other loopback addresses (127.0.0.2, ...) to be told apart.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "programs/program_fixture.h"
#include "programs/router_cluster.h"
#include "support/inner_peer.h"
#include "support/player_client.h"
#include "support/process_runner.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using vorn_test::player_client;

struct program_case {
    const char* program;
    const char* module_name;
    std::uint32_t id;
};
const program_case kCell{"cell", "game", 3};
const program_case kMaster{"master", "null", 0};

void PrintTo(const program_case& p, std::ostream* os) { *os << p.program; }
std::string program_label(const ::testing::TestParamInfo<program_case>& info) { return info.param.program; }

config_spec inner_spec(const program_case& p, const std::string& inner_allow) {
    config_spec spec{component_name_of(p.program), p.module_name, 1, p.id};
    spec.general_xml = "<inner_allow>" + inner_allow + "</inner_allow>";
    return spec;
}

class InnerAllow : public ::testing::TestWithParam<program_case> {};

}  // namespace

// With the list at 127.0.0.2/32, a peer from 127.0.0.1 is closed at once, its hello never read
// (by the refusal, not the 5 s connect timer), while a peer from 127.0.0.2 is welcomed.
TEST_P(InnerAllow, OnlyListedAddressesReachTheInnerListener) {
    const program_case& p = GetParam();
    inner_process process(p.program, inner_spec(p, "127.0.0.2/32"));
    process.start();

    inner_peer outsider(process.port());
    try {
        outsider.say_hello(router_identity(7));
    } catch (const std::exception&) {
        // already closed
    }
    EXPECT_TRUE(outsider.wait_closed());
    EXPECT_TRUE(process.wait_log("[InnerAllow] connection refused -- ip:127.0.0.1"));

    inner_peer insider(process.port(), "127.0.0.2");
    insider.say_hello(router_identity(7));
    EXPECT_FALSE(insider.await_welcome().empty());
    const std::string log = process.log();
    EXPECT_EQ(count_of(log, "--- receive hello! from app"), 1u);
    EXPECT_NE(log.find("--- receive hello! from app(name:routerapp key:routerapp-1-7-127.0.0.2:"), std::string::npos);
    EXPECT_EQ(count_of(log, "[InnerAllow]"), 1u);
    EXPECT_EQ(count_of(log, "connect timeout"), 0u);
}

// Entries of both families, networks and single addresses; an IPv4-mapped peer is taken as its
// IPv4 address, and an empty list admits everyone.
TEST_P(InnerAllow, NetworksOfBothFamiliesAndTheEmptyList) {
    const program_case& p = GetParam();
    struct list_case {
        const char* list;
        const char* from;
        bool admitted;
    };
    const list_case cases[] = {
        {"", "127.0.0.9", true},
        {"10.1.0.0/16, 127.0.0.0/30 ,::1/128", "127.0.0.3", true},
        {"10.1.0.0/16, 127.0.0.0/30 ,::1/128", "127.0.0.4", false},
        {"::ffff:127.0.0.5/128", "127.0.0.5", true},
        {"::1", "127.0.0.1", false},
    };
    for (const list_case& c : cases) {
        inner_process process(p.program, inner_spec(p, c.list));
        process.start();
        inner_peer peer(process.port(), c.from);
        try {
            peer.say_hello(router_identity(8));
        } catch (const std::exception&) {
        }
        const std::string welcome = peer.await_welcome();
        const std::string refusal = std::string("[InnerAllow] connection refused -- ip:") + c.from;
        if (c.admitted) {
            EXPECT_FALSE(welcome.empty()) << c.list << " " << c.from;
            // A refusal would have been written at the accept, before the welcome.
            EXPECT_EQ(count_of(process.log(), refusal), 0u) << c.list << " " << c.from;
        } else {
            EXPECT_TRUE(welcome.empty() && peer.closed) << c.list << " " << c.from;
            EXPECT_TRUE(process.wait_log(refusal)) << c.list << " " << c.from;
            EXPECT_EQ(count_of(process.log(), refusal), 1u) << c.list << " " << c.from;
        }
    }
}

// An entry that is not an address or a network ends the start with 7 and an error line naming it.
TEST_P(InnerAllow, AnEntryThatDoesNotParseEndsTheStartWithSeven) {
    const program_case& p = GetParam();
    for (const char* bad : {"127.0.0.1/33", "10.0.0.256", "::1/129", "127.0.0.0/8,", "localhost", "10.0.0.0/"}) {
        process_runner runner(program_path(p.program));
        vorn_test::redis_server redis;
        config_spec spec = inner_spec(p, std::string("127.0.0.1, ") + bad);
        spec.logpath = runner.file("logs");
        write_text_file(runner.file("conf.xml"), config_xml(spec, redis));
        const exit_info info = runner.run({"--console", "--with-config", "conf.xml"});
        ASSERT_TRUE(info.exited) << bad << ": " << info;
        EXPECT_EQ(info.code, 7) << bad;
        EXPECT_EQ(runner.out(), "start fail:7\n") << bad;
        std::string entry = bad;
        if (entry == "127.0.0.0/8,") entry = "";
        EXPECT_NE(runner.err().find("serverapp.general.inner_allow: entry is not an address or network -- entry:\"" +
                                    entry + "\""),
                  std::string::npos)
            << bad << ": " << runner.err();
    }
}

INSTANTIATE_TEST_SUITE_P(CellAndMaster, InnerAllow, ::testing::Values(kCell, kMaster), program_label);

// The list holds for what the inner listener accepts, never for the links a process dials: a
// cell whose list leaves out 127.0.0.1 still links to its master there.
TEST(InnerAllowLinks, ACellsOwnLinkToTheMasterIsNotChecked) {
    inner_process master("master", config_spec{"masterapp", "null", 1, 0});
    master.start();
    config_spec spec = inner_spec(kCell, "127.0.0.2/32");
    spec.master_port = master.port();
    inner_process cell("cell", spec);
    cell.start();
    EXPECT_TRUE(master.wait_log("--- receive hello! from app(name:cellapp"));
    EXPECT_TRUE(cell.wait_log("--- receive welcome"));
    EXPECT_EQ(count_of(cell.log(), "[InnerAllow]"), 0u);
    EXPECT_EQ(count_of(master.log(), "components: remove_component!"), 0u);
}

// With the bound at 50: the 51st player connection from one address is closed at once, before
// anything is read and without a strike, while other addresses log in; a connection that closes
// leaves the count; a white-listed address is not bounded.
TEST(PerAddressBound, TheConnectionOverTheBoundIsClosedAtOnce) {
    router_cluster::options o;
    o.general_xml = "<client_connections_per_address>50</client_connections_per_address>";
    router_cluster cluster(o);
    program_process& router = cluster.router();
    cluster.redis.command({"SADD", "white_List", "127.0.0.4"});

    player_client::options from2;
    from2.from = "127.0.0.2";
    std::vector<std::unique_ptr<player_client>> open;
    for (int i = 0; i < 50; ++i) {
        open.push_back(logged_in(cluster, 0, "bound-" + std::to_string(i), from2));
        ASSERT_TRUE(open.back()) << i;
    }
    player_client over(router.port(), from2);
    try {
        over.send_payload(player_client::login("bound-over"));
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(over.wait_closed());
    EXPECT_EQ(over.read_payload(100ms), "");
    EXPECT_TRUE(router.wait_log("[PerAddress] connection refused -- ip:127.0.0.2 open:50 limit:50"));

    player_client::options from3;
    from3.from = "127.0.0.3";
    EXPECT_TRUE(logged_in(cluster, 0, "other-address", from3));

    // One of the 50 goes: its place is free again once the router has seen the close.
    open.front()->close();
    open.erase(open.begin());
    EXPECT_TRUE(cluster.wait_for([&] {
        player_client again(router.port(), from2);
        again.send_payload(player_client::login("bound-again"));
        return player_client::is_login_ok(again.read_payload(3s));
    }));

    player_client::options from4;
    from4.from = "127.0.0.4";
    std::vector<std::unique_ptr<player_client>> white;
    for (int i = 0; i < 60; ++i) {
        white.push_back(logged_in(cluster, 0, "white-" + std::to_string(i), from4));
        ASSERT_TRUE(white.back()) << i;
    }
    const std::string log = router.log();
    EXPECT_EQ(count_of(log, "[PerAddress] connection refused -- ip:127.0.0.4"), 0u);
    EXPECT_EQ(count_of(log, "[PerAddress] connection refused -- ip:127.0.0.3"), 0u);
    EXPECT_EQ(count_of(log, "[Blacklist]"), 0u);
    EXPECT_EQ(cluster.redis.command({"KEYS", "black*"}), "");
}

}  // namespace vorn::test
