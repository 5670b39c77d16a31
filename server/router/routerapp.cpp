#include "router/routerapp.h"

#include "server/back_stage_client.h"

namespace vorn {

routerapp::routerapp(const std::string& config_file, bool daemon) : serverapp(config_file, daemon) {}

int routerapp::initializeBegin() {
    back_stage_client::instance();
    return serverapp::initializeBegin();
}

int routerapp::initializeEnd() { return SUCCESS; }

int routerapp::initializeServerNetwork() { return SUCCESS; }

void routerapp::on_main() {}

}  // namespace vorn
