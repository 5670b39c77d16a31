// The start-up reads of a cell and of the master, over the one Redis connection they open.
//
// Redis is mandatory for these programs: without a configured address the start ends with -1
// (no line); a server that cannot be reached, and every command that fails (no reply, an error
// reply, a key of another Redis type), end it with `redis_unavailable` (23) after one error line
// that begins "Redis 不可用：". Values that are missing or of another shape are skipped without a
// line. The caller owns the connector and closes it (by destroying it) when its reads are done:
// the programs keep no Redis connection at run time. All data is in database
// SYS_DATA_REDIS_ZONE. Main thread, during start-up.
#pragma once

#include <cstdint>
#include <string>

#include "redis/redis_connector.h"
#include "server/config/server_config.h"
#include "shared/define.h"

namespace vorn {

class client_conn_mgr;
class components;

// Connects `connector` to `redis` (database SYS_DATA_REDIS_ZONE, 1.5 s time-out). 0 on success;
// -1 when the address is empty or the port 0; `redis_unavailable` (23) after the error line
// "Redis 不可用：connect 失败 ip=<address> port=<port>" when the connect or its SELECT fails.
int connect_startup_redis(const redis_param& redis, redis_connector& connector);

// The white-list record of a process: "cross:<group id>" for a cross-server module, else
// "server:<group id>".
std::string white_list_key(COMPONENT_MODULE module, std::uint32_t group_id);

// GETs the white-list record `key` and loads it into `white_list`
// (client_conn_mgr::load_white_list: a missing key or a value of another shape adds nothing).
// 0, or `redis_unavailable` after "Redis 不可用：get(<key>) 失败（启动期读 server 信息）".
int load_startup_white_list(redis_connector& connector, const std::string& key, client_conn_mgr& white_list);

// The master's cross-server table: for each member M of the set "cross_server-List", in reply
// order, the value of "cross_server:M" is a JSON object with the unsigned 32-bit integers
// "ServerID" and "CrossID" (a member left out counts as 0), handed to
// `registry.init_cross_server_info(ServerID, CrossID)` (the first entry of a server id wins).
// A missing or empty value, a text that is not JSON, JSON that is not an object, and an object
// whose "ServerID" or "CrossID" is there but not an unsigned 32-bit integer are skipped. 0, or
// `redis_unavailable` after "Redis 不可用：smembers(cross_server-List) 失败 ip=<address>
// port=<port>" or "Redis 不可用：get(cross_server:M) 失败（启动期读 cross_server 信息）"; the
// entries read before a failed GET stay in the registry.
int load_cross_server_table(redis_connector& connector, const redis_param& redis, components& registry);

}  // namespace vorn
