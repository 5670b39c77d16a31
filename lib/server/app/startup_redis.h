// The Redis connection a cell or a master opens for its start-up reads.
//
// Redis is mandatory for these programs: without a configured address the start ends with -1
// (no line); a server that cannot be reached ends it with `redis_unavailable`. The caller owns
// the connector and closes it (by destroying it) when its reads are done: the programs keep no
// Redis connection at run time. Main thread, during start-up.
#pragma once

#include "redis/redis_connector.h"
#include "server/config/server_config.h"

namespace vorn {

// Connects `connector` to `redis` (database SYS_DATA_REDIS_ZONE, 1.5 s time-out). 0 on success;
// -1 when the address is empty or the port 0; `redis_unavailable` (23) after the error line
// "Redis 不可用：connect 失败 ip=<address> port=<port>" when the connect fails.
int connect_startup_redis(const redis_param& redis, redis_connector& connector);

}  // namespace vorn
