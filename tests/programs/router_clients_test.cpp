// Players against a real router program in a cluster (Redis, master, routers, a player cell when
// asked), with clients written here over TCP, WebSocket and TLS: refused logins, the connect
// timer, address admission and automatic bans, a port already taken.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "programs/router_cluster.h"
#include "support/player_client.h"
#include "support/test_certificate.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using vorn_test::player_client;

bool is_tls(const transport_case& t) { return t.over == player_client::transport::tls; }

// The error reply a login of `role_id` gets before its connection closes; "" when there is none
// or the connection stays open.
std::string refused_login(std::uint16_t port, const transport_case& t, const std::string& role_id) {
    player_client client(port, options_of(t));
    client.send_payload(player_client::login(role_id));
    const std::string code = player_client::error_code_text(client.read_payload(10s));
    return client.wait_closed(10s) ? code : std::string();
}

class RouterPlayers : public ::testing::TestWithParam<transport_case> {};

}  // namespace

// With no player cell a login gets {"Code":100} and is closed; the address record of a login
// that failed is not written. Every refused role id gets {"Code":106} and is closed.
TEST_P(RouterPlayers, RefusedLoginsGetTheirErrorReply) {
    router_cluster::options o;
    o.player_cell = false;
    o.tls = is_tls(GetParam());
    router_cluster cluster(o);
    const std::uint16_t port = cluster.router().port();

    EXPECT_EQ(refused_login(port, GetParam(), "r-nocell"), "{\"Code\":100}");
    EXPECT_EQ(cluster.redis.command({"EXISTS", "r-nocell"}, 1), "0");

    for (const std::string& role_id : vorn_test::refused_role_ids()) {
        EXPECT_EQ(refused_login(port, GetParam(), role_id), "{\"Code\":106}") << ::testing::PrintToString(role_id);
    }
}

// A client that never logs in is closed by the connect timer, heartbeats or not.
TEST_P(RouterPlayers, AClientThatNeverLogsInIsClosed) {
    router_cluster::options o;
    o.player_cell = false;
    o.tls = is_tls(GetParam());
    router_cluster cluster(o);

    player_client silent(cluster.router().port(), options_of(GetParam()));
    player_client beating(cluster.router().port(), options_of(GetParam()));
    const auto connected = std::chrono::steady_clock::now();
    while (!beating.closed && std::chrono::steady_clock::now() - connected < 20s) {
        beating.send_payload(player_client::heartbeat());
        beating.wait_closed(500ms);
    }
    EXPECT_TRUE(beating.closed);
    EXPECT_TRUE(silent.wait_closed(20s));
    EXPECT_GE(std::chrono::steady_clock::now() - connected, 4s);
    EXPECT_TRUE(cluster.router().wait_log("### base_work_handler connect timeout ### -- ip:127.0.0.1", 2));
}

// A player's close writes the "[ConnClose]" line; stopping the router then writes none for the
// accepts it aborts, which never had a player.
TEST_P(RouterPlayers, OnlyAPlayerConnectionWritesTheCloseLine) {
    router_cluster::options o;
    o.player_cell = false;
    o.tls = is_tls(GetParam());
    router_cluster cluster(o);
    {
        player_client client(cluster.router().port(), options_of(GetParam()));
        client.send_payload(player_client::heartbeat());
    }
    ASSERT_TRUE(cluster.router().wait_log("[ConnClose] player connection closing -- ip:127.0.0.1"));
    cluster.router().stop();
    EXPECT_EQ(count_of(cluster.router().log(), "[ConnClose]"), 1u) << cluster.router().log();
}

INSTANTIATE_TEST_SUITE_P(Transports, RouterPlayers, ::testing::Values(kTcp, kWebSocket, kTls, kTlsWebSocket),
                         transport_label);

// The TLS listener of the router program takes TLS 1.2 and later only: a client that offers only
// TLS 1.0 or 1.1 (at security level 0, so the client itself would go on) fails on the router's
// alert.
TEST(RouterTls, AnOlderVersionIsRefused) {
    router_cluster::options o;
    o.player_cell = false;
    o.tls = true;
    router_cluster cluster(o);
    std::size_t refused = 0;
    for (const int version : {TLS1_VERSION, TLS1_1_VERSION}) {
        SCOPED_TRACE(version);
        player_client::options old = options_of(kTls);
        old.tls_max_version = version;
        try {
            player_client client(cluster.router().port(), old);
            ADD_FAILURE() << "handshake succeeded";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("alert protocol version"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(cluster.router().wait_log("[TlsHandshake] handshake failed, closing -- ip:127.0.0.1", ++refused));
    }
}

// A TLS router starts only with both certificate paths in Redis naming files OpenSSL takes, a
// certificate and its own key: each other case ends the start with its code and line.
TEST(RouterTls, CertificateStartMatrix) {
    temp_dir files("vorn_certs");
    const vorn_test::test_certificate good = vorn_test::make_test_certificate(files.path(), "good");
    const vorn_test::test_certificate other = vorn_test::make_test_certificate(files.path(), "other");
    const std::string not_pem = files.file("not_pem.crt");
    write_text_file(not_pem, "not a certificate\n");
    const auto path_record = [](const std::string& path) { return "{\"Path\":\"" + path + "\"}"; };
    struct start_case {
        const char* what;
        std::string crt;  // value of the certificate record; "" leaves it out
        std::string key;  // value of the key record; "" leaves it out
        const char* out;  // expected on standard output ("start fail:-1") or standard error
        std::string line;  // expected in the log files; "" for none
    };
    const std::string empty_paths = "ssl=1 但证书路径为空: ssl_crt_file_=<empty> ssl_crt_key_file_=<empty>";
    const start_case cases[] = {
        {"no records", "", "", "start fail:-1", empty_paths},
        {"empty paths", path_record(""), path_record(""), "start fail:-1", empty_paths},
        {"key path empty", path_record(good.crt), path_record(""), "start fail:-1",
         "ssl=1 但证书路径为空: ssl_crt_file_=" + good.crt + " ssl_crt_key_file_=<empty>"},
        {"path a number", R"({"Path":3})", path_record(good.key), "start fail:-1",
         R"(ssl_crt:Crt_File 缺少合法 Path（按空值处理）: {"Path":3})"},
        {"record not JSON", path_record(good.crt), "key.pem", "start fail:-1",
         "ssl_crt:Crt_Key_File 缺少合法 Path（按空值处理）: key.pem"},
        {"no such certificate file", path_record(files.file("none.crt")), path_record(good.key), "start fail:-1", ""},
        {"no such key file", path_record(good.crt), path_record(files.file("none.key")), "start fail:-1", ""},
        {"certificate not PEM", path_record(not_pem), path_record(good.key), "exception: use_certificate_chain_file:",
         ""},
        {"certificate a directory", path_record(files.path()), path_record(good.key),
         "exception: use_certificate_chain_file:", ""},
        {"key not PEM", path_record(good.crt), path_record(not_pem), "exception: use_private_key_file:", ""},
        {"key of another certificate", path_record(good.crt), path_record(other.key),
         "exception: use_private_key_file:", ""},
    };
    for (const start_case& c : cases) {
        SCOPED_TRACE(c.what);
        vorn_test::redis_server redis;
        if (!c.crt.empty()) redis.command({"SET", "ssl_crt:Crt_File", c.crt});
        if (!c.key.empty()) redis.command({"SET", "ssl_crt:Crt_Key_File", c.key});
        config_spec spec{component_name_of("router"), "null", 1, 7};
        spec.ssl = true;
        process_runner runner(program_path("router"));
        spec.logpath = runner.file("logs");
        write_text_file(runner.file("conf.xml"), config_xml(spec, redis));
        const exit_info info = runner.run({"--console", "--with-config", "conf.xml"}, 20s);
        ASSERT_TRUE(info.exited) << info;
        EXPECT_EQ(info.code, 1);
        EXPECT_NE((runner.out() + runner.err()).find(c.out), std::string::npos) << runner.out() << runner.err();
        std::string log;
        for (const std::string& file : files_with_suffix(runner.file("logs"), ".log")) log += read_text_file(file);
        if (!c.line.empty()) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
    }
}

// A black-listed address is closed before anything is read; oversize frames strike the address
// and the third bans it, with the keys and times the ban rules give.
TEST(RouterAdmission, BlackListAndAutomaticBan) {
    router_cluster::options o;
    o.player_cell = false;
    router_cluster cluster(o);
    program_process& router = cluster.router();
    vorn_test::redis_server& redis = cluster.redis;

    redis.command({"SADD", "black_List", "127.0.0.1"});
    {
        player_client client(router.port());
        client.send_payload(player_client::login("r-black"));
        EXPECT_TRUE(client.wait_closed(10s));
        EXPECT_EQ(client.read_payload(100ms), "");
    }
    EXPECT_TRUE(router.wait_log("ip:127.0.0.1 belongs blacklist"));
    EXPECT_EQ(count_of(router.log(), "channel::handle_client_register"), 0u);
    redis.command({"SREM", "black_List", "127.0.0.1"});

    // A frame header announcing more than any frame may hold.
    const std::string oversize("\xff\xff\xff\x7f\x00\x00\x00\x00", 8);
    for (int strike = 1; strike <= 3; ++strike) {
        player_client client(router.port());
        client.send_raw(oversize);
        EXPECT_TRUE(client.wait_closed(10s)) << strike;
    }
    EXPECT_TRUE(router.wait_log("[Blacklist] strike ip=127.0.0.1 n=1/3"));
    EXPECT_TRUE(router.wait_log("[Blacklist] strike ip=127.0.0.1 n=2/3"));
    EXPECT_TRUE(router.wait_log("[Blacklist] auto-ban ip=127.0.0.1 level=1 ttl=60s strikes=3"));

    EXPECT_EQ(redis.command({"GET", "black_strike:127.0.0.1"}), "3");
    const int strike_ttl = std::stoi(redis.command({"TTL", "black_strike:127.0.0.1"}));
    EXPECT_GT(strike_ttl, 500);
    EXPECT_LE(strike_ttl, 600);
    EXPECT_EQ(redis.command({"GET", "black_level:127.0.0.1"}), "1");
    const int level_ttl = std::stoi(redis.command({"TTL", "black_level:127.0.0.1"}));
    EXPECT_GT(level_ttl, 86000);
    EXPECT_LE(level_ttl, 86400);
    EXPECT_EQ(redis.command({"GET", "black_auto:127.0.0.1"}), "1");
    const int ban_ttl = std::stoi(redis.command({"TTL", "black_auto:127.0.0.1"}));
    EXPECT_GT(ban_ttl, 0);
    EXPECT_LE(ban_ttl, 60);

    // Banned: the next connection is closed before any read.
    player_client banned(router.port());
    banned.send_payload(player_client::login("r-banned"));
    EXPECT_TRUE(banned.wait_closed(10s));
    EXPECT_TRUE(router.wait_log("ip:127.0.0.1 belongs blacklist", 2));
}

// A player port already taken ends the router's start with 11.
TEST(RouterListener, APortAlreadyTakenEndsTheStartWithEleven) {
    const taken_port_run run = run_on_taken_port("router", config_spec{component_name_of("router"), "null", 1, 7});
    ASSERT_TRUE(run.info.exited) << run.info;
    EXPECT_EQ(run.info.code, 11);
    EXPECT_TRUE(has_line(run.out, "start fail:11")) << run.out;
}

}  // namespace vorn::test
