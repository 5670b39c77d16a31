// A Lua state for binding tests: standard libraries, every module the host opens as a global of
// its name, and a helper that runs a chunk in protected mode.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "lualib/luabind/lua_backstage_client.h"
#include "lualib/luabind/lua_binding.h"
#include "lualib/luabind/lua_channel.h"
#include "lualib/luabind/lua_message_packet.h"
#include "lualib/luabind/lua_message_sender.h"
#include "lualib/luabind/lua_out_packet.h"
#include "lualib/luabind/lua_serverapp.h"
#include "lualib/luabind/lua_serverconfig.h"
#include "lualib/luabind/lua_vornlog.h"

namespace lua_test {

struct run_result {
    bool ok;
    std::string error;  // the error value's string form on failure
};

class lua_test_state {
public:
    lua_test_state() : L_(luaL_newstate()) {
        luaL_openlibs(L_);
        luaL_requiref(L_, "backstage_client", luaopen_backstage_client, 1);
        luaL_requiref(L_, "vornlog", luaopen_vornlog, 1);
        luaL_requiref(L_, "vorn_config", luaopen_serverconfig, 1);
        luaL_requiref(L_, "serverapp", luaopen_serverapp, 1);
        luaL_requiref(L_, "channel", luaopen_channel, 1);
        luaL_requiref(L_, "message_packet", luaopen_message_packet, 1);
        luaL_requiref(L_, "out_packet", luaopen_out_packet, 1);
        luaL_requiref(L_, "vorn_message_sender", luaopen_vorn_message_sender, 1);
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

    // Sets the global `name` to the object p (a host object unless gc), without metamethods.
    template <typename T>
    void set_object(const char* name, T* p, bool gc = false) {
        lua_rawgeti(L_, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
        vorn::lua_push_object<T>(L_, p, gc);
        lua_setfield(L_, -2, name);
        lua_pop(L_, 1);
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
