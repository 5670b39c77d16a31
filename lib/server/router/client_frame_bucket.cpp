/*
 * Implements the per-connection token bucket: no timer refills it. Instead tokens_at recomputes
 * the count from the time since filled_, and take and wait both rely on that figure.
 */
#include "server/router/client_frame_bucket.h"

#include <algorithm>

namespace vorn {

void client_frame_bucket::reset(std::uint32_t burst, std::uint32_t rate, clock::time_point now) {
    burst_ = burst;
    rate_ = rate;
    tokens_ = burst_;
    filled_ = now;
}

double client_frame_bucket::tokens_at(clock::time_point now) const {
    const double elapsed = std::chrono::duration<double>(now - filled_).count();
    // Example: burst 10, rate 5, 3 tokens counted 0.4 s ago gives 3 + 0.4*5 = 5. A negative
    // elapsed time adds nothing.
    return std::min(burst_, tokens_ + std::max(0.0, elapsed) * rate_);
}

bool client_frame_bucket::take(clock::time_point now) {
    if (!on()) return true;
    const double tokens = tokens_at(now);
    if (tokens < 1.0) return false;
    tokens_ = tokens - 1.0;
    filled_ = now;
    return true;
}

client_frame_bucket::clock::duration client_frame_bucket::wait(clock::time_point now) const {
    const double missing = 1.0 - tokens_at(now);
    if (!on() || missing <= 0) return clock::duration::zero();
    // The extra tick makes up for duration_cast rounding down. For example, 0.25 tokens missing at
    // rate 5 gives 50 ms plus one tick, so take at now + wait finds a whole token.
    return std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(missing / rate_)) +
           clock::duration(1);
}

}  // namespace vorn
