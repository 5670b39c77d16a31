#include "router/routerapp.h"

#include "helper/boost_logger.h"
#include "redis/redis_connector_pool.h"
#include "server/backstage/back_stage_client.h"
#include "server/config/server_config.h"
#include "server/registry/components.h"

namespace vorn {

namespace {

// The router's pool sizes: connect time-out (stored only), initial, low, high, increment, maximum.
constexpr size_t kPoolConnectTimeout = 60;
constexpr size_t kPoolInit = 1;
constexpr size_t kPoolLow = 0;
constexpr size_t kPoolHigh = 16;
constexpr size_t kPoolInc = 2;
constexpr size_t kPoolMax = 32;

}  // namespace

routerapp::routerapp(const std::string& config_file, bool daemon) : serverapp(config_file, daemon) {}

int routerapp::initializeBegin() {
    const int code = initializeRedis();
    if (code != SUCCESS) return code;
    back_stage_client::instance();
    return serverapp::initializeBegin();
}

int routerapp::initializeRedis() {
    const server_config& config = server_config::instance();
    const redis_param& redis = config.redis_param_;
    if (redis.ip.empty() || redis.port == 0) return SUCCESS;
    if (!redis_connector_pool::instance().init(redis.ip, redis.port, config.general_param_.group_id_,
                                               kPoolConnectTimeout, kPoolInit, kPoolLow, kPoolHigh, kPoolInc,
                                               kPoolMax, redis.observe_interval_seconds)) {
        VORN_LOG(error) << "Redis 不可用：redis_connector_pool::init 失败 ip=" << redis.ip << " port=" << redis.port;
        return redis_unavailable;
    }
    return SUCCESS;
}

int routerapp::initializeEnd() {
    components::instance().start();
    return SUCCESS;
}

int routerapp::initializeServerNetwork() { return SUCCESS; }

void routerapp::on_main() {}

void routerapp::on_stop() {
    serverapp::on_stop();
    redis_connector_pool::instance().uninit();
}

}  // namespace vorn
