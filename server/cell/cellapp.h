// The cell's application: the backstage client with its worker, one inner listener and the
// world tick (the base on_main).
#pragma once

#include <string>

#include "server/serverapp.h"

namespace vorn {

class cellapp : public serverapp {
public:
    cellapp(const std::string& config_file, bool daemon);

    // initBackStageClient, then the base step; the first non-zero code.
    int initializeBegin() override;
    int initializeEnd() override;
    int initializeServerNetwork() override;

    // Initialises the backstage client from serverapp.back_stage and starts its worker thread.
    int initBackStageClient();
};

}  // namespace vorn
