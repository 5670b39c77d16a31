// Lua module "vornlog": scripts write the process log. Its functions debug, normal, warning,
// error and critical each take any number of values and write one record at the severity of
// their name: the values joined without separator, a string or a number by its string form
// (up to its first zero byte), any other value as " *Non String Log Content* ". The logger
// drops a record below its configured severity. Script thread only.
#pragma once

#include <lua.hpp>

// Leaves the module table on the stack.
int luaopen_vornlog(lua_State* L);
