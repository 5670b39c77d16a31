// The router's routing rules: which cell module serves a client command, and whether a battle
// type is served by the cross-server battle cells.
//
// Command table (`cmd_map_`): command head (the text before the '.' of a "Cmd") to a
// COMPONENT_MODULE number, from the routing rule file kRuleFile under the script path. The file
// is a Lua 5.4 chunk run in a fresh state with the standard libraries and the enumeration
// tables (COMPONENT_MODULE and the others); afterwards its global "ToComponentModule" must be a
// table of string keys and integer values (a float such as 3.0, a numeric string and a number
// used as a key are refused). Values are kept as their low 32 bits, unchecked.
//
// Battle table (`battle_cross_map_`): battle type to its "IsCross" value, from Redis database 0:
// the set "battle_set-List" names the types (it must not be empty) and each "battle_set:<type>"
// holds a JSON object with an integer member "IsCross" in the signed 32-bit range.
//
// Threads: the loaders run on the main thread during the router's start, before any network
// thread exists; afterwards the tables are only read, by any number of threads at once and
// without locks. A loader must not run once those threads do.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "redis/redis_connector_pool.h"
#include "shared/define.h"

namespace vorn {

class packet_router_rule {
public:
    // The routing rule file, relative to the configured script path.
    static constexpr const char* kRuleFile = "game/common/PacketRouteRule.lua";
    // Redis keys of the battle rules.

    packet_router_rule() = default;
    packet_router_rule(const packet_router_rule&) = delete;
    packet_router_rule& operator=(const packet_router_rule&) = delete;

    // The router's tables.
    static packet_router_rule& instance();

    // Loads the command table from the routing rule file `path`. 0; `lua_script_load_error`
    // (9) when the file is missing, unreadable, does not compile or raises an error (the script
    // runner writes its lines); `lua_router_rule_load_error` (11) when "ToComponentModule" is
    // missing or not a table; `lua_router_rule_format_error` (12) at the first key that is not
    // a string or value that is not an integer (entries stored before it stay). Writes no line
    // of its own.
    int init_from_lua_file(const char* path);

    // Loads the battle table over a connection of `pool` (SELECT 0, SMEMBERS, one GET per
    // type, stopping at the first failing type). 0; -1 when the pool lends no connection (no
    // line); after one error line: `redis_unavailable` (23) when a command fails ("Redis
    // 不可用：" and the operation), `redis_crucial_data_no_exist` (21) for an empty set or a
    // missing or empty value, `redis_data_format_error` (22) for a value that is not one JSON
    // text or has no integer "IsCross".
    int init_battle_rule_from_redis(redis_connector_pool& pool = redis_connector_pool::instance());

    // The module of a command head; MODULE_CELL_PLAYER when the head has no entry.
    COMPONENT_MODULE find_destination(const std::string& head) const;
    // MODULE_CELL_CROSSBATTLE when the battle type has a non-zero "IsCross", else
    // MODULE_CELL_BATTLE (absent or 0).
    COMPONENT_MODULE find_battle_destination(const std::string& type) const;

private:
    std::unordered_map<std::string, int32_t> cmd_map_;
    std::unordered_map<std::string, int32_t> battle_cross_map_;
};

}  // namespace vorn
