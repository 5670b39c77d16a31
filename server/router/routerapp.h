// The router's application: one client listener, no tick (on_main returns at once).
#pragma once

#include <string>

#include "server/serverapp.h"

namespace vorn {

class routerapp : public serverapp {
public:
    routerapp(const std::string& config_file, bool daemon);

    // The backstage client object (never initialised: the router sends no backstage
    // request), then the base step.
    int initializeBegin() override;
    int initializeEnd() override;
    int initializeServerNetwork() override;
    // Returns at once: the router's tick thread ends as soon as it starts.
    void on_main() override;
};

}  // namespace vorn
