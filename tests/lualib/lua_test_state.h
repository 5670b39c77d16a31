// A Lua state for binding tests: standard libraries, the packet modules as globals, and a
// helper that runs a chunk in protected mode.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "lualib/luabind/lua_message_packet.h"
#include "lualib/luabind/lua_out_packet.h"

namespace lua_test {

struct run_result {
    bool ok;
    std::string error;  // the error value's string form on failure
};

class lua_test_state {
public:
    lua_test_state() : L_(luaL_newstate()) {
        luaL_openlibs(L_);
        luaL_requiref(L_, "message_packet", luaopen_message_packet, 1);
        luaL_requiref(L_, "out_packet", luaopen_out_packet, 1);
        lua_settop(L_, 0);
    }
    ~lua_test_state() {
        if (L_ != nullptr) lua_close(L_);
    }
    lua_test_state(const lua_test_state&) = delete;
    lua_test_state& operator=(const lua_test_state&) = delete;

    lua_State* get() const { return L_; }
    void close() {
        lua_close(L_);
        L_ = nullptr;
    }

    // Runs `code`; its results stay on the stack when `results` is LUA_MULTRET, else are
    // adjusted to `results` values.
    run_result run(const std::string& code, int results = 0) {
        if (luaL_loadbuffer(L_, code.data(), code.size(), "=test") != LUA_OK) {
            run_result r{false, lua_tostring(L_, -1)};
            lua_pop(L_, 1);
            return r;
        }
        if (lua_pcall(L_, 0, results, 0) != LUA_OK) {
            run_result r{false, lua_isstring(L_, -1) ? lua_tostring(L_, -1) : "(no text)"};
            lua_pop(L_, 1);
            return r;
        }
        return {true, ""};
    }

    // Runs `code` expecting success and one result, returned in its string form.
    std::string eval(const std::string& code) {
        const run_result r = run(code, 1);
        EXPECT_TRUE(r.ok) << code << " -> " << r.error;
        if (!r.ok) return "";
        std::size_t n = 0;
        const char* s = luaL_tolstring(L_, -1, &n);
        std::string out(s, n);
        lua_pop(L_, 2);
        return out;
    }

private:
    lua_State* L_;
};

}  // namespace lua_test
