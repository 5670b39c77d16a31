// Lua module "vorn_config": the process's identity and script path from its configuration,
// also the global vorn_config. Script thread only.
#pragma once

#include <lua.hpp>

// Leaves the module table on the stack.
int luaopen_serverconfig(lua_State* L);
