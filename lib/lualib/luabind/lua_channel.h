// Lua module "channel": the channel a packet came from, pushed by the host as the global
// g_current_channel while vorn_update_channel runs. Script thread only.
#pragma once

#include <lua.hpp>

// Sets class_name<channel>, registers the metatable "channel" and leaves the module table on
// the stack.
int luaopen_channel(lua_State* L);
