// The routing rule file (Lua files written by the test) and the battle rules (a real
// redis-server).
#include "server/router/packet_router_rule.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "support/process_runner.h"
#include "support/redis_server.h"

using namespace vorn;
using vorn_test::log_capture;
using vorn_test::redis_server;

namespace {

// ---- routing rule file ----

class RuleFile : public ::testing::Test {
protected:
    // Writes the rule file under the script path and loads it into `rules_`.
    int load(const std::string& lua) {
        // The rule file name is appended straight after the trailing slash of script_path(). Every
        // directory on the way to the file is created first, so the write does not depend on any
        // existing layout under the temporary directory.
        const std::string path = script_path() + packet_router_rule::kRuleFile;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        vorn::test::write_text_file(path, lua);
        // The code from init_from_lua_file is handed back unchanged, so tests can compare it with
        // success or with one of the error codes.
        return rules_.init_from_lua_file(path.c_str());
    }
    std::string script_path() const { return dir_.path() + "/scripts/"; }

    // Fixture members are built anew for each test, so each test gets a fresh directory, an empty
    // rule set and its own log capture.
    vorn::test::temp_dir dir_{"rule"};
    packet_router_rule rules_;
    log_capture logs_;
};

TEST_F(RuleFile, HeadsMapToModules) {
    // The table mixes module constants, plain numbers, a value past 32 bits, a negative value and
    // an empty-string key. All of them must load with success.
    ASSERT_EQ(load(R"(
        local M = COMPONENT_MODULE
        ToComponentModule = {
            Role = M.MODULE_CELL_PLAYER,
            Battle = M.MODULE_CELL_BATTLE,
            Chat = 4,
            role = 5,
            Odd = 99,
            Wide = 4294967299,
            Negative = -7,
            [""] = 6,
        }
    )"), success);
    // Wide is 4294967299, which is 2^32 + 3, so it keeps 3, the same as MODULE_CELL_BATTLE.
    // Unknown heads, including "ROLE" (differently cased), fall back to MODULE_CELL_PLAYER.
    const std::vector<std::pair<std::string, COMPONENT_MODULE>> lookups = {
        {"Role", MODULE_CELL_PLAYER},
        {"Battle", MODULE_CELL_BATTLE},
        {"Chat", MODULE_CELL_CHAT},
        {"role", MODULE_CELL_EVENT},  // heads are case-sensitive
        {"Odd", COMPONENT_MODULE(99)},
        {"Wide", MODULE_CELL_BATTLE},  // the low 32 bits
        {"Negative", COMPONENT_MODULE(-7)},
        {"", MODULE_CELL_TIME},
        {"ROLE", MODULE_CELL_PLAYER},
        {"Unknown", MODULE_CELL_PLAYER},
    };
    for (const auto& [head, module] : lookups) EXPECT_EQ(rules_.find_destination(head), module) << head;
    // Odd, wide or negative values load without any error-level log line.
    EXPECT_EQ(logs_.count_leveled("error|"), 0u);
}

TEST_F(RuleFile, EmptyTableRoutesEverythingToThePlayerModule) {
    // An empty table is accepted, and every lookup then takes the default module.
    ASSERT_EQ(load("ToComponentModule = {}"), success);
    EXPECT_EQ(rules_.find_destination("Battle"), MODULE_CELL_PLAYER);
}

TEST_F(RuleFile, RefusedFiles) {
    struct refused_case {
        const char* name;
        std::optional<std::string> lua;  // nullopt: no file at all
        int code;
    };
    // There are three tiers of failure. A script that does not load or run gives
    // lua_script_load_error. A missing or non-table ToComponentModule, including a global lookup
    // that raises an error, gives lua_router_rule_load_error. An entry whose key is not a string
    // or whose value is not an integer gives lua_router_rule_format_error; 3.0 counts as not an
    // integer.
    const refused_case cases[] = {
        {"missing_file", std::nullopt, lua_script_load_error},
        {"syntax_error", "ToComponentModule = {", lua_script_load_error},
        {"runtime_error", "ToComponentModule = {} error('boom')", lua_script_load_error},
        {"no_table", "Other = {}", lua_router_rule_load_error},
        {"number", "ToComponentModule = 3", lua_router_rule_load_error},
        {"string", "ToComponentModule = 'Role'", lua_router_rule_load_error},
        {"strict_globals", "setmetatable(_G, {__index = function(_, k) error('undeclared ' .. k) end})",
         lua_router_rule_load_error},
        {"float_value", "ToComponentModule = { Role = 3.0 }", lua_router_rule_format_error},
        {"string_value", "ToComponentModule = { Role = '3' }", lua_router_rule_format_error},
        {"boolean_value", "ToComponentModule = { Role = true }", lua_router_rule_format_error},
        {"number_key", "ToComponentModule = { [1] = 3 }", lua_router_rule_format_error},
        {"float_key", "ToComponentModule = { [1.5] = 3 }", lua_router_rule_format_error},
        {"table_key", "ToComponentModule = { [{}] = 3 }", lua_router_rule_format_error},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Logs are cleared and a new packet_router_rule is made for each case, so one case's
        // records or partial load cannot leak into the next.
        logs_.clear();
        packet_router_rule rules;
        // Each case has its own file named after it; for missing_file nothing is ever written
        // there.
        const std::string path = dir_.path() + "/" + c.name + ".lua";
        if (c.lua) vorn::test::write_text_file(path, *c.lua);
        EXPECT_EQ(rules.init_from_lua_file(path.c_str()), c.code);
        // Only the script runner reports, and only a script that did not run.
        EXPECT_EQ(logs_.count_leveled("error|") != 0, c.code == lua_script_load_error);
    }
    // A null path is reported as a script load failure.
    EXPECT_EQ(rules_.init_from_lua_file(nullptr), lua_script_load_error);
}

TEST_F(RuleFile, RelativeToTheWorkingDirectoryWithAnEmptyScriptPath) {
    ASSERT_EQ(load("ToComponentModule = { Chat = 4 }"), success);
    const std::filesystem::path before = std::filesystem::current_path();
    // The working directory is process-wide. It is put back before any expectation runs, so the
    // remaining tests see the original directory.
    std::filesystem::current_path(script_path());
    packet_router_rule rules;
    // The bare relative name resolves against the working directory just set, which holds the file
    // written by load().
    const int code = rules.init_from_lua_file(packet_router_rule::kRuleFile);
    std::filesystem::current_path(before);
    EXPECT_EQ(code, success);
    EXPECT_EQ(rules.find_destination("Chat"), MODULE_CELL_CHAT);
}

// ---- battle rules ----

class BattleRules : public ::testing::Test {
protected:
    // The router's pool works on the database of its group id, not on database 0.
    void SetUp() override { ASSERT_TRUE(pool_.init(server_.host(), server_.port(), 3, 60, 1, 0, 16, 2, 32, 0)); }

    // The rules read the set battle_set-List for the battle type names, then one key
    // battle_set:<type> per name that holds a JSON value.
    void sadd(const std::string& type) { server_.command({"SADD", "battle_set-List", type}); }
    void set(const std::string& type, const std::string& value) {
        server_.command({"SET", std::string("battle_set:") + type, value});
    }
    // The error lines written.
    std::vector<std::string> errors() const {
        // Only error-level records are kept, in the order they were logged, so tests can compare
        // the exact list.
        std::vector<std::string> out;
        for (const auto& r : logs_.records()) {
            if (r.level == error) out.push_back(r.text);
        }
        return out;
    }

    redis_server server_;
    redis_connector_pool pool_;
    packet_router_rule rules_;
    log_capture logs_;
};

TEST_F(BattleRules, CrossFlagsFromDatabaseZero) {
    // Any nonzero top-level IsCross, even a negative one, means a cross battle. Whitespace around
    // the document is allowed. An IsCross nested inside another field is ignored, and a type name
    // may contain a space.
    const std::vector<std::pair<std::string, std::string>> data = {
        {"arena", R"({"IsCross":1})"},
        {"local", R"({"IsCross":0,"Name":"x"})"},
        {"negative", R"( {"IsCross":-2} )"},
        {"largest", R"({"Other":[1,{"IsCross":0}],"IsCross":2147483647})"},
        {"with blank", R"({"IsCross":7})"},
    };
    for (const auto& [type, value] : data) {
        sadd(type);
        set(type, value);
    }
    // These writes go to a different database than the one the rules read. "other" is therefore
    // never listed and falls back to MODULE_CELL_BATTLE.
    server_.command({"SADD", "battle_set-List", "arena"}, 3);  // other databases are not read
    server_.command({"SET", "battle_set:other", R"({"IsCross":1})"}, 3);

    ASSERT_EQ(rules_.init_battle_rule_from_redis(pool_), success);
    EXPECT_TRUE(errors().empty());
    const std::vector<std::pair<std::string, COMPONENT_MODULE>> lookups = {
        {"arena", MODULE_CELL_CROSSBATTLE},
        {"local", MODULE_CELL_BATTLE},
        {"negative", MODULE_CELL_CROSSBATTLE},
        {"largest", MODULE_CELL_CROSSBATTLE},
        {"with blank", MODULE_CELL_CROSSBATTLE},
        {"other", MODULE_CELL_BATTLE},  // only in another database
        {"Arena", MODULE_CELL_BATTLE},
        {"", MODULE_CELL_BATTLE},
    };
    // Types not in the set fall back to MODULE_CELL_BATTLE; matching is case-sensitive, as "Arena"
    // shows, and the empty type also falls back.
    for (const auto& [type, module] : lookups) EXPECT_EQ(rules_.find_battle_destination(type), module) << type;

    // The connection went back to the pool on its own database.
    redis_connector_ptr lent = pool_.grab();
    ASSERT_TRUE(lent);
    std::string value;
    // The key written in the other database is found through a fresh pooled connection. This shows
    // the connection used for the rules was returned to the pool on the pool's own database and
    // not left on the one the rules read.
    EXPECT_EQ(lent->get("battle_set:other", value), 1);
    EXPECT_EQ(value, R"({"IsCross":1})");
}

TEST_F(BattleRules, MissingData) {
    // An empty set fails on its own. In the next two steps a listed type with no key, and one
    // whose value is an empty string, both log "not found" with the type appended directly.
    EXPECT_EQ(rules_.init_battle_rule_from_redis(pool_), redis_crucial_data_no_exist);
    EXPECT_EQ(errors(), std::vector<std::string>{"battle_set-List is empty"});

    sadd("arena");
    logs_.clear();
    EXPECT_EQ(rules_.init_battle_rule_from_redis(pool_), redis_crucial_data_no_exist);
    EXPECT_EQ(errors(), std::vector<std::string>{"battle_set not foundarena"});

    set("arena", "");
    logs_.clear();
    EXPECT_EQ(rules_.init_battle_rule_from_redis(pool_), redis_crucial_data_no_exist);
    EXPECT_EQ(errors(), std::vector<std::string>{"battle_set not foundarena"});
}

TEST_F(BattleRules, ValuesOfTheWrongShape) {
    struct shape_case {
        std::string value;
        std::string line;
    };
    // A mebibyte of opening brackets, nested past any sane depth, must still come back as a parse
    // error.
    const std::string deep(1u << 20, '[');
    // Valid JSON without a top-level IsCross that is an integer in the signed 32-bit range gets
    // "battle_set_str error". Text that is not exactly one JSON document gets "parse
    // battle_set_str error". Either way the raw value is appended to the line.
    const shape_case cases[] = {
        {R"({"IsCross":1.0})", "battle_set_str error, battle_set_str:"},
        {R"({"IsCross":"1"})", "battle_set_str error, battle_set_str:"},
        {R"({"IsCross":true})", "battle_set_str error, battle_set_str:"},
        {R"({"IsCross":null})", "battle_set_str error, battle_set_str:"},
        {R"({"IsCross":2147483648})", "battle_set_str error, battle_set_str:"},
        {R"({"IsCross":-2147483649})", "battle_set_str error, battle_set_str:"},
        {R"({"IsCross":1e2})", "battle_set_str error, battle_set_str:"},
        {R"({"iscross":1})", "battle_set_str error, battle_set_str:"},
        {R"({"Inner":{"IsCross":1}})", "battle_set_str error, battle_set_str:"},
        {"[1]", "battle_set_str error, battle_set_str:"},
        {"1", "battle_set_str error, battle_set_str:"},
        {R"({"IsCross":1} x)", "parse battle_set_str error, battle_set_str:"},
        {R"({"IsCross":1}{})", "parse battle_set_str error, battle_set_str:"},
        {R"({"IsCross":1)", "parse battle_set_str error, battle_set_str:"},
        {"IsCross", "parse battle_set_str error, battle_set_str:"},
        {deep, "parse battle_set_str error, battle_set_str:"},
    };
    sadd("t");
    for (const shape_case& c : cases) {
        // Only the first 40 characters are traced, so the deep case does not flood the failure
        // output.
        SCOPED_TRACE(c.value.substr(0, 40));
        set("t", c.value);
        logs_.clear();
        packet_router_rule rules;
        EXPECT_EQ(rules.init_battle_rule_from_redis(pool_), redis_data_format_error);
        EXPECT_EQ(errors(), std::vector<std::string>{c.line + c.value});
    }
}

TEST_F(BattleRules, FailedCommandsAreOneRedisUnavailableLine) {
    sadd("t");
    set("t", R"({"IsCross":1})");
    struct failure_case {
        const char* name;
        std::vector<std::string> setup;  // one command that makes the read fail
        std::string line;
    };
    const failure_case cases[] = {
        {"select", {"ACL", "SETUSER", "default", "-select"},
         "Redis 不可用：select(SYS_DATA_REDIS_ZONE) 失败（读 battle_set-List 之前）"},
        {"smembers", {"ACL", "SETUSER", "default", "-smembers"}, "Redis 不可用：smembers(battle_set-List) 失败"},
        {"get", {"ACL", "SETUSER", "default", "-get"}, "Redis 不可用：get(battle_set:t) 失败"},
        {"list_of_another_type", {"SET", "battle_set-List", "t"}, "Redis 不可用：smembers(battle_set-List) 失败"},
        {"value_of_another_type", {"SADD", "battle_set:t", "x"}, "Redis 不可用：get(battle_set:t) 失败"},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        // All permissions are given back and every database is flushed before each case, so an
        // earlier case's revoked command or wrong-typed key cannot carry over.
        server_.command({"ACL", "SETUSER", "default", "+@all"});
        server_.command({"FLUSHALL"});
        sadd("t");
        // In value_of_another_type, battle_set:t is made a set instead of a string, so the GET
        // fails on type rather than finding nothing.
        if (std::string(c.name) != "value_of_another_type") set("t", R"({"IsCross":1})");
        // The ACL cases revoke one command from the default user; list_of_another_type overwrites
        // the set with a string so SMEMBERS fails.
        server_.command(c.setup);
        logs_.clear();
        packet_router_rule rules;
        EXPECT_EQ(rules.init_battle_rule_from_redis(pool_), redis_unavailable);
        EXPECT_EQ(errors(), std::vector<std::string>{c.line});
    }
}

TEST_F(BattleRules, NoPooledConnection) {
    redis_connector_pool stopped;
    // A pool that was never initialised yields -1 and not redis_unavailable, and it logs no "Redis
    // 不可用" line.
    EXPECT_EQ(rules_.init_battle_rule_from_redis(stopped), -1);
    EXPECT_EQ(logs_.count("Redis 不可用"), 0u);
}

}  // namespace
