// The router's start reads its routing rules: the battle rules from Redis (a router with Redis
// needs them) and the routing rule file under its script path.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "programs/program_fixture.h"
#include "support/process_runner.h"
#include "support/redis_server.h"

namespace vorn::test {
namespace {

constexpr milliseconds kTimeout = kExpectedWithin;

// Each test gets its own Redis and a runner of the router program. The helpers write the start's
// inputs into the runner's files: the config, the rule file and the battle set. run_router
// rewrites the config for each run and returns how the router exited, so each case starts from its
// own script path.
class RouterRules : public ::testing::Test {
protected:
    // A router of group 1 with the Redis of the test (unseeded) and `scripts` as script path.
    void write_config(const std::string& scripts) {
        config_spec s{"routerapp", "null", 1, 1, runner.file("logs")};
        s.script_path = scripts;
        s.redis_ip = redis.host();
        s.redis_port = redis.port();
        write_text_file(runner.file("conf.xml"), config_xml(s));
    }
    exit_info run_router(const std::string& scripts) {
        write_config(scripts);
        return runner.run({"--console", "--with-config", "conf.xml"});
    }
    // A script path whose rule file holds `lua`.
    std::string rule_file(const std::string& lua) {
        // The returned path keeps its trailing slash, the same form as the sample path
        // ".../scripts/lua/" passed by the tests.
        const std::string dir = runner.file("scripts") + "/";
        std::filesystem::create_directories(dir + "game/common");
        write_text_file(dir + "game/common/PacketRouteRule.lua", lua);
        return dir;
    }
    // The set names one battle type, "pve", and the JSON the router parses is stored under
    // "battle_set:pve".
    void seed_battles(const std::string& value) {
        redis.command({"SADD", "battle_set-List", "pve"});
        redis.command({"SET", "battle_set:pve", value});
    }

    vorn_test::redis_server redis;
    process_runner runner{program_path("router")};
};

TEST_F(RouterRules, BattleRulesAreNeededWithRedis) {
    struct battle_case {
        const char* what;
        std::string value;  // "" leaves the set empty
        int code;
        std::string line;
    };
    // Each case expects its exit code, "start fail:<code>\n" as the whole of stdout, and exactly
    // one stderr line ending in ": <line>". For example, IsCross given as 1.0 exits with 22.
    const battle_case cases[] = {
        {"empty set", "", 21, "battle_set-List is empty"},
        {"fraction", R"({"IsCross":1.0})", 22, R"(battle_set_str error, battle_set_str:{"IsCross":1.0})"},
        {"trailing text", R"({"IsCross":1} x)", 22, R"(parse battle_set_str error, battle_set_str:{"IsCross":1} x)"},
    };
    const std::string sample = std::string(VORN_SOURCE_DIR) + "/scripts/lua/";
    for (const battle_case& c : cases) {
        // Redis is flushed between cases so that one case's battle set cannot reach the next; the
        // empty-set case relies on this.
        redis.command({"FLUSHALL"});
        if (!c.value.empty()) seed_battles(c.value);
        const exit_info info = run_router(sample);
        ASSERT_TRUE(info.exited) << c.what << ": " << info;
        EXPECT_EQ(info.code, c.code) << c.what;
        EXPECT_EQ(runner.out(), "start fail:" + std::to_string(c.code) + "\n") << c.what;
        EXPECT_EQ(count_of(runner.err(), ": " + c.line + "\n"), 1u) << c.what << ": " << runner.err();
    }
}

TEST_F(RouterRules, TheRoutingRuleFileMustHoldATableOfIntegers) {
    // The battle rules are seeded once and are valid, so every case below fails on the rule file
    // alone.
    seed_battles(R"({"IsCross":0})");
    struct file_case {
        const char* what;
        std::string lua;  // "" writes no file
        int code;
    };
    // No file or a syntax error gives 9, a value that is not a table gives 11, and a non-integer
    // value (3.0 or '3') gives 12.
    const file_case cases[] = {
        {"no file", "", 9},
        {"syntax error", "ToComponentModule = {", 9},
        {"no table", "ToComponentModule = 3", 11},
        {"float value", "ToComponentModule = { Role = 3.0 }", 12},
        {"string value", "ToComponentModule = { Role = '3' }", 12},
    };
    for (const file_case& c : cases) {
        // For the no-file case the script path names a directory where no rule file is written.
        const std::string scripts = c.lua.empty() ? runner.file("empty") + "/" : rule_file(c.lua);
        const exit_info info = run_router(scripts);
        ASSERT_TRUE(info.exited) << c.what << ": " << info;
        EXPECT_EQ(info.code, c.code) << c.what;
    }

    // The sample rule file is accepted.
    write_config(std::string(VORN_SOURCE_DIR) + "/scripts/lua/");
    // With valid rules the router keeps running, so it is started rather than run. The test waits
    // until it sits in its signal wait, then ends it with SIGTERM and expects exit code 0.
    runner.start({"--console", "--with-config", "conf.xml"});
    ASSERT_TRUE(runner.wait_for([&] { return in_signal_wait(runner.pid()); }, kTimeout)) << runner.err();
    runner.send_signal(SIGTERM);
    const exit_info info = runner.wait(kTimeout);
    EXPECT_TRUE(info.exited && info.code == 0) << info;
}

}  // namespace
}  // namespace vorn::test
