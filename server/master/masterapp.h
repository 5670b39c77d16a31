// The master's application: one inner listener, the console tasks it fans out, and the world
// tick (the base on_main).
#pragma once

#include <string>

#include "server/serverapp.h"

namespace vorn {

class masterapp : public serverapp {
public:
    masterapp(const std::string& config_file, bool daemon);

    // The backstage client object (never initialised: the master starts no backstage
    // worker), then the base step.
    int initializeBegin() override;
    int initializeEnd() override;
    int initializeServerNetwork() override;
    // Drops timed-out console tasks, then the base tick (tick thread).
    void update(int64_t diff) override;
};

}  // namespace vorn
