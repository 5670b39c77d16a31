/*
 * Decides whether a channel is the dialled master link and writes the rate-limited drop line. The
 * drop total is one process-wide counter across every caller and message kind.
 */
#include "server/handlers/link_guard.h"

#include <atomic>
#include <cstdint>
#include <string>

#include "helper/boost_logger.h"
#include "network/log_rate_limit.h"
#include "server/channel/channel.h"
#include "server/registry/components.h"

namespace vorn {

namespace {

std::atomic<std::uint64_t> s_drop_total{0};

network::log_rate_limit& drop_limit() {
    static network::log_rate_limit limit(60, 60, 600);
    return limit;
}

}  // namespace

bool link_guard::is_master_link(components& registry, const channel& ch) {
    const std::string key = registry.master_channel_key();
    // An empty key, as when no master has been dialled, matches no channel, even one whose own key
    // is empty.
    return !key.empty() && key == ch.get_channel_key();
}

bool link_guard::from_master(components& registry, const channel& ch, const char* message) {
    if (is_master_link(registry, ch)) return true;
    drop(message, "master", ch);
    return false;
}

void link_guard::drop(const char* message, const char* expected, const channel& ch) {
    // The total counts every drop, suppressed or not, and includes this one. The first drop
    // therefore logs total 1.
    const std::uint64_t total = s_drop_total.fetch_add(1, std::memory_order_relaxed) + 1;
    network::log_rate_limit& limit = drop_limit();
    const bool allowed = limit.allow(true);
    // Any summary of the window that has ended is written before this drop's own line, so it comes
    // first in the log.
    if (limit.consume_rollover()) {
        VORN_LOG(warning) << "[LinkGuard] window summary -- suppressed:" << limit.take_suppressed()
                          << " window_s:" << limit.window_seconds() << " notable_max:" << limit.notable_max();
    }
    if (allowed) {
        VORN_LOG(warning) << "[LinkGuard] drop " << message << " -- expected:" << expected
                          << " link:" << ch.get_channel_key() << " total:" << total;
    }
}

}  // namespace vorn
