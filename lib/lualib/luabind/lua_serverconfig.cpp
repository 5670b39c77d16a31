/*
 * Exposes read-only values from the server configuration singleton to Lua as plain functions. Each
 * function reads server_config::instance() at call time, so scripts see whatever the configuration
 * holds at that moment. None of the functions takes or checks arguments.
 */
#include "lualib/luabind/lua_serverconfig.h"

#include <string>

#include "lualib/luabind/lua_binding.h"
#include "server/config/server_config.h"
#include "shared/common.h"

namespace {

// The general section shared by the getters, returned by reference instead of copied on each call.
const vorn::general_param& general() { return vorn::server_config::instance().general_param_; }

}  // namespace

static int l_serverconfig_get_group_id(lua_State* L) {
    lua_pushinteger(L, general().group_id_);
    return 1;
}

static int l_serverconfig_get_component_type(lua_State* L) {
    lua_pushinteger(L, general().component_type_);
    return 1;
}

static int l_serverconfig_get_component_module(lua_State* L) {
    lua_pushinteger(L, general().component_module_);
    return 1;
}

static int l_serverconfig_get_component_module_str(lua_State* L) {
    lua_pushstring(L, vorn::COMPONENT_MODULE_EX(general().component_module_));
    return 1;
}

static int l_serverconfig_get_component_id(lua_State* L) {
    lua_pushfstring(L, "%I", static_cast<lua_Integer>(general().component_id_));
    return 1;
}

static int l_serverconfig_get_script_path(lua_State* L) {
    const std::string& path = vorn::server_config::instance().script_param_.path;
    // The stored string's size is passed along with its data, so lua_push_cut is not left to find
    // the end itself.
    vorn::lua_push_cut(L, path.data(), path.size());
    return 1;
}

static const luaL_Reg serverconfig_f[] = {
    {"get_group_id", l_serverconfig_get_group_id},
    {"get_component_type", l_serverconfig_get_component_type},
    {"get_component_module", l_serverconfig_get_component_module},
    {"get_component_module_str", l_serverconfig_get_component_module_str},
    {"get_component_id", l_serverconfig_get_component_id},
    {"get_script_path", l_serverconfig_get_script_path},
    {nullptr, nullptr},
};

// Only a function table is made: these functions create no objects, so no metatable is needed.
int luaopen_serverconfig(lua_State* L) {
    luaL_newlib(L, serverconfig_f);
    return 1;
}
