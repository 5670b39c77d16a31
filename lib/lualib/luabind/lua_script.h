// Script loading and module search paths for a Lua state (global functions). Callers own the
// state and call from the one thread that uses it.
#pragma once

#include <lua.hpp>

// Loads and runs one script file (text or precompiled) in protected mode, writing progress
// lines to the log. True when it ran; its results are then left on the stack. False without
// a state, or when the file cannot be loaded ("Load File Error") or raises an error
// ("Run Script Error: " with the message); the error value is removed.
bool lua_runscript(lua_State* L, const char* filename);

// Appends "<path>/?.lua;<path>/?/init.lua;" to package.path, and "<path>/?.so;<path>/?.dll;"
// to package.cpath; the path is taken as it is. The stack is left as it was; nothing happens
// when the package table is missing.
void add_searchpath(lua_State* L, const char* path);
void add_searchcpath(lua_State* L, const char* path);
