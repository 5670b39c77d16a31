/*
 * Writes the rate-limited route-miss lines. The limiter is passed in, so each call site keeps its
 * own window and counts.
 */
#include "server/handlers/route_miss_log.h"

#include "helper/boost_logger.h"
#include "network/log_rate_limit.h"

namespace vorn {

void log_route_miss(network::log_rate_limit& limit, const char* site, const std::string& target,
                    const char* reason) {
    // The admission is asked before the summary check, and the summary is written ahead of this
    // call's own line.
    const bool allowed = limit.allow(true);
    if (limit.consume_rollover()) {
        VORN_LOG(warning) << "[RouteMiss] window summary -- site:" << site << " suppressed:" << limit.take_suppressed()
                          << " window_s:" << limit.window_seconds() << " notable_max:" << limit.notable_max();
    }
    if (allowed) VORN_LOG(warning) << "[RouteMiss] site=" << site << " target=" << target << " reason=" << reason;
}

}  // namespace vorn
