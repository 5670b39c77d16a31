/*
 * Reads start-up data from Redis. connect_startup_redis opens the connection;
 * load_startup_white_list and load_cross_server_table then use that connector to fill the white
 * list and the registry's cross-server table. A failed Redis call is logged and returned as
 * redis_unavailable, which ends that step.
 */
#include "server/app/startup_redis.h"

#include <optional>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "helper/boost_logger.h"
#include "server/links/client_conn_mgr.h"
#include "server/registry/components.h"
#include "shared/common.h"
#include "shared/redis_keys.h"

namespace vorn {

namespace {

struct cross_server_entry {
    std::uint32_t server_id = 0;
    std::uint32_t cross_id = 0;
};

// One unsigned 32-bit member of an entry: 0 when left out, nothing when of another kind.
std::optional<std::uint32_t> entry_member(const rapidjson::Value& entry, const char* name) {
    const auto member = entry.FindMember(name);
    // An absent member counts as 0, so "{}" parses to ServerID 0 and CrossID 0. A negative,
    // fractional or string value rejects the whole entry.
    if (member == entry.MemberEnd()) return 0u;
    if (!member->value.IsUint()) return std::nullopt;
    return member->value.GetUint();
}

// The value of a "cross_server:" key, or nothing when it is not an entry.
std::optional<cross_server_entry> parse_cross_server_entry(const std::string& text) {
    // Iterative parsing: a deeply nested value cannot exhaust the stack.
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
    const std::optional<std::uint32_t> server_id = entry_member(doc, "ServerID");
    const std::optional<std::uint32_t> cross_id = entry_member(doc, "CrossID");
    if (!server_id || !cross_id) return std::nullopt;
    return cross_server_entry{*server_id, *cross_id};
}

}  // namespace

int connect_startup_redis(const redis_param& redis, redis_connector& connector) {
    // An unset address or port gives -1 without logging or trying to connect, a code distinct from
    // redis_unavailable.
    if (redis.ip.empty() || redis.port == 0) return -1;
    if (connector.connect(redis.ip, redis.port, SYS_DATA_REDIS_ZONE) != 0) {
        VORN_LOG(error) << "Redis 不可用：connect 失败 ip=" << redis.ip << " port=" << redis.port;
        return redis_unavailable;
    }
    return 0;
}

// Example: a cross module in group 7 gives redis_key::CROSS followed by "7"; any other module
// gives redis_key::SERVER followed by "7".
std::string white_list_key(COMPONENT_MODULE module, std::uint32_t group_id) {
    return (IsCrossComponentModule(module) ? redis_key::CROSS : redis_key::SERVER) + std::to_string(group_id);
}

int load_startup_white_list(redis_connector& connector, const std::string& key, client_conn_mgr& white_list) {
    std::string record;
    // Any result of get other than 1 is treated as Redis being unavailable.
    if (connector.get(key.c_str(), record) != 1) {
        VORN_LOG(error) << "Redis 不可用：get(" << key << ") 失败（启动期读 server 信息）";
        return redis_unavailable;
    }
    white_list.load_white_list(record);
    return 0;
}

int load_cross_server_table(redis_connector& connector, const redis_param& redis, components& registry) {
    std::vector<std::string> members;
    if (connector.smembers(redis_key::CROSS_SERVER_LIST, members) != 1) {
        VORN_LOG(error) << "Redis 不可用：smembers(" << redis_key::CROSS_SERVER_LIST << ") 失败 ip=" << redis.ip
                        << " port=" << redis.port;
        return redis_unavailable;
    }
    // One failed get ends the load with redis_unavailable, and entries already passed to the
    // registry stay in place. A value that is not a valid entry is skipped without a log.
    for (const std::string& member : members) {
        const std::string key = redis_key::CROSS_SERVER + member;
        std::string value;
        if (connector.get(key.c_str(), value) != 1) {
            VORN_LOG(error) << "Redis 不可用：get(" << key << ") 失败（启动期读 cross_server 信息）";
            return redis_unavailable;
        }
        if (const std::optional<cross_server_entry> entry = parse_cross_server_entry(value))
            registry.init_cross_server_info(entry->server_id, entry->cross_id);
    }
    return 0;
}

}  // namespace vorn
