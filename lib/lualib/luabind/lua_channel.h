// Lua module "channel": the channel a packet came from, pushed by the host as the global
// g_current_channel while vorn_update_channel runs (valid only during that call). Methods, the
// channel first:
//   get_id, get_channel_key    texts (the id up to its first zero byte)
//   get_component_type, get_server_id   integers
//   send_packet(packet)        a copy of the packet's bytes goes out on the channel's
//                              connection; the packet stays with its owner
// The module table holds new: a channel of its own for the script (every field empty or zero,
// not connected, known to no registry, so that sending on it is refused with the channel's
// line), freed when the interpreter collects it or the state closes. A missing or wrong
// argument and an emptied wrapper raise Lua errors. Script thread only.
#pragma once

#include <lua.hpp>

// Sets class_name<channel>, registers the metatable "channel" and leaves the module table on
// the stack.
int luaopen_channel(lua_State* L);
