/*
 * Tests the script-loading helpers, search-path helpers, enum tables and OS clock that lualib
 * exposes. lua_runscript loads a file, runs it and logs each stage; the tests compare those log
 * lines and the stack left behind on success and on each kind of failure. add_searchpath and
 * add_searchcpath append patterns to package.path and package.cpath, and require must then find
 * modules there. luaopen_enum and registerOSFunctions are checked for the globals they create and
 * for what they leave on the stack.
 */
#include <chrono>
#include <map>
#include <vector>

#include <sys/stat.h>
#include <string>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "lua_test_state.h"
#include "lualib/luabind/lua_enum.h"
#include "lualib/luabind/lua_script.h"
#include "support/log_capture.h"
#include "support/process_runner.h"

namespace {

using lua_test::lua_test_state;
using vorn::test::temp_dir;
using vorn::test::write_text_file;

TEST(LuaRunScript, RunsAFileAndKeepsItsResults) {
    temp_dir dir("lua_script");
    write_text_file(dir.file("ok.lua"), "loaded = true return 1, 'two'");
    lua_test_state L;
    vorn_test::log_capture logs;
    // On success the chunk's two return values stay on the stack, and its globals stay set.
    ASSERT_TRUE(lua_runscript(L.get(), dir.file("ok.lua").c_str()));
    EXPECT_EQ(lua_gettop(L.get()), 2);
    EXPECT_STREQ(lua_tostring(L.get(), 2), "two");
    EXPECT_EQ(L.eval("return loaded"), "true");
    EXPECT_EQ(logs.texts(), (std::vector<std::string>{"run script-" + dir.file("ok.lua"), "Load File Finished",
                                                      "Prepare To Run Script", "Run Script Finished"}));
}

TEST(LuaRunScript, LoadFailuresWriteTheLoadErrorLine) {
    temp_dir dir("lua_script");
    write_text_file(dir.file("syntax.lua"), "function (");
    // A missing file, a syntax error and a directory all fail at load time, before the run stage.
    for (const std::string& file : std::vector<std::string>{dir.file("missing.lua"), dir.file("syntax.lua"), dir.path()}) {
        lua_test_state L;
        vorn_test::log_capture logs;
        EXPECT_FALSE(lua_runscript(L.get(), file.c_str())) << file;
        // No error value is left on the stack after a failed load.
        EXPECT_EQ(lua_gettop(L.get()), 0);
        EXPECT_EQ(logs.texts(), (std::vector<std::string>{"run script-" + file, "Load File Finished", "Load File Error"}))
            << file;
        ASSERT_EQ(logs.matching("Load File Error").size(), 1u);
        EXPECT_EQ(logs.matching("Load File Error")[0].level, error);
    }
}

TEST(LuaRunScript, RunFailuresWriteTheMessage) {
    temp_dir dir("lua_script");
    write_text_file(dir.file("raise.lua"), "error('boom', 0)");
    // A table error value has no text, so the logged line ends after the colon; the number 42 is
    // logged as its text.
    write_text_file(dir.file("table.lua"), "error({})");
    write_text_file(dir.file("number.lua"), "error(42)");
    const std::map<std::string, std::string> expected = {
        {"raise.lua", "Run Script Error: boom"},
        {"table.lua", "Run Script Error: "},
        {"number.lua", "Run Script Error: 42"},
    };
    for (const auto& [name, line] : expected) {
        lua_test_state L;
        vorn_test::log_capture logs;
        EXPECT_FALSE(lua_runscript(L.get(), dir.file(name).c_str()));
        EXPECT_EQ(lua_gettop(L.get()), 0);
        const auto texts = logs.texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), line);
        // Each of these files loads, so the run stage is reached once before the failure.
        EXPECT_EQ(logs.count("Prepare To Run Script"), 1u);
    }
}

TEST(LuaRunScript, NoStateWritesNothing) {
    vorn_test::log_capture logs;
    // A null state returns false before anything is logged.
    EXPECT_FALSE(lua_runscript(nullptr, "main.lua"));
    EXPECT_TRUE(logs.texts().empty());
}

TEST(LuaSearchPath, AppendsThePatterns) {
    lua_test_state L;
    const std::string path = L.eval("return package.path");
    const std::string cpath = L.eval("return package.cpath");
    // A sentinel value to check that the helpers leave the caller's stack as they found it.
    lua_pushinteger(L.get(), 7);  // left alone
    add_searchpath(L.get(), "/srv/scripts/");
    add_searchcpath(L.get(), "/srv/scripts/");
    EXPECT_EQ(lua_gettop(L.get()), 1);
    lua_settop(L.get(), 0);
    // Each call appends ";" plus the directory, "/" and one pattern per form, and a trailing ";".
    // A directory ending in "/" therefore gives "//".
    EXPECT_EQ(L.eval("return package.path"), path + ";/srv/scripts//?.lua;/srv/scripts//?/init.lua;");
    EXPECT_EQ(L.eval("return package.cpath"), cpath + ";/srv/scripts//?.so;/srv/scripts//?.dll;");

    add_searchpath(L.get(), "");
    add_searchcpath(L.get(), "");
    // An empty directory still adds the patterns, producing ";;" and root-relative entries.
    EXPECT_EQ(L.eval("return package.path"), path + ";/srv/scripts//?.lua;/srv/scripts//?/init.lua;;/?.lua;/?/init.lua;");
    EXPECT_EQ(L.eval("return package.cpath"), cpath + ";/srv/scripts//?.so;/srv/scripts//?.dll;;/?.so;/?.dll;");
}

TEST(LuaSearchPath, RequireFindsModulesUnderThePath) {
    temp_dir dir("lua_script");
    // A package directory, so that require resolves 'pkg' through the init.lua pattern.
    ASSERT_EQ(::mkdir(dir.file("pkg").c_str(), 0700), 0);
    write_text_file(dir.file("util.lua"), "return { answer = 42 }");
    write_text_file(dir.file("pkg/init.lua"), "return { name = 'pkg' }");
    lua_test_state L;
    add_searchpath(L.get(), dir.path().c_str());
    EXPECT_EQ(L.eval("return require('util').answer"), "42");
    EXPECT_EQ(L.eval("return require('pkg').name"), "pkg");
}

TEST(LuaSearchPath, WithoutAPackageTableNothingHappens) {
    lua_test_state L;
    ASSERT_TRUE(L.run("package = nil").ok);
    add_searchpath(L.get(), "/x");
    add_searchcpath(L.get(), "/x");
    // Without a package table, nothing is pushed or left on the stack.
    EXPECT_EQ(lua_gettop(L.get()), 0);
}

TEST(LuaEnum, TablesHoldExactlyTheEnumerators) {
    lua_test_state L;
    ASSERT_TRUE(L.run("COMPONENT_TYPE = 'old'").ok);
    lua_pushinteger(L.get(), 1);
    lua_pushstring(L.get(), "caller's");
    // The prior COMPONENT_TYPE string is replaced, and the stack ends empty, including the two
    // values pushed beforehand.
    luaopen_enum(L.get());
    EXPECT_EQ(lua_gettop(L.get()), 0);

    const std::map<std::string, std::string> expected = {
        {"COMPONENT_TYPE",
         "CELLAPP_TYPE=6,CLIENT_TYPE=3,CONSOLE_TYPE=4,GATEWAYAPP_TYPE=2,MASTERAPP_TYPE=1,ROUTERAPP_TYPE=5,"
         "UNKNOWN_COMPONENT_TYPE=0,"},
        {"COMPONENT_MODULE",
         "MODULE_CELL_BATTLE=3,MODULE_CELL_CHARGE=13,MODULE_CELL_CHAT=4,MODULE_CELL_CROSSBATTLE=11,"
         "MODULE_CELL_CROSSCALCULATE=12,MODULE_CELL_CROSSCHAT=8,MODULE_CELL_CROSSEVENT=9,MODULE_CELL_CROSSFACTION=7,"
         "MODULE_CELL_CROSSGVG=15,MODULE_CELL_CROSSLEAGUE=14,MODULE_CELL_CROSSTIME=10,MODULE_CELL_EVENT=5,"
         "MODULE_CELL_GAME=1,MODULE_CELL_PLAYER=2,MODULE_CELL_TIME=6,MODULE_NULL=0,"},
        {"NETWORK_MESSAGE_TYPE",
         "NETWORK_MESSAGE_NULL=0,NETWORK_MESSAGE_TYPE_COMPONENT=1,NETWORK_MESSAGE_TYPE_CONSOLE=5,"
         "NETWORK_MESSAGE_TYPE_CONSOLE_STRAIGHT=6,NETWORK_MESSAGE_TYPE_GAME=2,NETWORK_MESSAGE_TYPE_LOGIN=3,"
         "NETWORK_MESSAGE_TYPE_TASK=4,"},
        {"ASYNC_TASK_TYPE",
         "TASK_TYPE_NONE=0,TASK_TYPE_NOTIFY=3,TASK_TYPE_REQUEST=1,TASK_TYPE_REQUEST_APP=4,TASK_TYPE_RESPONSE=2,"},
    };
    for (const auto& [global, entries] : expected) {
        // Sorted "key=value," pairs, each value an integer.
        const std::string code = "local keys = {} for k, v in pairs(" + global +
                                 ") do assert(math.type(v) == 'integer') keys[#keys + 1] = k .. '=' .. v end "
                                 "table.sort(keys) return table.concat(keys, ',') .. ','";
        EXPECT_EQ(L.eval(code), entries) << global;
    }
}

TEST(LuaEnum, OsMicroTimeIsTheWallClockInMicroseconds) {
    lua_test_state L;
    lua_pushboolean(L.get(), 1);
    // Only os.microTime is added; the boolean pushed before stays on the stack.
    registerOSFunctions(L.get());
    EXPECT_EQ(lua_gettop(L.get()), 1);
    lua_settop(L.get(), 0);

    const auto now_us = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // Readings taken before and after the script call bracket the clock value the script returns.
    const long long before = now_us();
    ASSERT_TRUE(L.run("return os.microTime()", 1).ok);
    const long long after = now_us();
    ASSERT_TRUE(lua_isinteger(L.get(), -1));
    const long long t = lua_tointeger(L.get(), -1);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
}

TEST(LuaEnum, NoOsTableNoClock) {
    lua_test_state L;
    // With os not a table, the global is left as the number 5.
    ASSERT_TRUE(L.run("os = 5").ok);
    registerOSFunctions(L.get());
    EXPECT_EQ(lua_gettop(L.get()), 0);
    EXPECT_EQ(L.eval("return os"), "5");
}

}  // namespace
