// Lua module "serverapp": the application object that vorn_init receives. Script thread only.
#pragma once

#include <lua.hpp>

// Sets class_name<serverapp>, registers the metatable "serverapp" and leaves the module table
// (whose new returns nothing) on the stack.
int luaopen_serverapp(lua_State* L);
