#include "lualib/luabind/lua_vornlog.h"

#include <cstddef>
#include <string>

#include "helper/boost_logger.h"
#include "lualib/luabind/lua_binding.h"

namespace {

constexpr const char* kNonStringContent = " *Non String Log Content* ";

// One record of every argument at `level`. The text is joined in a Lua buffer, so that nothing
// of the host is alive should the interpreter run out of memory on the way.
int logBase(lua_State* L, severity_level level) {
    const int count = lua_gettop(L);
    luaL_Buffer text;
    luaL_buffinit(L, &text);
    for (int i = 1; i <= count; ++i) {
        const int type = lua_type(L, i);
        if (type == LUA_TSTRING || type == LUA_TNUMBER) {
            std::size_t n = 0;
            const char* s = lua_tolstring(L, i, &n);
            luaL_addlstring(&text, s, vorn::lua_cut_length(s, n));
        } else {
            luaL_addstring(&text, kNonStringContent);
        }
    }
    luaL_pushresult(&text);
    std::size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    vorn::lua_host_call(L, "!!! luabind log error: %s", "unknown C++ exception in vornlog",
                        [level, s, n] { VORN_LOG(level) << std::string(s, n); });
    return 0;
}

}  // namespace

static int l_logDebug(lua_State* L) { return logBase(L, debug); }
static int l_logNormal(lua_State* L) { return logBase(L, normal); }
static int l_logWarning(lua_State* L) { return logBase(L, warning); }
static int l_logError(lua_State* L) { return logBase(L, error); }
static int l_logCritical(lua_State* L) { return logBase(L, critical); }

static const luaL_Reg vornlog_f[] = {
    {"debug", l_logDebug},
    {"normal", l_logNormal},
    {"warning", l_logWarning},
    {"error", l_logError},
    {"critical", l_logCritical},
    {nullptr, nullptr},
};

int luaopen_vornlog(lua_State* L) {
    luaL_newlib(L, vornlog_f);
    return 1;
}
