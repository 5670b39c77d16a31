#include "server/links/send_budget.h"

#include "helper/boost_logger.h"
#include "network/log_rate_limit.h"

namespace vorn {

void log_send_over_budget(std::uint64_t queued, std::uint64_t frame, std::uint64_t limit,
                          const boost::asio::ip::tcp::endpoint& peer, bool closing) {
    static network::log_rate_limit s_limit(60, 60, 60);
    if (s_limit.consume_rollover()) {
        if (const std::uint32_t suppressed = s_limit.take_suppressed())
            VORN_LOG(warning) << "[SendBudget] window summary -- suppressed:" << suppressed;
    }
    if (!s_limit.allow(false)) return;
    VORN_LOG(warning) << "[SendBudget] send refused, the send queue would exceed its budget -- queued:" << queued
                      << " frame:" << frame << " limit:" << limit << " ip:" << peer.address().to_string() << ":"
                      << peer.port() << " action:" << (closing ? "close_connection" : "keep_open");
}

}  // namespace vorn
