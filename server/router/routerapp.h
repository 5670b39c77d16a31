// The router's application: the optional Redis start-up (pool, certificate paths, white list),
// exactly one player listener, plain TCP or TLS after serverapp.server.ssl (a client may open
// with a WebSocket upgrade on either), and no tick (on_main returns at once).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/app/serverapp.h"
#include "server/router/player_listener.h"

namespace vorn {

// The string member "Path" of a JSON object text, up to its first zero byte. False, with `out`
// empty, for a null or unparsable text, a value that is not an object, or a "Path" that is
// missing or not a string.
bool extract_json_path(const char* json, std::string& out);

class routerapp : public serverapp {
public:
    routerapp(const std::string& config_file, bool daemon);

    // initializeRedis, then the backstage client object (never initialised: the router sends
    // no backstage request), then the base step (the listener is built); the first non-zero code.
    int initializeBegin() override;
    // Loads the routing rule file (packet_router_rule::kRuleFile under serverapp.script.path):
    // 9, 11 or 12 when it is refused; then the base step.
    int initializing() override;
    // Starts the component registry (its four threads, the master link and its re-dial timer; a
    // master address that does not resolve throws, which ends the start), then the player
    // listener: NETWORK_START_ERROR (11) when it cannot bind or listen.
    int initializeEnd() override;
    // Builds the player listener from serverapp.server and serverapp.work_handler_pool (nothing
    // bound yet) and switches hand-off sampling as the settings say. TLS (ssl not 0) needs both
    // certificate paths read from Redis: -1 after the "ssl=1 但证书路径为空" line when one is empty,
    // -1 when a file does not exist. A listen address that is not an IP address, or a certificate
    // or key that OpenSSL refuses, throws, which ends the start.
    int initializeServerNetwork() override;
    // Returns at once: the router's tick thread ends as soon as it starts.
    void on_main() override;
    // Stops the listener, the base stop steps, then the Redis pool (nothing borrows from it any
    // more).
    void on_stop() override;

    // 0 without serverapp.redis address or port (no pool, no certificate paths, no white list);
    // otherwise starts the Redis pool on the group id's database, `redis_unavailable` (23) after
    // its error line when it cannot make its first connection, then initSslFile, then the
    // battle rules (packet_router_rule::init_battle_rule_from_redis: -1, 21, 22 or 23 end the
    // start; a router with Redis needs a non-empty "battle_set-List").
    int initializeRedis();
    // From database 0 over a pooled connection: the certificate chain and key paths
    // ("ssl_crt:Crt_File", "ssl_crt:Crt_Key_File": JSON objects with a string "Path") and the
    // white-list record "server:<server_id>". -1 when the pool lends no connection, else 0; a
    // value without a usable "Path" leaves its path empty after an error line.
    int initSslFile(std::uint32_t server_id);

    const std::string& ssl_crt_file() const { return ssl_crt_file_; }
    const std::string& ssl_crt_key_file() const { return ssl_crt_key_file_; }

private:
    std::string ssl_crt_file_;
    std::string ssl_crt_key_file_;
    std::shared_ptr<router_listener> svr_network_;       // plain listener (ssl 0)
    std::shared_ptr<ssl_router_listener> ssl_svr_network_;  // TLS listener (ssl not 0)
};

}  // namespace vorn
