// The cell's application: the mandatory Redis start-up read, the backstage client with its
// worker, the Lua script host, one inner listener and the world tick (the base on_main), which
// runs the scripts' update first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/app/serverapp.h"
#include "server/links/inner_listener.h"

namespace vorn {

class cellapp : public serverapp {
public:
    cellapp(const std::string& config_file, bool daemon);

    // initializeRedis, then initBackStageClient, then the dispatch of queued messages installed,
    // then the base step; the first non-zero code.
    int initializeBegin() override;
    // Starts the Lua host (main script and vorn_init); its non-zero result ends the start,
    // else the base step.
    int initializing() override;
    // Starts the component registry (its thread, the master link and its re-dial timer; a master
    // address that does not resolve throws, which ends the start), then the inner listener:
    // NETWORK_START_ERROR (11) when it cannot bind or listen.
    int initializeEnd() override;
    // Builds the inner listener (nothing bound yet); a listen address that is not an IP address
    // throws, which ends the start.
    int initializeServerNetwork() override;
    // Stops the inner listener, then the base stop steps.
    void on_stop() override;
    // Tick thread: the scripts' vorn_update, then the base tick.
    void update(int64_t diff) override;

    // The start-up read over one Redis connection, closed again when it is done: the white-list
    // record of the cell's group ("cross:<group id>" for a cross-server module, else
    // "server:<group id>") into client_conn_mgr. 0, -1 without a configured address, or
    // `redis_unavailable` (23) when Redis cannot be reached or the GET fails.
    int initializeRedis();
    // Initialises the backstage client from serverapp.back_stage and starts its worker thread.
    int initBackStageClient();

private:
    std::shared_ptr<inner_listener> svr_network_;
};

}  // namespace vorn
