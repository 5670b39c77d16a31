/*
 * Loads the two routing tables once and answers lookups against them. The Lua rule file runs in a
 * private state that is closed on every return, and its "ToComponentModule" table is copied into
 * cmd_map_. Battle types are read from Redis, and the "IsCross" in their JSON goes into
 * battle_cross_map_. Both find functions only read these maps and fall back to the player module
 * or the plain battle module.
 */
#include "server/router/packet_router_rule.h"

#include <memory>
#include <vector>

#include <lua.hpp>
#include <rapidjson/document.h>

#include "helper/boost_logger.h"
#include "lualib/luabind/lua_enum.h"
#include "lualib/luabind/lua_script.h"
#include "shared/redis_keys.h"

namespace vorn {

namespace {

// Deleter that lets the unique_ptr close the Lua state on each early return of the loader.
struct lua_state_closer {
    void operator()(lua_State* L) const { lua_close(L); }
};

// Pushes the global "ToComponentModule". Run in protected mode: a metatable on the globals
// (a strict-mode script) may raise an error for a missing global.
int push_rule_table(lua_State* L) {
    lua_getglobal(L, "ToComponentModule");
    return 1;
}

// What a "battle_set:<type>" value holds.
enum class battle_set_value { ok, not_json, no_integer_is_cross };

// Reads "IsCross" from `text`, which must be one JSON value. Parsed without recursion, so a
// deeply nested value cannot exhaust the stack.
battle_set_value parse_battle_set(const std::string& text, int32_t& is_cross) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (doc.HasParseError()) return battle_set_value::not_json;
    if (!doc.IsObject()) return battle_set_value::no_integer_is_cross;
    const auto member = doc.FindMember("IsCross");
    if (member == doc.MemberEnd() || !member->value.IsInt()) return battle_set_value::no_integer_is_cross;
    is_cross = member->value.GetInt();
    return battle_set_value::ok;
}

}  // namespace

packet_router_rule& packet_router_rule::instance() {
    static packet_router_rule rules;
    return rules;
}

int packet_router_rule::init_from_lua_file(const char* path) {
    if (path == nullptr) return lua_script_load_error;
    const std::unique_ptr<lua_State, lua_state_closer> state(luaL_newstate());
    lua_State* L = state.get();
    if (L == nullptr) return lua_script_load_error;
    luaL_openlibs(L);
    luaopen_enum(L);
    if (!lua_runscript(L, path)) return lua_script_load_error;
    // Clears whatever the script left on the stack, so the table pushed next sits at index -1 and
    // the walk's indices hold.
    lua_settop(L, 0);

    lua_pushcfunction(L, push_rule_table);
    // lua_pcall catches an error raised by a strict-mode metatable on the globals; a nil or
    // non-table global gives the rule load error.
    if (lua_pcall(L, 0, 1, 0) != LUA_OK || !lua_istable(L, -1)) return lua_router_rule_load_error;
    // A nil key starts lua_next. Each round leaves the key at -2 and the value at -1, and popping
    // only the value keeps the key for the next call.
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        // A number key is refused rather than converted: converting it in place would break
        // the walk.
        if (lua_type(L, -2) != LUA_TSTRING || !lua_isinteger(L, -1)) return lua_router_rule_format_error;
        // cmd_map_ is never cleared, so a second load overwrites matching heads and keeps the
        // others.
        cmd_map_[lua_tostring(L, -2)] = static_cast<int32_t>(lua_tointeger(L, -1));
        lua_pop(L, 1);
    }
    return success;
}

int packet_router_rule::init_battle_rule_from_redis(redis_connector_pool& pool) {
    const redis_connector_ptr redis = pool.grab();
    if (!redis) return -1;
    // Any result other than 1 counts as failure.
    if (redis->select(SYS_DATA_REDIS_ZONE) != 1) {
        VORN_LOG(error) << "Redis 不可用：select(SYS_DATA_REDIS_ZONE) 失败（读 battle_set-List 之前）";
        return redis_unavailable;
    }
    std::vector<std::string> types;
    if (redis->smembers(redis_key::BATTLE_SET_LIST, types) != 1) {
        VORN_LOG(error) << "Redis 不可用：smembers(battle_set-List) 失败";
        return redis_unavailable;
    }
    if (types.empty()) {
        VORN_LOG(error) << "battle_set-List is empty";
        return redis_crucial_data_no_exist;
    }
    for (const std::string& type : types) {
        const std::string key = redis_key::BATTLE_SET + type;
        std::string value;
        if (redis->get(key.c_str(), value) != 1) {
            VORN_LOG(error) << "Redis 不可用：get(" << key << ") 失败";
            return redis_unavailable;
        }
        // A missing key and an empty value are treated alike, as absent crucial data.
        if (value.empty()) {
            VORN_LOG(error) << "battle_set not found" << type;
            return redis_crucial_data_no_exist;
        }
        int32_t is_cross = 0;
        switch (parse_battle_set(value, is_cross)) {
            case battle_set_value::not_json:
                VORN_LOG(error) << "parse battle_set_str error, battle_set_str:" << value;
                return redis_data_format_error;
            case battle_set_value::no_integer_is_cross:
                VORN_LOG(error) << "battle_set_str error, battle_set_str:" << value;
                return redis_data_format_error;
            case battle_set_value::ok:
                // Types stored before a failing one stay in the map.
                battle_cross_map_[type] = is_cross;
                break;
        }
    }
    return success;
}

COMPONENT_MODULE packet_router_rule::find_destination(const std::string& head) const {
    const auto it = cmd_map_.find(head);
    return it == cmd_map_.end() ? MODULE_CELL_PLAYER : static_cast<COMPONENT_MODULE>(it->second);
}

COMPONENT_MODULE packet_router_rule::find_battle_destination(const std::string& type) const {
    const auto it = battle_cross_map_.find(type);
    // For example, IsCross 2 gives the cross battle module; IsCross 0, or a type never loaded,
    // gives MODULE_CELL_BATTLE.
    return it != battle_cross_map_.end() && it->second != 0 ? MODULE_CELL_CROSSBATTLE : MODULE_CELL_BATTLE;
}

}  // namespace vorn
