// Lua module "vorn_config", also the global vorn_config: the process's identity and script path
// from its configuration, read on every call. Functions without arguments:
//   get_group_id, get_component_type, get_component_module   integers
//   get_component_module_str   the module's name ("null" for a module without a name)
//   get_component_id           the component id as unsigned decimal text
//   get_script_path            serverapp.script.path (ends with "/" unless empty)
// Script thread only.
#pragma once

#include <lua.hpp>

// Leaves the module table on the stack.
int luaopen_serverconfig(lua_State* L);
