#include "server/channel_mgr.h"

namespace vorn {

channel_mgr& channel_mgr::instance() {
    static channel_mgr mgr;
    return mgr;
}

// No channel is registered yet in this build: both operations find nothing to do.
void channel_mgr::update() {}

void channel_mgr::stop() {}

}  // namespace vorn
