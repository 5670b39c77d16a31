#include "server/app/startup_redis.h"

#include "helper/boost_logger.h"
#include "shared/define.h"

namespace vorn {

int connect_startup_redis(const redis_param& redis, redis_connector& connector) {
    if (redis.ip.empty() || redis.port == 0) return -1;
    if (connector.connect(redis.ip, redis.port, SYS_DATA_REDIS_ZONE) != 0) {
        VORN_LOG(error) << "Redis 不可用：connect 失败 ip=" << redis.ip << " port=" << redis.port;
        return redis_unavailable;
    }
    return 0;
}

}  // namespace vorn
