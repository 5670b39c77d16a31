/*
 * Runs script files in a Lua state and extends the state's module search paths. lua_runscript
 * loads a file, then calls the chunk in protected mode, logging each stage. add_searchpath and
 * add_searchcpath share append_package_path, which rewrites one field of the global package table.
 */
#include "lualib/luabind/lua_script.h"

#include "helper/boost_logger.h"

bool lua_runscript(lua_State* L, const char* filename) {
    if (L == nullptr) return false;
    VORN_LOG(normal) << "run script-" << filename;
    const int loaded = luaL_loadfile(L, filename);
    VORN_LOG(normal) << "Load File Finished";
    if (loaded != LUA_OK) {
        VORN_LOG(error) << "Load File Error";
        // On failure luaL_loadfile leaves an error message; popping it restores the stack.
        lua_pop(L, 1);
        return false;
    }
    VORN_LOG(normal) << "Prepare To Run Script";
    if (lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
        // An error value that is not a string, such as a table passed to error, is logged with an
        // empty message.
        const char* msg = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
        VORN_LOG(error) << "Run Script Error: " << msg;
        lua_pop(L, 1);
        return false;
    }
    VORN_LOG(normal) << "Run Script Finished";
    return true;
}

namespace {

// package[field] = package[field] .. the patterns of `format` for path.
void append_package_path(lua_State* L, const char* field, const char* format, const char* path) {
    if (lua_getglobal(L, "package") != LUA_TTABLE) {
        lua_pop(L, 1);
        return;
    }
    lua_getfield(L, -1, field);
    const char* current = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
    // The three %s take the old value and then the path twice. For example, path "scripts" after
    // "./?.lua" gives "./?.lua;scripts/?.lua;scripts/?/init.lua;".
    lua_pushfstring(L, format, current, path, path);
    // Index -3 is the package table, below the old field value and the new string.
    lua_setfield(L, -3, field);
    lua_pop(L, 2);
}

}  // namespace

void add_searchpath(lua_State* L, const char* path) {
    append_package_path(L, "path", "%s;%s/?.lua;%s/?/init.lua;", path);
}

void add_searchcpath(lua_State* L, const char* path) {
    append_package_path(L, "cpath", "%s;%s/?.so;%s/?.dll;", path);
}
