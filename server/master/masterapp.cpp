/*
 * Starts the master server. One Redis connection loads the cross-server table into the registry
 * and then the white list of its group. The backstage client object is only created, and the inner
 * listener is built first and started after the registry. Each tick checks console tasks, runs the
 * base tick, and now and then broadcasts the player load view.
 */
#include "master/masterapp.h"

#include "server/backstage/back_stage_client.h"
#include "server/config/server_config.h"
#include "server/app/startup_redis.h"
#include "server/app/tick_period.h"
#include "server/handlers/handler_context.h"
#include "server/handlers/message_dispatch.h"
#include "server/links/client_conn_mgr.h"
#include "server/registry/components.h"
#include "shared/console_task_complete_checker.h"
#include "shared/redis_keys.h"

namespace vorn {

masterapp::masterapp(const std::string& config_file, bool daemon) : serverapp(config_file, daemon) {}

int masterapp::initializeBegin() {
    const int code = initializeRedis();
    if (code != SUCCESS) return code;
    back_stage_client::instance();
    message_dispatch::install(handler_context::process());
    return serverapp::initializeBegin();
}

int masterapp::initializeRedis() {
    const server_config& config = server_config::instance();
    redis_connector connector;
    int code = connect_startup_redis(config.redis_param_, connector);
    if (code != SUCCESS) return code;
    // The cross-server table is loaded before the white list, and a failure here skips the
    // white-list read.
    if ((code = load_cross_server_table(connector, config.redis_param_, components::instance())) != SUCCESS)
        return code;
    // The key is the SERVER prefix followed by the decimal group id; group 12 gives SERVER + "12".
    return load_startup_white_list(connector, redis_key::SERVER + std::to_string(config.general_param_.group_id_),
                                   client_conn_mgr::instance());
}

int masterapp::initializeEnd() {
    components::instance().start();
    if (svr_network_->start(false) != 0) return NETWORK_START_ERROR;
    return SUCCESS;
}

int masterapp::initializeServerNetwork() {
    svr_network_ = make_inner_listener(server_config::instance());
    return SUCCESS;
}

void masterapp::on_stop() {
    if (svr_network_) svr_network_->stop();
    serverapp::on_stop();
}

void masterapp::update(int64_t diff) {
    util::console_task_complete_checker::instance().update();
    serverapp::update(diff);
    // tick_period_due gets the accumulated milliseconds, this tick's diff and the configured
    // period. The broadcast runs after the base tick.
    if (tick_period_due(broadcast_elapsed_ms_, diff,
                        server_config::instance().player_load_balance_param_.broadcast_period_seconds))
        components::instance().broadcast_player_load_view();
}

}  // namespace vorn
