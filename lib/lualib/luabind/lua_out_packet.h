// Lua module "out_packet": a script builds an outgoing payload with the write methods of
// message_packet. The userdata holds one shared reference to the packet; its finaliser drops
// the reference (when the interpreter collects it or the state closes). Script thread only.
#pragma once

#include <memory>

#include <lua.hpp>

#include "server/packet/out_packet.h"

// Registers the metatable "out_packet" and leaves the module table on the stack.
int luaopen_out_packet(lua_State* L);

// A shared reference to the packet of the out_packet userdata at idx; empty when the value is
// not one or its reference was already dropped. Does not raise.
std::shared_ptr<vorn::out_packet> lua_to_out_packet(lua_State* L, int idx);
