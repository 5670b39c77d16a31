// The master's application: the mandatory Redis start-up reads (cross-server table, white list),
// one inner listener, the console tasks it fans out, and the world tick (the base on_main).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/app/serverapp.h"
#include "server/links/inner_listener.h"

namespace vorn {

class masterapp : public serverapp {
public:
    masterapp(const std::string& config_file, bool daemon);

    // initializeRedis, then the backstage client object (never initialised: the master starts
    // no backstage worker), then the dispatch of queued messages installed, then the base step;
    // the first non-zero code.
    int initializeBegin() override;
    // Starts the component registry (nothing to start in the master), then the inner listener:
    // NETWORK_START_ERROR (11) when it cannot bind or listen.
    int initializeEnd() override;
    // Builds the inner listener (nothing bound yet); a listen address that is not an IP address
    // throws, which ends the start.
    int initializeServerNetwork() override;
    // Stops the inner listener, then the base stop steps.
    void on_stop() override;
    // The start-up reads over one Redis connection, closed again when they are done: the
    // cross-server table into the registry, then the white-list record "server:<group id>" into
    // client_conn_mgr. 0, -1 without a configured address, or `redis_unavailable` (23) when
    // Redis cannot be reached or a read fails.
    int initializeRedis();
    // Drops timed-out console tasks, then the base tick, then, every
    // serverapp.player_load_balance.broadcast_period_seconds (0: never), the player load view
    // to every router (tick thread).
    void update(int64_t diff) override;

private:
    std::shared_ptr<inner_listener> svr_network_;
    // Tick time towards the next player load view, in ms (tick thread).
    int64_t broadcast_elapsed_ms_ = 0;
};

}  // namespace vorn
