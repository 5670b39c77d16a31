// Globals every script state gets: the enumeration tables and os.microTime (global
// functions; the caller's thread owns the state).
#pragma once

#include <lua.hpp>

// Creates (or replaces) the globals COMPONENT_TYPE, COMPONENT_MODULE, NETWORK_MESSAGE_TYPE and
// ASYNC_TASK_TYPE, each mapping enumerator names to their values, then empties the whole
// stack, whatever the caller left on it.
int luaopen_enum(lua_State* L);

// Sets os.microTime, which returns the wall-clock time in whole microseconds since the Unix
// epoch, when the global os is a table. The stack is left as it was.
void registerOSFunctions(lua_State* L);
