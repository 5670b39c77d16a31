// The vornlog module: the records scripts write into the process log.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua_test_state.h"
#include "support/log_capture.h"

namespace {

using lua_test::lua_test_state;

// Each of the five functions writes one record at its own severity. The final call's record comes
// sixth, and the assert shows that a log call returns no values to Lua.
TEST(LuaVornlog, EachFunctionWritesOneRecordAtItsSeverity) {
    lua_test_state L;
    vorn_test::log_capture logs;
    const auto r = L.run("vornlog.debug('d') vornlog.normal('n') vornlog.warning('w') vornlog.error('e')"
                         " vornlog.critical('c') assert(select('#', vornlog.normal('x')) == 0)");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(vorn_test::log_capture::leveled(logs.records()),
              (std::vector<std::string>{"debug|d", "normal|n", "warning|w", "error|e", "critical|c", "normal|x"}));
}

TEST(LuaVornlog, ValuesAreJoinedByTheirStringForm) {
    struct log_case {
        const char* args;
        std::string text;
    };
    // Marker written for each value that is neither a string nor a number, including nil,
    // booleans, tables, functions and userdata.
    const std::string other = " *Non String Log Content* ";
    // Values are joined with no separator. Text stops at an embedded zero, numbers keep Lua's own
    // string form, and a call with no arguments writes one empty record.
    const log_case cases[] = {
        {"'a', 1, nil, true, 2.5", "a1" + other + other + "2.5"},
        {"", ""},
        {"'a\\0b', 'c'", "ac"},
        {"{}, print, io.stdout, false", other + other + other + other},
        {"1.0, ' ', -0.0, ' ', 2^63, ' ', 0x10", "1.0 -0.0 9.2233720368548e+18 16"},
        {"message_packet.new()", other},
        {"nil", other},
    };
    // One state serves every case, so the stack check below would catch anything left over from an
    // earlier call.
    lua_test_state L;
    for (const log_case& c : cases) {
        SCOPED_TRACE(c.args);
        vorn_test::log_capture logs;
        const auto r = L.run(std::string("vornlog.warning(") + c.args + ")");
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(logs.texts(), std::vector<std::string>{c.text});
        EXPECT_EQ(lua_gettop(L.get()), 0);
    }
}

}  // namespace
