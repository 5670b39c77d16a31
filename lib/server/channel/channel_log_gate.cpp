/*
 * Counts report lines in fixed wall-clock windows and refuses those past each window's limit.
 * p06_tick_log_gate is the one gate shared by the tick reports.
 */
#include "server/channel/channel_log_gate.h"

#include <chrono>

namespace vorn {

bool channel_log_gate::allow() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return allow(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

bool channel_log_gate::allow(std::int64_t now_s) {
    const std::int64_t start = window_start_.load(std::memory_order_acquire);
    if (now_s < start || now_s - start >= P06_TICK_LOG_GATE_WINDOW_SECONDS) {
        window_start_.store(now_s, std::memory_order_release);
        hits_.store(0, std::memory_order_release);
    }
    // fetch_add returns the earlier count, so with a limit of 60 the 61st line of a window is the
    // first refused.
    return hits_.fetch_add(1, std::memory_order_acq_rel) < P06_TICK_LOG_GATE_MAX_HITS;
}

channel_log_gate& p06_tick_log_gate() {
    static channel_log_gate gate;
    return gate;
}

}  // namespace vorn
