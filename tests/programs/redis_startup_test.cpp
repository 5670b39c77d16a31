// The programs' Redis start-up step: mandatory in the cell and the master (one connection, closed
// after the start-up reads; a failed connect or read ends the start with 23 and one line naming
// it), optional in the router (its connection pool, stopped at stop).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

#include "programs/program_fixture.h"
#include "support/process_runner.h"

namespace vorn::test {
namespace {

constexpr milliseconds kTimeout {20000};

// A loopback port bound by this test and never listened on: a connect to it is refused, and no
// other process can take it while this lives.
class dead_port {
public:
    dead_port() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket() failed");
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            close(fd_);
            throw std::runtime_error("cannot bind a loopback port");
        }
        port_ = ntohs(addr.sin_port);
    }
    ~dead_port() { close(fd_); }
    dead_port(const dead_port&) = delete;
    dead_port& operator=(const dead_port&) = delete;

    unsigned port() const { return port_; }

private:
    int fd_;
    unsigned port_ = 0;
};

// Lines of the program's log files that contain `what`.
std::vector<std::string> log_lines_with(const std::string& dir, const std::string& what) {
    std::vector<std::string> found;
    for (const auto& file : files_with_suffix(dir, ".log")) {
        for (const auto& line : lines_of(read_text_file(file))) {
            if (line.find(what) != std::string::npos) found.push_back(line);
        }
    }
    return found;
}

// Client connections of `redis` other than the one asking, one line each.
std::vector<std::string> other_clients(const vorn_test::redis_server& redis) {
    std::vector<std::string> clients;
    for (const auto& line : lines_of(redis.command({"CLIENT", "LIST"}))) {
        if (line.find("cmd=client") == std::string::npos) clients.push_back(line);
    }
    return clients;
}

uint64_t connections_received(const vorn_test::redis_server& redis) {
    const std::string key = "total_connections_received:";
    for (const auto& line : lines_of(redis.command({"INFO", "stats"}))) {
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
    }
    return 0;
}

using command = std::vector<std::string>;

// A cell or master of group 7 configured over a Redis of its own, seeded with `seed` in order;
// nothing started.
struct seeded_program {
    seeded_program(const std::string& program, const std::string& module, const std::vector<command>& seed)
        : runner(program_path(program)) {
        for (const command& c : seed) redis.command(c);
        write_text_file(runner.file("conf.xml"),
                        config_xml({component_name_of(program), module, 7, 1, runner.file("logs")}, redis));
    }

    vorn_test::redis_server redis;
    process_runner runner;
};

class ProgramRedis : public ::testing::TestWithParam<std::string> {
protected:
    std::string program() const { return GetParam(); }

    void write_config(config_spec spec) {
        spec.logpath = runner.file("logs");
        write_text_file(runner.file("conf.xml"), config_xml(spec));
    }
    config_spec spec(unsigned group = 1) const { return {component_name_of(program()), "game", group, 1}; }

    // Starts the program in console mode and waits until it runs its signal loop.
    ::testing::AssertionResult start() {
        runner.start({"--console", "--with-config", "conf.xml"});
        if (!runner.wait_stderr("boost logger initialized.", kTimeout)) {
            return ::testing::AssertionFailure() << "no logger: " << runner.err();
        }
        if (!runner.wait_for([&] { return in_signal_wait(runner.pid()); }, kTimeout)) {
            return ::testing::AssertionFailure() << "not started: " << runner.out() << runner.err();
        }
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult stop() {
        runner.send_signal(SIGTERM);
        const exit_info info = runner.wait(kTimeout);
        if (info.exited && info.code == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << info;
    }

    process_runner runner {program_path(GetParam())};
};

// Every program starts with a running Redis and stops with status 0.
TEST_P(ProgramRedis, StartsWithARunningRedis) {
    vorn_test::redis_server redis;
    if (program() == "router") seed_router_data(redis);
    const uint64_t before = connections_received(redis);
    config_spec s = spec(3);
    s.redis_ip = redis.host();
    s.redis_port = redis.port();
    write_config(s);
    ASSERT_TRUE(start());
    EXPECT_GT(connections_received(redis), before) << "the program did not connect";

    const auto clients = other_clients(redis);
    if (program() == "router") {
        // The pool keeps its one initial connection, on the database of the router's group.
        ASSERT_EQ(clients.size(), 1u) << ::testing::PrintToString(clients);
        EXPECT_NE(clients[0].find(" db=3 "), std::string::npos) << clients[0];
    } else {
        // The start-up connection is closed once the start-up reads are done.
        EXPECT_TRUE(clients.empty()) << ::testing::PrintToString(clients);
    }
    ASSERT_TRUE(stop());
    // No connection is left behind.
    EXPECT_TRUE(runner.wait_for([&] { return other_clients(redis).empty(); }, kTimeout))
        << ::testing::PrintToString(other_clients(redis));
    EXPECT_EQ(count_of(runner.err(), "Redis 不可用"), 0u) << runner.err();
    EXPECT_EQ(runner.out(), "");
}

// A Redis that does not answer ends the start with redis_unavailable (23) and one error line
// naming the address and the port.
TEST_P(ProgramRedis, UnreachableRedisEndsTheStartWith23) {
    dead_port dead;
    config_spec s = spec();
    s.redis_ip = "127.0.0.1";
    s.redis_port = dead.port();
    write_config(s);
    const exit_info info = runner.run({"--console", "--with-config", "conf.xml"});
    ASSERT_TRUE(info.exited) << info;
    EXPECT_EQ(info.code, 23);
    EXPECT_EQ(runner.out(), "start fail:23\n");

    const std::string line = std::string("Redis 不可用：") +
                             (program() == "router" ? "redis_connector_pool::init 失败" : "connect 失败") +
                             " ip=127.0.0.1 port=" + std::to_string(dead.port());
    EXPECT_EQ(count_of(runner.err(), "Redis 不可用："), 1u) << runner.err();
    EXPECT_EQ(count_of(runner.err(), ": " + line + "\n"), 1u) << runner.err();
    const auto logged = log_lines_with(runner.file("logs"), "Redis 不可用：");
    ASSERT_EQ(logged.size(), 1u) << ::testing::PrintToString(logged);
    EXPECT_NE(logged[0].find("] [error] ["), std::string::npos) << logged[0];
    EXPECT_EQ(logged[0].substr(logged[0].size() - line.size()), line);
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramRedis, ::testing::ValuesIn(program_names()));

// Without a Redis address, or with port 0, a cell or a master does not start (-1, exit status 1)
// and writes no Redis line; a router starts without Redis.
TEST(ProgramRedisSettings, MissingAddressOrPort) {
    struct settings_case {
        const char* what;
        std::string ip;
        unsigned port;
    };
    const settings_case cases[] = {
        {"no redis section", "", 0},
        {"address without port", "127.0.0.1", 0},
        {"port without address", "", 6379},
    };
    for (const auto& c : cases) {
        for (const std::string program : {"cell", "master"}) {
            process_runner runner(program_path(program));
            config_spec s {component_name_of(program), "game", 1, 1, runner.file("logs")};
            s.redis_ip = c.ip;
            s.redis_port = c.port;
            write_text_file(runner.file("conf.xml"), config_xml(s));
            const exit_info info = runner.run({"--console", "--with-config", "conf.xml"});
            ASSERT_TRUE(info.exited) << program << ", " << c.what << ": " << info;
            EXPECT_EQ(info.code, 1) << program << ", " << c.what;
            EXPECT_EQ(runner.out(), "start fail:-1\n") << program << ", " << c.what;
            EXPECT_EQ(count_of(runner.err(), "Redis"), 0u) << program << ", " << c.what << ": " << runner.err();
            EXPECT_NE(read_text_file(runner.file("startup_error.log")).find(" ret=-1 "), std::string::npos)
                << program << ", " << c.what;
        }

        process_runner router(program_path("router"));
        config_spec s {"routerapp", "null", 1, 1, router.file("logs")};
        s.redis_ip = c.ip;
        s.redis_port = c.port;
        write_text_file(router.file("conf.xml"), config_xml(s));
        router.start({"--console", "--with-config", "conf.xml"});
        ASSERT_TRUE(router.wait_for([&] { return in_signal_wait(router.pid()); }, kTimeout))
            << c.what << ": " << router.out() << router.err();
        router.send_signal(SIGTERM);
        const exit_info info = router.wait(kTimeout);
        EXPECT_TRUE(info.exited && info.code == 0) << c.what << ": " << info;
        EXPECT_EQ(count_of(router.err(), "Redis"), 0u) << c.what << ": " << router.err();
    }
}


// Every failed start-up read of a cell or the master (a command the server refuses, a key of
// another Redis type) ends the start with redis_unavailable (23) and one error line naming the
// operation and the key, or the address. Group 7 throughout: a cell of
// a cross-server module reads "cross:7", any other cell and the master "server:7".
TEST(ProgramRedisReads, AFailedReadEndsTheStartWith23) {
    const command refuse_select{"ACL", "SETUSER", "default", "-select"};
    const command refuse_get{"ACL", "SETUSER", "default", "-get"};
    const command refuse_smembers{"ACL", "SETUSER", "default", "-smembers"};
    const command one_entry{"SADD", "cross_server-List", "a"};
    const command entry_a{"SET", "cross_server:a", R"({"ServerID":2,"CrossID":90})"};
    const std::string server_read = " 失败（启动期读 server 信息）";
    struct failure_case {
        const char* what;
        const char* program;
        const char* module;
        std::vector<command> seed;  // run in order before the start
        std::string line;           // after "Redis 不可用："
        bool with_address;          // the line ends with " ip=127.0.0.1 port=<port>"
    };
    const failure_case cases[] = {
        {"cell, SELECT refused", "cell", "game", {refuse_select}, "connect 失败", true},
        {"cell, GET refused", "cell", "game", {refuse_get}, "get(server:7)" + server_read, false},
        {"cross-server cell, GET refused", "cell", "cross_battle", {refuse_get}, "get(cross:7)" + server_read, false},
        {"module 9 cell, GET refused", "cell", "cross_event", {refuse_get}, "get(server:7)" + server_read, false},
        {"cell, white list of another type", "cell", "game", {{"SADD", "server:7", "127.0.0.1"}},
         "get(server:7)" + server_read, false},
        {"master, SELECT refused", "master", "null", {refuse_select}, "connect 失败", true},
        {"master, SMEMBERS refused", "master", "null", {refuse_smembers}, "smembers(cross_server-List) 失败", true},
        {"master, entry list of another type", "master", "null", {{"SET", "cross_server-List", "a"}},
         "smembers(cross_server-List) 失败", true},
        {"master, GET of an entry refused", "master", "null", {one_entry, entry_a, refuse_get},
         "get(cross_server:a) 失败（启动期读 cross_server 信息）", false},
        {"master, entry of another type", "master", "null", {one_entry, {"SADD", "cross_server:a", "x"}},
         "get(cross_server:a) 失败（启动期读 cross_server 信息）", false},
        {"master, no entries, GET refused", "master", "null", {refuse_get}, "get(server:7)" + server_read, false},
        {"master, white list of another type", "master", "null", {one_entry, entry_a, {"HSET", "server:7", "f", "v"}},
         "get(server:7)" + server_read, false},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        seeded_program started(c.program, c.module, c.seed);
        process_runner& runner = started.runner;
        vorn_test::redis_server& redis = started.redis;
        const exit_info info = runner.run({"--console", "--with-config", "conf.xml"});
        ASSERT_TRUE(info.exited) << info;
        EXPECT_EQ(info.code, 23);
        EXPECT_EQ(runner.out(), "start fail:23\n");

        std::string line = "Redis 不可用：" + c.line;
        if (c.with_address) line += " ip=127.0.0.1 port=" + std::to_string(redis.port());
        EXPECT_EQ(count_of(runner.err(), "Redis 不可用："), 1u) << runner.err();
        EXPECT_EQ(count_of(runner.err(), ": " + line + "\n"), 1u) << runner.err();
        const auto logged = log_lines_with(runner.file("logs"), "Redis 不可用：");
        ASSERT_EQ(logged.size(), 1u) << ::testing::PrintToString(logged);
        EXPECT_NE(logged[0].find("] [error] ["), std::string::npos) << logged[0];
        EXPECT_EQ(logged[0].substr(logged[0].size() - std::min(line.size(), logged[0].size())), line);
        // The start-up connection is not left open.
        redis.command({"ACL", "SETUSER", "default", "+@all"});
        EXPECT_TRUE(other_clients(redis).empty()) << ::testing::PrintToString(other_clients(redis));
    }
}

// Values the start-up reads skip without a line: the start goes on. A cell reads only its white
// list, so a refused SMEMBERS does not concern it.
TEST(ProgramRedisReads, MissingOrMalformedValuesAreSkipped) {
    struct skip_case {
        const char* what;
        const char* program;
        std::vector<command> seed;
    };
    const std::string entry_set = "cross_server-List";
    const skip_case cases[] = {
        {"cell, no white list", "cell", {}},
        {"cell, empty white list", "cell", {{"SET", "server:7", ""}}},
        {"cell, white list not JSON", "cell", {{"SET", "server:7", "127.0.0.1"}}},
        {"cell, SMEMBERS refused", "cell", {{"ACL", "SETUSER", "default", "-smembers"}}},
        {"master, nothing in Redis", "master", {}},
        {"master, white list of another shape", "master", {{"SET", "server:7", R"({"WhiteAddrList":["127.0.0.1"]})"}}},
        {"master, entries missing or malformed", "master",
         {{"SADD", entry_set, "missing", "empty", "text", "array", "deep"},
          {"SET", "cross_server:empty", ""},
          {"SET", "cross_server:text", "ServerID"},
          {"SET", "cross_server:array", "[2,90]"},
          {"SET", "cross_server:deep", std::string(100000, '[')}}},
    };
    for (const skip_case& c : cases) {
        SCOPED_TRACE(c.what);
        seeded_program started(c.program, std::string(c.program) == "cell" ? "game" : "null", c.seed);
        process_runner& runner = started.runner;
        runner.start({"--console", "--with-config", "conf.xml"});
        ASSERT_TRUE(runner.wait_for([&] { return !runner.running() || in_signal_wait(runner.pid()); }, kTimeout));
        ASSERT_TRUE(runner.running()) << runner.out() << runner.err();
        runner.send_signal(SIGTERM);
        const exit_info info = runner.wait(kTimeout);
        EXPECT_TRUE(info.exited && info.code == 0) << info;
        EXPECT_EQ(count_of(runner.err(), "Redis"), 0u) << runner.err();
        EXPECT_EQ(runner.out(), "");
    }
}
}  // namespace
}  // namespace vorn::test
