// The router's application: the optional Redis pool, one client listener, no tick (on_main
// returns at once).
#pragma once

#include <string>

#include "server/app/serverapp.h"

namespace vorn {

class routerapp : public serverapp {
public:
    routerapp(const std::string& config_file, bool daemon);

    // initializeRedis, then the backstage client object (never initialised: the router sends
    // no backstage request), then the base step; the first non-zero code.
    int initializeBegin() override;
    // Starts the component registry: its four threads, the master link and its re-dial timer (a
    // master address that does not resolve throws, which ends the start).
    int initializeEnd() override;
    int initializeServerNetwork() override;
    // Returns at once: the router's tick thread ends as soon as it starts.
    void on_main() override;
    // The base stop steps, then the Redis pool (nothing borrows from it any more).
    void on_stop() override;

    // 0 without serverapp.redis address or port (the pool stays uninitialised); otherwise
    // starts the Redis pool on the group id's database: `redis_unavailable` (23), after its
    // error line, when the pool cannot make its first connection.
    int initializeRedis();
};

}  // namespace vorn
