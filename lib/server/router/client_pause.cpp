/*
 * Writes the paused-reading warning behind one static limiter, so frame-rate and link-budget
 * pauses draw on a single 600-a-minute allowance.
 */
#include "server/router/client_pause.h"

#include "helper/boost_logger.h"
#include "network/log_rate_limit.h"

namespace vorn {

void log_client_pause(const std::string& ip, std::uint16_t port, client_pause_reason reason) {
    static network::log_rate_limit s_limit(60, 60, 600);
    if (!network::allow_warning(s_limit, "[ClientPause]")) return;
    VORN_LOG(warning) << "[ClientPause] reading paused -- ip:" << ip << " port:" << port
                      << " reason:" << (reason == client_pause_reason::frame_rate ? "frame_rate" : "link_budget");
}

}  // namespace vorn
