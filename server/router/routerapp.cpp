/*
 * Starts the router. When Redis is configured, a connection pool is created and used to read the
 * certificate paths, the white list and the battle rules. One player listener is then built, plain
 * or TLS depending on the ssl setting, and started after the component registry. Stopping closes
 * the listeners and runs the base stop steps before the pool is released.
 */
#include "router/routerapp.h"

#include <cstring>
#include <filesystem>

#include <rapidjson/document.h>

#include "helper/boost_logger.h"
#include "redis/redis_connector_pool.h"
#include "server/backstage/back_stage_client.h"
#include "server/config/channel_update_sighup.h"
#include "server/config/server_config.h"
#include "server/links/client_conn_mgr.h"
#include "server/registry/components.h"
#include "server/router/packet_router_rule.h"
#include "shared/define.h"
#include "shared/redis_keys.h"

namespace vorn {

namespace {

// The router's pool sizes: connect time-out (stored only), initial, low, high, increment, maximum.
constexpr size_t kPoolConnectTimeout = 60;
constexpr size_t kPoolInit = 1;
constexpr size_t kPoolLow = 0;
constexpr size_t kPoolHigh = 16;
constexpr size_t kPoolInc = 2;
constexpr size_t kPoolMax = 32;

// Reads one certificate path value into `path`; a present value without a usable "Path" is
// logged with `line`.
void read_path(const std::string& text, std::string& path, const char* line) {
    // An empty value is not logged, so a key with no text leaves the path empty without a log
    // line. A non-empty value without a string "Path" is logged with its text.
    if (!extract_json_path(text.c_str(), path) && !text.empty()) VORN_LOG(error) << line << text;
}

}  // namespace

bool extract_json_path(const char* json, std::string& out) {
    out.clear();
    if (json == nullptr) return false;
    rapidjson::Document doc;
    // Iterative parsing does not recurse, so deeply nested input does not deepen the call stack.
    doc.Parse<rapidjson::kParseIterativeFlag>(json);
    if (doc.HasParseError() || !doc.IsObject()) return false;
    const auto path = doc.FindMember("Path");
    if (path == doc.MemberEnd() || !path->value.IsString()) return false;
    out.assign(path->value.GetString(), std::strlen(path->value.GetString()));
    return true;
}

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
    // Without an address or port the router runs without Redis, every step that depends on Redis
    // is skipped, and the certificate paths stay empty.
    if (redis.ip.empty() || redis.port == 0) return SUCCESS;
    if (!redis_connector_pool::instance().init(redis.ip, redis.port, config.general_param_.group_id_,
                                               kPoolConnectTimeout, kPoolInit, kPoolLow, kPoolHigh, kPoolInc,
                                               kPoolMax, redis.observe_interval_seconds)) {
        VORN_LOG(error) << "Redis 不可用：redis_connector_pool::init 失败 ip=" << redis.ip << " port=" << redis.port;
        return redis_unavailable;
    }
    // The group id serves as the server id in the white-list key.
    const int code = initSslFile(config.general_param_.group_id_);
    if (code != SUCCESS) return code;
    return packet_router_rule::instance().init_battle_rule_from_redis();
}

int routerapp::initSslFile(std::uint32_t server_id) {
    const redis_connector_ptr rc = redis_connector_pool::instance().grab();
    if (!rc) return -1;
    // SYS_DATA_REDIS_ZONE is selected on the borrowed connection before the three reads.
    rc->select(SYS_DATA_REDIS_ZONE);
    std::string crt_text, key_text, white_list_text;
    rc->get(redis_key::SSL_CRT_FILE, crt_text);
    rc->get(redis_key::SSL_CRT_KEY_FILE, key_text);
    rc->get((std::string(redis_key::SERVER) + std::to_string(server_id)).c_str(), white_list_text);
    // The path members are overwritten here, and initializeServerNetwork later checks what this
    // call left in them.
    read_path(crt_text, ssl_crt_file_, "ssl_crt:Crt_File 缺少合法 Path（按空值处理）: ");
    read_path(key_text, ssl_crt_key_file_, "ssl_crt:Crt_Key_File 缺少合法 Path（按空值处理）: ");
    client_conn_mgr::instance().load_white_list(white_list_text);
    VORN_LOG(normal) << "**********ssl_crt_file_*************" << ssl_crt_file_;
    VORN_LOG(normal) << "**********ssl_crt_key_file_*************" << ssl_crt_key_file_;
    return SUCCESS;
}

int routerapp::initializing() {
    const std::string rules = server_config::instance().script_param_.path + packet_router_rule::kRuleFile;
    const int code = packet_router_rule::instance().init_from_lua_file(rules.c_str());
    if (code != SUCCESS) return code;
    return serverapp::initializing();
}

int routerapp::initializeServerNetwork() {
    const server_config& config = server_config::instance();
    // Sampling is switched before the listener is chosen, so it takes effect even when the TLS
    // checks below return -1.
    sync_handoff_sampling();
    if (config.s_param_.ssl == 0) {
        svr_network_ = make_router_listener(config);
        return SUCCESS;
    }
    // With ssl set, both paths must have come from initSslFile, so a router started without Redis
    // always returns -1 here.
    if (ssl_crt_file_.empty() || ssl_crt_key_file_.empty()) {
        VORN_LOG(error) << "ssl=1 但证书路径为空: ssl_crt_file_=" << (ssl_crt_file_.empty() ? "<empty>" : ssl_crt_file_)
                        << " ssl_crt_key_file_=" << (ssl_crt_key_file_.empty() ? "<empty>" : ssl_crt_key_file_);
        return -1;
    }
    std::error_code ec;
    // Passing ec keeps exists from throwing; an error such as denied access counts as a missing
    // file and gives -1.
    if (!std::filesystem::exists(ssl_crt_file_, ec) || !std::filesystem::exists(ssl_crt_key_file_, ec)) return -1;
    ssl_svr_network_ = make_ssl_router_listener(config, ssl_crt_file_, ssl_crt_key_file_);
    return SUCCESS;
}

int routerapp::initializeEnd() {
    components::instance().start();
    // Only one of the two listeners is ever built, so each is checked for null before it is
    // started.
    if (svr_network_ && svr_network_->start(false) != 0) return NETWORK_START_ERROR;
    if (ssl_svr_network_ && ssl_svr_network_->start(false) != 0) return NETWORK_START_ERROR;
    return SUCCESS;
}

void routerapp::on_main() {}

void routerapp::on_stop() {
    if (svr_network_) svr_network_->stop();
    if (ssl_svr_network_) ssl_svr_network_->stop();
    serverapp::on_stop();
    redis_connector_pool::instance().uninit();
}

}  // namespace vorn
