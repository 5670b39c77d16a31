/*
 * Creates script globals that hold integer tables copied from the host enumerations, and adds
 * os.microTime. Each table is built from a static entry array by set_enum_table, which keys every
 * entry by its enumerator's spelling. luaopen_enum clears the whole stack and returns no results,
 * unlike the module openers.
 */
#include "lualib/luabind/lua_enum.h"

#include <chrono>

#include "shared/define.h"

namespace {

struct enum_entry {
    const char* name;
    lua_Integer value;
};

// #e stringizes the enumerator, so VORN_ENUM_ENTRY(CELLAPP_TYPE) yields the key "CELLAPP_TYPE"
// with the value vorn::CELLAPP_TYPE.
#define VORN_ENUM_ENTRY(e) {#e, vorn::e}

const enum_entry kComponentType[] = {
    VORN_ENUM_ENTRY(UNKNOWN_COMPONENT_TYPE), VORN_ENUM_ENTRY(MASTERAPP_TYPE), VORN_ENUM_ENTRY(GATEWAYAPP_TYPE),
    VORN_ENUM_ENTRY(CLIENT_TYPE),            VORN_ENUM_ENTRY(CONSOLE_TYPE),   VORN_ENUM_ENTRY(ROUTERAPP_TYPE),
    VORN_ENUM_ENTRY(CELLAPP_TYPE),
};

const enum_entry kComponentModule[] = {
    VORN_ENUM_ENTRY(MODULE_NULL),
    VORN_ENUM_ENTRY(MODULE_CELL_GAME),
    VORN_ENUM_ENTRY(MODULE_CELL_PLAYER),
    VORN_ENUM_ENTRY(MODULE_CELL_BATTLE),
    VORN_ENUM_ENTRY(MODULE_CELL_CHAT),
    VORN_ENUM_ENTRY(MODULE_CELL_EVENT),
    VORN_ENUM_ENTRY(MODULE_CELL_TIME),
    VORN_ENUM_ENTRY(MODULE_CELL_CROSSFACTION),
    VORN_ENUM_ENTRY(MODULE_CELL_CROSSCHAT),
    VORN_ENUM_ENTRY(MODULE_CELL_CROSSEVENT),
    VORN_ENUM_ENTRY(MODULE_CELL_CROSSTIME),
    VORN_ENUM_ENTRY(MODULE_CELL_CROSSBATTLE),
    VORN_ENUM_ENTRY(MODULE_CELL_CROSSCALCULATE),
    VORN_ENUM_ENTRY(MODULE_CELL_CHARGE),
    VORN_ENUM_ENTRY(MODULE_CELL_CROSSLEAGUE),
    VORN_ENUM_ENTRY(MODULE_CELL_CROSSGVG),
};

// The script-visible message types (the router-only types 7 and 8 are left out).
const enum_entry kNetworkMessageType[] = {
    VORN_ENUM_ENTRY(NETWORK_MESSAGE_NULL),
    VORN_ENUM_ENTRY(NETWORK_MESSAGE_TYPE_COMPONENT),
    VORN_ENUM_ENTRY(NETWORK_MESSAGE_TYPE_GAME),
    VORN_ENUM_ENTRY(NETWORK_MESSAGE_TYPE_LOGIN),
    VORN_ENUM_ENTRY(NETWORK_MESSAGE_TYPE_TASK),
    VORN_ENUM_ENTRY(NETWORK_MESSAGE_TYPE_CONSOLE),
    VORN_ENUM_ENTRY(NETWORK_MESSAGE_TYPE_CONSOLE_STRAIGHT),
};

const enum_entry kAsyncTaskType[] = {
    VORN_ENUM_ENTRY(TASK_TYPE_NONE),    VORN_ENUM_ENTRY(TASK_TYPE_REQUEST),     VORN_ENUM_ENTRY(TASK_TYPE_RESPONSE),
    VORN_ENUM_ENTRY(TASK_TYPE_NOTIFY),  VORN_ENUM_ENTRY(TASK_TYPE_REQUEST_APP),
};

#undef VORN_ENUM_ENTRY

// N is deduced from the array reference, so the loop covers every entry of each table.
template <std::size_t N>
void set_enum_table(lua_State* L, const char* global, const enum_entry (&entries)[N]) {
    lua_newtable(L);
    // The new table is stored as the global and then fetched back so it can be filled at -2; the
    // pop at the end removes that copy.
    lua_setglobal(L, global);
    lua_getglobal(L, global);
    for (const enum_entry& e : entries) {
        lua_pushinteger(L, e.value);
        // An entry repeating a name would overwrite the earlier value under that key.
        lua_setfield(L, -2, e.name);
    }
    lua_pop(L, 1);
}

int l_os_micro_time(lua_State* L) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Nanoseconds divided by 1000 with integer division, so partial microseconds are dropped: 2500
    // ns gives 2.
    lua_pushinteger(L, static_cast<lua_Integer>(
                           std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 1000));
    return 1;
}

}  // namespace

int luaopen_enum(lua_State* L) {
    set_enum_table(L, "COMPONENT_TYPE", kComponentType);
    set_enum_table(L, "COMPONENT_MODULE", kComponentModule);
    set_enum_table(L, "NETWORK_MESSAGE_TYPE", kNetworkMessageType);
    set_enum_table(L, "ASYNC_TASK_TYPE", kAsyncTaskType);
    // Empties the stack, including anything the caller pushed before the call.
    lua_settop(L, 0);
    return 0;
}

void registerOSFunctions(lua_State* L) {
    // lua_getglobal pushes a value even when os is not a table, so the single pop below balances
    // both paths.
    if (lua_getglobal(L, "os") == LUA_TTABLE) {
        lua_pushcfunction(L, l_os_micro_time);
        lua_setfield(L, -2, "microTime");
    }
    lua_pop(L, 1);
}
