// Lua module "message_packet": byte-level access to an inter-process packet and its routing
// header. The module table holds new (a packet the script owns, freed by its delete method, or
// by the metatable's finaliser when the script dropped it); packets the host pushes belong to
// the host and neither delete nor the finaliser touches them.
//
// Reads run guarded: a byte-buffer failure raises the Lua error "!!! luabind read error: "
// followed by the buffer's text, so a short or malformed packet ends the script call instead
// of the process. Script thread only.
#pragma once

#include <lua.hpp>

// Sets class_name<message_packet>, registers the metatable "message_packet" and leaves the
// module table on the stack.
int luaopen_message_packet(lua_State* L);
