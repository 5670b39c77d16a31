/*
 * Drives world_lua_handler directly through its entry points init, update, update_channel,
 * call_function and stop, against main scripts written into a temporary directory, with no
 * application object. HostTest points the shared server_config at that directory and turns
 * channel-update observation off; TearDown stops the host first and then restores both settings.
 * Each test writes main.lua, starts the host with init, calls entry points, and then checks return
 * values, the lines gathered by log_capture, and that the Lua stack is empty again. Later tests
 * put a strict metatable on _G and swap in a counting allocator. With these they show that a
 * failure ends only its own call and that a warmed-up packet call allocates nothing.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "lualib/luabind/lua_binding.h"
#include "server/channel/channel.h"
#include "server/packet/message_packet.h"
#include "server/config/server_config.h"
#include "server/lua/world_lua_handler.h"
#include "support/log_capture.h"
#include "support/process_runner.h"

namespace {

using vorn::server_config;
using vorn::world_lua_handler;
using vorn::test::temp_dir;
using vorn::test::write_text_file;

// Evaluates the command text as Lua and returns the result: lets a test look inside the state.
constexpr const char* kEvalFunction = "function vorn_call_function(code) return load(code)() end\n";

// A host of its own on scripts in a private directory, with the process configuration
// pointing there for the duration of the test.
class HostTest : public ::testing::Test {
protected:
    // Observation is turned off (interval 0), so lua_update_us stays 0 unless a test turns it on,
    // as UpdateTimeIsRecordedOnlyWhileObserving does.
    void SetUp() override {
        auto& config = server_config::instance();
        saved_script_ = config.script_param_;
        // The observe interval is read with load(), and the plain value is kept so TearDown can
        // store it back.
        saved_observe_ = config.general_param_.channel_update_observe_interval_ticks_.load();
        config.script_param_.path = dir_.path() + "/";
        config.script_param_.mainfile = "main.lua";
        config.general_param_.channel_update_observe_interval_ticks_ = 0;
    }
    void TearDown() override {
        host_.stop();
        auto& config = server_config::instance();
        config.script_param_ = saved_script_;
        config.general_param_.channel_update_observe_interval_ticks_ = saved_observe_;
    }

    int init(const std::string& main) {
        write_text_file(dir_.file("main.lua"), main);
        // Starts the host without an application object. The resulting return code is what the
        // tests compare.
        return host_.init(nullptr);
    }
    // The script's answer to `code` through vorn_call_function.
    std::string eval(const std::string& code) {
        std::string result = "(untouched)";
        EXPECT_TRUE(host_.call_function(code.data(), code.size(), result)) << code;
        return result;
    }
    // Stack height of the host's state; it must be 0 between calls.
    int top() const { return lua_gettop(host_.lua_state()); }

    temp_dir dir_{"lua_host"};
    world_lua_handler host_;
    vorn::script_param saved_script_;
    uint32_t saved_observe_ = 0;
};

struct init_case {
    const char* body;  // of vorn_init
    int code;
    const char* line;  // the error line, or "" for none
};

TEST_F(HostTest, InitReturnsWhatVornInitReturned) {
    const std::vector<init_case> cases = {
        {"return 0", 0, ""},
        {"return 7", 7, ""},
        {"return '3'", 3, ""},
        {"return 2.5", 0, ""},
        {"return -1", -1, ""},
        {"return 4294967303", 7, ""},
        {"return 5, 6", 5, ""},
        {"return nil", 10, "world_lua_handler::init -- lua_pcall return type error"},
        {"", 10, "world_lua_handler::init -- lua_pcall return type error"},
        {"return true", 10, "world_lua_handler::init -- lua_pcall return type error"},
        {"return {}", 10, "world_lua_handler::init -- lua_pcall return type error"},
        {"return 'x'", 10, "world_lua_handler::init -- lua_pcall return type error"},
        {"error({})", 10, "world_lua_handler::init -- lua_pcall ERROR! return:2"},
        {"error('bad', 0)", 10, "world_lua_handler::init -- lua_pcall ERROR! return:2 msg: bad"},
        // A failure code must not pass for success once cut to 32 bits.
        {"return 4294967296", 10, "world_lua_handler::init -- vorn_init return out of range: 4294967296"},
    };
    // Each case writes a new main script, starts a fresh host, and stops it at the end, so no case
    // sees the state of the previous one.
    for (const init_case& c : cases) {
        vorn_test::log_capture logs;
        EXPECT_EQ(init(std::string("function vorn_init(app) ") + c.body + " end"), c.code) << c.body;
        ASSERT_NE(host_.lua_state(), nullptr);
        EXPECT_EQ(top(), 0) << c.body;
        std::vector<std::string> errors;
        for (const auto& r : logs.records()) {
            // Only records at error level or above are collected; lower levels in the same capture
            // are ignored.
            if (r.level >= error) errors.push_back(r.text);
        }
        // An empty expected line means the case must log no error at all.
        if (*c.line == '\0') {
            EXPECT_TRUE(errors.empty()) << c.body << ": " << errors.front();
        } else {
            EXPECT_EQ(errors, std::vector<std::string>{c.line}) << c.body;
        }
        host_.stop();
    }
}

// A missing file and a syntax error both fail while loading, and an error raised by the main chunk
// fails while running. All three end init with lua_script_load_error and the same final line.
TEST_F(HostTest, MainScriptFailuresEndTheStartWithNine) {
    struct main_case {
        const char* main;  // nullptr: no main file
        std::vector<std::string> tail;
    };
    const std::vector<main_case> cases = {
        {nullptr, {"Load File Finished", "Load File Error", "world_lua_handler::init -- lua_runscript error!!!"}},
        {"function vorn_init(", {"Load File Finished", "Load File Error", "world_lua_handler::init -- lua_runscript error!!!"}},
        {"error('broken main', 0)",
         {"Prepare To Run Script", "Run Script Error: broken main", "world_lua_handler::init -- lua_runscript error!!!"}},
    };
    for (const main_case& c : cases) {
        if (c.main != nullptr) write_text_file(dir_.file("main.lua"), c.main);
        else ::unlink(dir_.file("main.lua").c_str());
        vorn_test::log_capture logs;
        EXPECT_EQ(host_.init(nullptr), vorn::lua_script_load_error);
        const auto texts = logs.texts();
        // The first line, naming the script path, is checked on its own, so the log needs at least
        // one line more than the expected tail.
        ASSERT_GE(texts.size(), c.tail.size() + 1);
        EXPECT_EQ(texts.front(), "run script-" + dir_.file("main.lua"));
        // Compares only the last lines; anything logged between the first line and the tail is not
        // checked.
        EXPECT_EQ(std::vector<std::string>(texts.end() - c.tail.size(), texts.end()), c.tail);
        host_.stop();
    }
}

TEST_F(HostTest, MissingVornInitIsARunError) {
    vorn_test::log_capture logs;
    // The main chunk runs without error but never defines vorn_init. Calling it raises "attempt to
    // call a nil value", which init reports as lua_script_run_error.
    EXPECT_EQ(init("x = 1"), vorn::lua_script_run_error);
    const auto lines = logs.matching("world_lua_handler::init -- lua_pcall ERROR! return:2 msg: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("attempt to call a nil value"), std::string::npos) << lines[0].text;
}

TEST_F(HostTest, VornInitGetsTheApplicationAndTheScriptEnvironment) {
    // helper.lua sits next to main.lua, so require finds it through the search path that the host
    // adds.
    write_text_file(dir_.file("helper.lua"), "return { value = 'from helper' }");
    ASSERT_EQ(init(std::string(kEvalFunction) + R"(
        function vorn_init(app)
            assert(type(app) == 'userdata')
            assert(getmetatable(app) == debug.getregistry().serverapp)
            return 0
        end)"),
              0);
    EXPECT_EQ(eval("return require('helper').value"), "from helper");
    EXPECT_EQ(eval("return tostring(vorn_config == require('vorn_config') and type(vorn_config) == 'table')"), "true");
    for (const char* module : {"serverapp", "channel", "message_packet", "out_packet"}) {
        EXPECT_EQ(eval(std::string("return type(package.loaded['") + module + "'])"), "table") << module;
    }
    // The four constant tables are globals; their values, joined as strings, must give exactly
    // this text.
    EXPECT_EQ(eval("return COMPONENT_TYPE.CELLAPP_TYPE .. COMPONENT_MODULE.MODULE_CELL_CROSSGVG .."
                   " NETWORK_MESSAGE_TYPE.NETWORK_MESSAGE_TYPE_CONSOLE_STRAIGHT .. ASYNC_TASK_TYPE.TASK_TYPE_REQUEST_APP"),
              "61564");
    EXPECT_EQ(eval("return math.type(os.microTime())"), "integer");
    // The configured path already ends in "/" and the host appends "/?.lua", hence the double
    // slash. The test checks only the end of package.path, where these two patterns must stand.
    const std::string patterns = dir_.path() + "//?.lua;" + dir_.path() + "//?/init.lua;";
    EXPECT_EQ(eval("return package.path:sub(-" + std::to_string(patterns.size()) + ")"), patterns);
    EXPECT_EQ(top(), 0);
}

// The tick length reaches vorn_update as a Lua integer, 12345678901 included, so values above 32
// bits are passed whole.
TEST_F(HostTest, UpdateCallsVornUpdateWithTheTickMilliseconds) {
    ASSERT_EQ(init(std::string(kEvalFunction) + R"(
        function vorn_init() return 0 end
        seen = {}
        function vorn_update(diff) seen[#seen + 1] = math.type(diff) .. diff end)"),
              0);
    host_.update(100);
    host_.update(0);
    host_.update(12345678901);
    EXPECT_EQ(eval("return table.concat(seen, ',')"), "integer100,integer0,integer12345678901");
}

// Odd calls raise and even calls do not. All 4 calls still run (calls ends at 4), and only ticks 1
// and 3 log a line, at error level.
TEST_F(HostTest, ScriptErrorsInEntryPointsAreLoggedAndTheNextCallIsMade) {
    ASSERT_EQ(init(std::string(kEvalFunction) + R"(
        function vorn_init() return 0 end
        calls = 0
        function vorn_update(diff)
            calls = calls + 1
            if calls % 2 == 1 then error('odd tick ' .. calls, 0) end
        end)"),
              0);
    vorn_test::log_capture logs;
    for (int i = 0; i < 4; ++i) host_.update(100);
    EXPECT_EQ(eval("return calls"), "4");
    EXPECT_EQ(logs.texts(), (std::vector<std::string>{"world_lua_handler::update -- lua_pcall ERROR! return:2 msg: odd tick 1",
                                                      "world_lua_handler::update -- lua_pcall ERROR! return:2 msg: odd tick 3"}));
    ASSERT_EQ(logs.records().size(), 2u);
    EXPECT_EQ(logs.records()[0].level, error);
}

// With no vorn_update and no vorn_call_function, every call fails and logs one line; result keeps
// "kept" and the stack stays at 0 across 2000 failed calls.
TEST_F(HostTest, MissingEntryPointsFailEveryCallWithoutGrowingTheStack) {
    ASSERT_EQ(init("function vorn_init() return 0 end"), 0);
    vorn_test::log_capture logs;
    std::string result = "kept";
    for (int i = 0; i < 1000; ++i) {
        host_.update(100);
        EXPECT_FALSE(host_.call_function("x", 1, result));
    }
    EXPECT_EQ(result, "kept");
    EXPECT_EQ(top(), 0);
    const auto update_lines = logs.matching("world_lua_handler::update -- lua_pcall ERROR! return:2 msg: ");
    ASSERT_EQ(update_lines.size(), 1000u);
    EXPECT_NE(update_lines[0].text.find("attempt to call a nil value"), std::string::npos) << update_lines[0].text;
    EXPECT_EQ(logs.count("world_lua_handler::call_function -- lua_pcall ERROR! return:2 msg: "), 1000u);
}

// vorn_update spins for diff milliseconds of CPU time, so the measured time has a known lower
// bound.
TEST_F(HostTest, UpdateTimeIsRecordedOnlyWhileObserving) {
    ASSERT_EQ(init(R"(
        function vorn_init() return 0 end
        function vorn_update(diff)
            local stop = os.clock() + diff / 1000
            while os.clock() < stop do end
        end)"),
              0);
    EXPECT_EQ(host_.lua_update_us(), 0u);
    host_.update(3);
    EXPECT_EQ(host_.lua_update_us(), 0u);

    // With a non-zero interval the very next update is timed: 3 ms of spinning gives at least 3000
    // µs, and the check keeps well under 3 s.
    server_config::instance().general_param_.channel_update_observe_interval_ticks_ = 10;
    host_.update(3);
    const uint64_t observed = host_.lua_update_us();
    EXPECT_GE(observed, 3000u);
    EXPECT_LT(observed, 3000000u);

    // Off again: the last value stays.
    server_config::instance().general_param_.channel_update_observe_interval_ticks_ = 0;
    // With observation off again the update is not timed, so the value from the timed call stays.
    host_.update(0);
    EXPECT_EQ(host_.lua_update_us(), observed);
}

// Only strings and numbers set the result: 42 gives "42" and 2.5 gives "2.5". nil and a table
// return true but leave the result untouched. A returned 'a\0b' reaches the result only up to the
// NUL. The command itself is passed with its full length, so "x\0y" counts as 3 characters.
TEST_F(HostTest, CallFunctionAnswers) {
    ASSERT_EQ(init(R"(
        function vorn_init() return 0 end
        function vorn_call_function(command)
            if command == 'number' then return 42 end
            if command == 'float' then return 2.5 end
            if command == 'nil' then return nil end
            if command == 'table' then return {} end
            if command == 'zero' then return 'a\0b' end
            if command == 'fail' then error('no such command', 0) end
            if command == 'fail_table' then error({}) end
            return '#' .. #command
        end)"),
              0);
    struct call_case {
        std::string command;
        bool ok;
        std::string result;
    };
    const std::vector<call_case> cases = {
        {"number", true, "42"},
        {"float", true, "2.5"},
        {"nil", true, "(untouched)"},
        {"table", true, "(untouched)"},
        {"zero", true, "a"},
        {std::string("x\0y", 3), true, "#3"},
        {"", true, "#0"},
        {"fail", false, "(untouched)"},
        {"fail_table", false, "(untouched)"},
    };
    vorn_test::log_capture logs;
    for (const call_case& c : cases) {
        std::string result = "(untouched)";
        EXPECT_EQ(host_.call_function(c.command.data(), c.command.size(), result), c.ok) << c.command;
        EXPECT_EQ(result, c.result) << c.command;
        EXPECT_EQ(top(), 0);
    }
    // A string error is logged with its message. The table error gives the line without a "msg:"
    // part.
    EXPECT_EQ(logs.texts(),
              (std::vector<std::string>{"world_lua_handler::call_function -- lua_pcall ERROR! return:2 msg: no such command",
                                        "world_lua_handler::call_function -- lua_pcall ERROR! return:2"}));
}

// The first stop runs vorn_shutdown and closes the state. The second finds no state and does
// nothing, so the mark file holds a single x.
TEST_F(HostTest, StopCallsVornShutdownOnce) {
    const std::string mark = dir_.file("shutdown.mark");
    ASSERT_EQ(init("function vorn_init() return 0 end\n"
                   "function vorn_shutdown() local f = io.open('" + mark + "', 'a') f:write('x') f:close() end"),
              0);
    vorn_test::log_capture logs;
    host_.stop();
    EXPECT_EQ(host_.lua_state(), nullptr);
    host_.stop();
    EXPECT_EQ(vorn::test::read_text_file(mark), "x");
    EXPECT_TRUE(logs.texts().empty());
}

// A vorn_shutdown that is missing or not a function is skipped without a log line. One that raises
// is logged once with its message, or without one for error(false). In each case the state is
// closed anyway.
TEST_F(HostTest, StopWithAnUnusableVornShutdown) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"vorn_shutdown = {}", {}},
        {"vorn_shutdown = 'later'", {}},
        {"", {}},
        {"function vorn_shutdown() error('cannot stop', 0) end",
         {"调用vorn_shutdown失败 -- lua_pcall ERROR! return:2 msg: cannot stop"}},
        {"function vorn_shutdown() error(false) end", {"调用vorn_shutdown失败 -- lua_pcall ERROR! return:2"}},
    };
    for (const auto& [definition, lines] : cases) {
        ASSERT_EQ(init("function vorn_init() return 0 end\n" + definition), 0);
        vorn_test::log_capture logs;
        host_.stop();
        EXPECT_EQ(host_.lua_state(), nullptr);
        EXPECT_EQ(logs.texts(), lines) << definition;
    }
}

TEST_F(HostTest, StopAfterAFailedInitStillCallsVornShutdown) {
    const std::string mark = dir_.file("shutdown.mark");
    // vorn_init returned 3, a failure, yet the state stays open, so stop still runs vorn_shutdown.
    EXPECT_EQ(init("function vorn_init() return 3 end\n"
                   "function vorn_shutdown() local f = io.open('" + mark + "', 'a') f:write('x') f:close() end"),
              3);
    host_.stop();
    EXPECT_EQ(vorn::test::read_text_file(mark), "x");
}

// A host that was never started has no state: every call returns false or does nothing, logs
// nothing, and lua_update_us stays 0.
TEST_F(HostTest, WithoutAStateNothingHappens) {
    vorn_test::log_capture logs;
    std::string result = "kept";
    vorn::message_packet packet;
    host_.update(100);
    EXPECT_FALSE(host_.call_function("x", 1, result));
    EXPECT_FALSE(host_.update_channel(nullptr, &packet, ""));
    host_.stop();
    host_.stop();
    EXPECT_EQ(result, "kept");
    EXPECT_EQ(host_.lua_update_us(), 0u);
    EXPECT_TRUE(logs.texts().empty());
}

TEST_F(HostTest, InitOnARunningHostStartsAfresh) {
    const std::string mark = dir_.file("shutdown.mark");
    ASSERT_EQ(init(std::string(kEvalFunction) + "function vorn_init() generation = (generation or 0) + 1 return 0 end\n"
                   "function vorn_shutdown() local f = io.open('" + mark + "', 'a') f:write('x') f:close() end"),
              0);
    // The second init stops the running state first, which writes the mark, and then builds a new
    // one. generation is therefore 1, not 2.
    ASSERT_EQ(host_.init(nullptr), 0);
    EXPECT_EQ(eval("return generation"), "1");
    EXPECT_EQ(vorn::test::read_text_file(mark), "x");
}

// A game message's content after the header, as a channel hands it over.
vorn::message_packet game_packet(const std::string& content) {
    vorn::message_packet p;
    p.type_ = vorn::NETWORK_MESSAGE_TYPE_GAME;
    p.from_component_id_ = "role-1";
    p.write(content.data(), content.size());
    return p;
}

// The packet arrives with the message_packet metatable and the channel as g_current_channel. An
// empty ticket leaves g_login_bind_ticket nil; a non-empty one arrives with all its bytes, the NUL
// of "tick\0et" included, for a length of 7.
TEST_F(HostTest, UpdateChannelHandsOverThePacketChannelAndTicket) {
    ASSERT_EQ(init(std::string(kEvalFunction) + R"(
        function vorn_init() return 0 end
        seen = {}
        function vorn_update_channel(packet)
            local registry = debug.getregistry()
            seen[#seen + 1] = table.concat({
                tostring(getmetatable(packet) == registry.message_packet),
                tostring(getmetatable(g_current_channel) == registry.channel),
                packet:getFromComponentID(), packet:readString(),
                type(g_login_bind_ticket), g_login_bind_ticket and #g_login_bind_ticket or 0}, ' ')
            packet:writeUInt8(7)
            packet:delete()
        end)"),
              0);
    vorn::channel chan;
    vorn::message_packet packet = game_packet("hello");
    EXPECT_TRUE(host_.update_channel(&chan, &packet, ""));
    // The script wrote into the caller's packet; delete left it alone.
    EXPECT_EQ(packet.wpos(), 8u);
    EXPECT_EQ(packet.storage()[7], 7);
    packet = game_packet("again");
    EXPECT_TRUE(host_.update_channel(&chan, &packet, std::string("tick\0et", 7)));
    EXPECT_EQ(eval("return table.concat(seen, '|')"),
              "true true role-1 hello nil 0|true true role-1 again string 7");
    // Both globals are nil again once the calls are over.
    EXPECT_EQ(eval("return tostring(g_current_channel) .. ' ' .. tostring(g_login_bind_ticket)"), "nil nil");
    EXPECT_EQ(top(), 0);
}

// A raised error carries the ticket text into the log. A read past the end gives the luabind read
// error with the script's file and line. Neither failure leaves the channel or ticket globals set.
TEST_F(HostTest, UpdateChannelFailuresAreLoggedAndTheGlobalsCleared) {
    ASSERT_EQ(init(std::string(kEvalFunction) + R"(
        function vorn_init() return 0 end
        function vorn_update_channel(packet)
            local content = packet:readString()
            if content == 'raise' then error('cannot handle ' .. g_login_bind_ticket, 0) end
            packet:readUInt32()
        end)"),
              0);
    vorn::channel chan;
    vorn_test::log_capture logs;
    vorn::message_packet raising = game_packet("raise");
    EXPECT_FALSE(host_.update_channel(&chan, &raising, "t1"));
    // A read past the end of the packet raises inside the script call.
    vorn::message_packet short_packet = game_packet("short");
    EXPECT_FALSE(host_.update_channel(&chan, &short_packet, ""));
    vorn::message_packet whole = game_packet("whole");
    // Four more bytes after the content let readUInt32 succeed, so this call returns true.
    whole.append<uint32_t>(1);
    EXPECT_TRUE(host_.update_channel(&chan, &whole, ""));
    EXPECT_EQ(logs.texts(),
              (std::vector<std::string>{
                  "world_lua_handler::update_channel -- lua_pcall ERROR! return:2 msg: cannot handle t1",
                  "world_lua_handler::update_channel -- lua_pcall ERROR! return:2 msg: " + dir_.file("main.lua") +
                      ":7: !!! luabind read error: byte_buffer:read<T> beyond readable bytes, packet rejected"}));
    EXPECT_EQ(eval("return tostring(g_current_channel) .. ' ' .. tostring(g_login_bind_ticket)"), "nil nil");
    EXPECT_EQ(top(), 0);
}

TEST_F(HostTest, UpdateChannelWithoutItsEntryPointOrObjects) {
    ASSERT_EQ(init("function vorn_init() return 0 end"), 0);
    vorn::channel chan;
    vorn::message_packet packet;
    vorn_test::log_capture logs;
    // A null channel or packet fails the call before the script is reached, which is why nothing
    // is logged up to this point.
    EXPECT_FALSE(host_.update_channel(nullptr, &packet, ""));
    EXPECT_FALSE(host_.update_channel(&chan, nullptr, ""));
    EXPECT_TRUE(logs.texts().empty());
    // With both objects present the host calls the missing entry point, which fails and logs once.
    EXPECT_FALSE(host_.update_channel(&chan, &packet, ""));
    const auto lines = logs.matching("world_lua_handler::update_channel -- lua_pcall ERROR! return:2 msg: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("attempt to call a nil value"), std::string::npos) << lines[0].text;
}

// The script keeps the packet and channel after its call, and both objects are destroyed at the
// end of the block.
TEST_F(HostTest, ObjectsKeptByAScriptAreInvalidAfterTheCall) {
    ASSERT_EQ(init(std::string(kEvalFunction) + R"(
        function vorn_init() return 0 end
        function vorn_update_channel(packet)
            kept_packet, kept_channel = packet, g_current_channel
        end)"),
              0);
    {
        vorn::channel chan;
        vorn::message_packet packet = game_packet("gone soon");
        ASSERT_TRUE(host_.update_channel(&chan, &packet, ""));
    }
    // Reading the kept packet afterwards fails with "invalid user data".
    EXPECT_EQ(eval("local ok, err = pcall(kept_packet.readString, kept_packet) return tostring(ok) .. ' ' .. err"),
              "false bad argument #1 to '?' (invalid user data)");
    lua_State* L = host_.lua_state();
    lua_getglobal(L, "kept_channel");
    auto* wrapper = static_cast<vorn::userdata_ptr<vorn::channel>*>(lua_touserdata(L, -1));
    ASSERT_NE(wrapper, nullptr);
    // The wrapper still exists, but its pointer is null and it does not own the object, so
    // collecting it frees nothing.
    EXPECT_EQ(wrapper->p, nullptr);
    EXPECT_FALSE(wrapper->gc);
    lua_pop(L, 1);
}

// Inside the call, packet:delete and a full collection neither free nor empty the host's objects:
// reading after them still works, and a default channel reports component type 0.
TEST_F(HostTest, ScriptsCanNeitherFreeNorKeepTheHostObjects) {
    ASSERT_EQ(init(std::string(kEvalFunction) + R"(
        function vorn_init() return 0 end
        kept_packets, kept_channels, seen = {}, {}, {}
        function vorn_update_channel(packet)
            kept_packets[#kept_packets + 1] = packet
            kept_channels[#kept_channels + 1] = g_current_channel
            packet:delete()
            collectgarbage('collect')
            seen[#seen + 1] = packet:readString() .. ' ' .. g_current_channel:get_component_type()
        end)"),
              0);
    vorn::channel chan;
    for (const char* content : {"first", "second"}) {
        vorn::message_packet packet = game_packet(content);
        ASSERT_TRUE(host_.update_channel(&chan, &packet, ""));
        // The script read the packet after delete and a collection: they left it alone.
        EXPECT_EQ(packet.rpos(), packet.wpos());
    }
    EXPECT_EQ(eval("return table.concat(seen, ',')"), "first 0,second 0");
    // Everything a script kept from its calls is invalid once they are over, also after a collection.
    EXPECT_EQ(eval(R"(
        collectgarbage('collect')
        local out = {}
        for i = 1, #kept_packets do
            local packet, channel = kept_packets[i], kept_channels[i]
            for _, call in ipairs({{packet.readString, packet}, {channel.get_component_type, channel}}) do
                local ok, err = pcall(call[1], call[2])
                out[#out + 1] = tostring(ok) .. ' ' .. err
            end
        end
        return table.concat(out, '|'))"),
              "false bad argument #1 to '?' (invalid user data)|false bad argument #1 to '?' (invalid user data)|"
              "false bad argument #1 to '?' (invalid user data)|false bad argument #1 to '?' (invalid user data)");
}

// The host looks up each entry point by name at every call. A function that replaces itself takes
// effect from the next call: tick, old a, then tock and new for each later round.
TEST_F(HostTest, EntryPointsRedefinedByScriptsAreCalledFromTheNextCallOn) {
    ASSERT_EQ(init(std::string(kEvalFunction) + R"(
        function vorn_init() return 0 end
        seen = {}
        function vorn_update(diff)
            seen[#seen + 1] = 'tick'
            vorn_update = function() seen[#seen + 1] = 'tock' end
        end
        function vorn_update_channel(packet)
            seen[#seen + 1] = 'old ' .. packet:readString()
            vorn_update_channel = function(p) seen[#seen + 1] = 'new ' .. p:readString() end
        end)"),
              0);
    vorn::channel chan;
    for (const char* content : {"a", "b", "c"}) {
        host_.update(1);
        vorn::message_packet packet = game_packet(content);
        EXPECT_TRUE(host_.update_channel(&chan, &packet, ""));
    }
    EXPECT_EQ(eval("return table.concat(seen, ',')"), "tick,old a,tock,new b,tock,new c");

    // Removed: the call fails; defined again: that function is called.
    eval("vorn_update_channel = nil");
    vorn_test::log_capture logs;
    vorn::message_packet packet = game_packet("d");
    // Once vorn_update_channel is removed, the next packet call fails with one "attempt to call a
    // nil value"; defining it again makes the following call succeed.
    EXPECT_FALSE(host_.update_channel(&chan, &packet, ""));
    EXPECT_EQ(logs.count("attempt to call a nil value"), 1u);
    eval("function vorn_update_channel(p) seen[#seen + 1] = 'again ' .. p:readString() end");
    packet = game_packet("e");
    EXPECT_TRUE(host_.update_channel(&chan, &packet, ""));
    EXPECT_EQ(eval("return seen[#seen]"), "again e");

    eval("vorn_call_function = function(command) return 'replaced ' .. command end");
    std::string result;
    EXPECT_TRUE(host_.call_function("x", 1, result));
    EXPECT_EQ(result, "replaced x");
}

// Updates raise on every third call, packet calls on every second with a table error, and other
// calls return several values. In every one of the 3000 rounds the stack is back at 0.
TEST_F(HostTest, TheStackStaysBalancedOverManyCalls) {
    ASSERT_EQ(init(R"(
        function vorn_init() return 0 end
        local n = 0
        function vorn_update(diff) n = n + 1 if n % 3 == 0 then error('update ' .. n) end end
        function vorn_update_channel(packet)
            n = n + 1
            if n % 2 == 0 then error({}) end
            return 1, 2, 3
        end
        function vorn_call_function(command)
            n = n + 1
            if n % 5 == 0 then error(n) end
            return command, 'more', 'values'
        end)"),
              0);
    vorn_test::log_capture logs;
    vorn::channel chan;
    std::string result;
    for (int i = 0; i < 3000; ++i) {
        vorn::message_packet packet = game_packet("x");
        host_.update(100);
        host_.update_channel(&chan, &packet, i % 2 == 0 ? "" : "ticket");
        host_.call_function("cmd", 3, result);
        ASSERT_EQ(top(), 0) << "after round " << i;
    }
    // Well over 1000 of the calls failed, so the balance also holds on the error path.
    EXPECT_GT(logs.count("lua_pcall ERROR!"), 1000u);
}

// The usual guard of script code against typing errors: once installed, reading or assigning
// a global that was not declared before raises an error.
constexpr const char* kStrictGlobals = R"(
    setmetatable(_G, {
        __index = function(_, name) error('undeclared global ' .. tostring(name), 2) end,
        __newindex = function(_, name) error('assignment to undeclared global ' .. tostring(name), 2) end,
    })
)";

TEST_F(HostTest, EntryPointsWorkUnderAGuardOnUndeclaredGlobals) {
    // The guard is installed last, after the script has declared everything it uses.
    ASSERT_EQ(init(std::string(kEvalFunction) + R"(
        function vorn_init() return 0 end
        seen = {}
        function vorn_update(diff) seen[#seen + 1] = 'tick ' .. diff end
        function vorn_update_channel(packet)
            seen[#seen + 1] = table.concat({packet:readString(), tostring(getmetatable(g_current_channel) ~= nil),
                                            tostring(rawget(_G, 'g_login_bind_ticket'))}, ' ')
        end)" + kStrictGlobals),
              0);
    vorn_test::log_capture logs;
    vorn::channel chan;
    host_.update(100);
    vorn::message_packet first = game_packet("first");
    EXPECT_TRUE(host_.update_channel(&chan, &first, "t1"));
    vorn::message_packet second = game_packet("second");
    EXPECT_TRUE(host_.update_channel(&chan, &second, ""));
    // Both packet calls succeed under the guard, so setting and clearing the host's two globals
    // does not go through the guard's __newindex; an empty ticket leaves g_login_bind_ticket
    // unset.
    EXPECT_EQ(eval("return table.concat(seen, '|')"), "tick 100|first true t1|second true nil");
    // The host's globals are gone again, and the guard still holds for everything else.
    EXPECT_EQ(eval("return tostring(rawget(_G, 'g_current_channel')) .. ' ' .. tostring(rawget(_G, 'g_login_bind_ticket'))"),
              "nil nil");
    // Reading g_current_channel normally after the call hits the guard's __index again, proving
    // the global really is gone.
    EXPECT_NE(eval("return select(2, pcall(function() return g_current_channel end))")
                  .find("undeclared global g_current_channel"),
              std::string::npos);
    EXPECT_TRUE(logs.texts().empty()) << logs.texts().front();
    EXPECT_EQ(top(), 0);
}

// Under the guard, looking up a missing entry point raises "undeclared global vorn_..." instead of
// calling nil. Each call still fails on its own, and stop still closes the state.
TEST_F(HostTest, MissingEntryPointsUnderAGuardFailOnlyTheirCall) {
    const std::string main = "function vorn_init() return 0 end\n" + std::string(kStrictGlobals);
    ASSERT_EQ(init(main), 0);
    vorn_test::log_capture logs;
    vorn::channel chan;
    vorn::message_packet packet = game_packet("x");
    std::string result = "kept";
    for (int i = 0; i < 3; ++i) {
        host_.update(100);
        EXPECT_FALSE(host_.update_channel(&chan, &packet, "ticket"));
        EXPECT_FALSE(host_.call_function("x", 1, result));
        ASSERT_EQ(top(), 0);
    }
    EXPECT_EQ(result, "kept");
    for (const char* prefix : {"world_lua_handler::update -- lua_pcall ERROR! return:2 msg: ",
                               "world_lua_handler::update_channel -- lua_pcall ERROR! return:2 msg: ",
                               "world_lua_handler::call_function -- lua_pcall ERROR! return:2 msg: "}) {
        const auto lines = logs.matching(prefix);
        ASSERT_EQ(lines.size(), 3u) << prefix;
        EXPECT_NE(lines[0].text.find("undeclared global vorn_"), std::string::npos) << lines[0].text;
    }
    // The host's globals did not stay behind.
    lua_State* L = host_.lua_state();
    // The globals table is read raw from the registry, so the guard's __index is not triggered.
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    for (const char* name : {"g_current_channel", "g_login_bind_ticket"}) {
        lua_pushstring(L, name);
        EXPECT_EQ(lua_rawget(L, -2), LUA_TNIL) << name;
        lua_pop(L, 1);
    }
    // Clears the globals table pushed above, so the stack is empty again before stop.
    lua_settop(L, 0);

    logs.clear();
    host_.stop();
    EXPECT_EQ(host_.lua_state(), nullptr);
    const auto lines = logs.matching("调用vorn_shutdown失败 -- lua_pcall ERROR! return:2 msg: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("undeclared global vorn_shutdown"), std::string::npos) << lines[0].text;

    // Without vorn_init the start fails like any failing vorn_init.
    logs.clear();
    // A main script that only installs the guard fails init with lua_script_run_error, the same
    // code as any vorn_init that fails to run.
    EXPECT_EQ(init(kStrictGlobals), vorn::lua_script_run_error);
    EXPECT_EQ(logs.count("world_lua_handler::init -- lua_pcall ERROR! return:2 msg: "), 1u);
}

// Counts the allocations of a Lua state (every request for a new or larger block) and makes
// them fail while `failing` is set (frees and shrinks still work, as the interpreter requires).
class watched_allocator {
public:
    // Installs alloc in place of the state's allocator and keeps the original, which the
    // destructor puts back.
    explicit watched_allocator(lua_State* L) : L_(L) {
        original_ = lua_getallocf(L, &original_ud_);
        lua_setallocf(L, &watched_allocator::alloc, this);
    }
    ~watched_allocator() { lua_setallocf(L_, original_, original_ud_); }
    watched_allocator(const watched_allocator&) = delete;
    watched_allocator& operator=(const watched_allocator&) = delete;

    bool failing = false;
    std::size_t allocations = 0;

private:
    // Only growth is counted: nsize above the old size. When ptr is null, osize names the kind of
    // object instead of a size, so the old size is taken as 0.
    static void* alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
        auto* self = static_cast<watched_allocator*>(ud);
        const size_t old_size = ptr == nullptr ? 0 : osize;
        if (nsize > old_size) {
            ++self->allocations;
            // While failing, only growth requests return null; frees and shrinks still reach the
            // original allocator.
            if (self->failing) return nullptr;
        }
        return self->original_(self->original_ud_, ptr, osize, nsize);
    }

    lua_State* L_;
    lua_Alloc original_;
    void* original_ud_ = nullptr;
};

// While allocations fail, the packet calls and the long commands fail with return code 4 and "not
// enough memory". The stack stays at 0 throughout. Afterwards one packet call succeeds and packets
// is 1, so the failed calls never reached the script.
TEST_F(HostTest, MemoryExhaustedFailsTheCallAndTheHostGoesOn) {
    ASSERT_EQ(init(std::string(kEvalFunction) + R"(
        function vorn_init() return 0 end
        packets = 0
        function vorn_update_channel(packet) packets = packets + 1 end)"),
              0);
    vorn::channel chan;
    vorn::message_packet packet = game_packet("x");
    // A command longer than the interpreter's short strings is always a new allocation.
    const std::string command(64, 'c');
    vorn_test::log_capture logs;
    {
        watched_allocator allocator(host_.lua_state());
        allocator.failing = true;
        std::string result = "kept";
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(host_.update_channel(&chan, &packet, "ticket"));
            EXPECT_FALSE(host_.call_function(command.data(), command.size(), result));
            host_.update(100);
            ASSERT_EQ(top(), 0);
        }
        EXPECT_EQ(result, "kept");
        allocator.failing = false;
    }
    EXPECT_EQ(logs.count("world_lua_handler::update_channel -- lua_pcall ERROR! return:4 msg: not enough memory"), 3u);
    EXPECT_EQ(logs.count("world_lua_handler::call_function -- lua_pcall ERROR! return:4 msg: not enough memory"), 3u);
    // Once memory is back, every entry point works again and nothing stayed behind.
    EXPECT_TRUE(host_.update_channel(&chan, &packet, "ticket"));
    EXPECT_EQ(eval("return packets .. ' ' .. tostring(g_current_channel) .. ' ' .. tostring(g_login_bind_ticket)"),
              "1 nil nil");
    EXPECT_EQ(top(), 0);
}

// The host reuses its call set-up: a packet call allocates nothing in the Lua state once the
// script's own values exist (the ticket string included).
TEST_F(HostTest, UpdateChannelAllocatesNothingInTheSteadyState) {
    ASSERT_EQ(init(std::string(kEvalFunction) + R"(
        function vorn_init() return 0 end
        count = 0
        function vorn_update_channel(packet)
            if packet:getPacketType() == 2 and g_current_channel and (g_login_bind_ticket or '') ~= 'x' then
                count = count + 1
            end
        end)"),
              0);
    vorn::channel chan;
    vorn::message_packet packet = game_packet("x");
    const std::string ticket = "ticket-1";
    // Ten warm-up calls, alternating ticket and empty ticket, let the script's values and the
    // ticket string exist before counting starts.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(host_.update_channel(&chan, &packet, i % 2 == 0 ? ticket : ""));
    std::size_t allocations = 0;
    {
        watched_allocator allocator(host_.lua_state());
        // These 1000 calls, counted with the same alternation, must make no allocation at all.
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(host_.update_channel(&chan, &packet, i % 2 == 0 ? ticket : ""));
        allocations = allocator.allocations;
    }
    EXPECT_EQ(allocations, 0u);
    // The condition holds on every one of the 1010 calls.
    EXPECT_EQ(eval("return count"), "1010");
    EXPECT_EQ(top(), 0);
}

// Runs the scripts kept under the source tree, not a written main, through init, three 100 ms
// ticks, one packet and a status command.
TEST_F(HostTest, TheSampleScriptsRun) {
    server_config::instance().script_param_.path = std::string(VORN_SOURCE_DIR) + "/scripts/lua/";
    vorn_test::log_capture logs;
    ASSERT_EQ(host_.init(nullptr), 0);
    for (int i = 0; i < 3; ++i) host_.update(100);
    vorn::channel chan;
    // A message without "Cmd": counted, and not answered (the host has no application to send through;
    // the answers are played through a running cluster in the process tests).
    vorn::message_packet packet = game_packet("{\"Text\":\"ping\"}");
    EXPECT_TRUE(host_.update_channel(&chan, &packet, ""));
    std::string status;
    ASSERT_TRUE(host_.call_function("status", 6, status));
    // The status text must report 3 ticks, 300 ms elapsed, one packet of type game, and role-1 as
    // the last sender.
    EXPECT_NE(status.find("ticks=3 elapsed_ms=300 packets=1 game=1 last_sender=role-1"), std::string::npos) << status;
    host_.stop();
    // No record of error level or above may appear anywhere, stop included.
    for (const auto& r : logs.records()) EXPECT_LT(r.level, error) << r.text;
}

}  // namespace
