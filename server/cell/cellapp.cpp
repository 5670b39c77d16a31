/*
 * Starts a cell server through serverapp's start-up hooks: the Redis white-list load, the
 * backstage client, message dispatch, the Lua host, then the component registry and the inner
 * listener. Each step returns the first code that is not SUCCESS, so the later steps are skipped.
 * On each tick the Lua update runs before the base update, and the value it reports is passed to
 * the channel manager.
 */
#include "cell/cellapp.h"

#include "server/backstage/back_stage_client.h"
#include "server/channel/channel_mgr.h"
#include "server/config/server_config.h"
#include "server/app/startup_redis.h"
#include "server/handlers/handler_context.h"
#include "server/handlers/message_dispatch.h"
#include "server/links/client_conn_mgr.h"
#include "server/lua/world_lua_handler.h"
#include "server/registry/components.h"

namespace vorn {

cellapp::cellapp(const std::string& config_file, bool daemon) : serverapp(config_file, daemon) {}

int cellapp::initializeBegin() {
    int code = initializeRedis();
    // The Redis read comes before the backstage client, and a failure in either returns before
    // dispatch is installed or the base step runs.
    if (code != SUCCESS) return code;
    if ((code = initBackStageClient()) != SUCCESS) return code;
    message_dispatch::install(handler_context::process());
    return serverapp::initializeBegin();
}

int cellapp::initializeRedis() {
    const server_config& config = server_config::instance();
    // The connector is local, so the connection lasts only for the reads in this function.
    redis_connector connector;
    const int code = connect_startup_redis(config.redis_param_, connector);
    if (code != SUCCESS) return code;
    const general_param& general = config.general_param_;
    return load_startup_white_list(connector, white_list_key(general.component_module_, general.group_id_),
                                   client_conn_mgr::instance());
}

int cellapp::initBackStageClient() {
    const back_stage_param& p = server_config::instance().back_stage_param_;
    return back_stage_client::instance().init(p.backstage_addr, p.api_addr, p.connect_timeout, p.pool_init,
                                              p.pool_low, p.pool_high, p.pool_inc, p.pool_max, p.read_buffer_size,
                                              p.write_buffer_size);
}

int cellapp::initializing() {
    const int code = world_lua_handler::instance().init(this);
    if (code != SUCCESS) return code;
    return serverapp::initializing();
}

void cellapp::update(int64_t diff) {
    world_lua_handler& scripts = world_lua_handler::instance();
    scripts.update(diff);
    // lua_update_us is read right after scripts.update, so the channel manager gets the value from
    // this tick's script run.
    channel_mgr::instance().set_lua_update_us(scripts.lua_update_us());
    serverapp::update(diff);
}

int cellapp::initializeEnd() {
    components::instance().start();
    // The registry starts before the listener, so a bind failure returns NETWORK_START_ERROR with
    // the registry already running.
    if (svr_network_->start(false) != 0) return NETWORK_START_ERROR;
    return SUCCESS;
}

int cellapp::initializeServerNetwork() {
    // initializeEnd uses this listener, so this step must run before it.
    svr_network_ = make_inner_listener(server_config::instance());
    return SUCCESS;
}

void cellapp::on_stop() {
    if (svr_network_) svr_network_->stop();
    serverapp::on_stop();
}

}  // namespace vorn
