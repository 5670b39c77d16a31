/*
 * Keeps running totals of how long the router takes to forward frames and, under a mutex, turns
 * them into one summary line once enough samples arrive or the window has aged. The callers use
 * gate_on for each frame to decide whether to sample, and now_us for both the start and end
 * readings.
 */
#include "server/router/forward_latency.h"

#include <chrono>

#include "helper/boost_logger.h"
#include "server/config/server_config.h"

namespace vorn {

forward_latency& forward_latency::instance() {
    static forward_latency sampler;
    return sampler;
}

bool forward_latency::gate_on() {
    const general_param& general = server_config::instance().general_param_;
    return general.channel_update_observe_interval_ticks_.load(std::memory_order_relaxed) != 0 &&
           general.component_type_ == ROUTERAPP_TYPE;
}

std::uint64_t forward_latency::now_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void forward_latency::on_sample(std::uint64_t start_us, std::uint64_t now_us) {
    // A reading earlier than the start counts as 0 µs instead of wrapping to a huge unsigned
    // value.
    const std::uint64_t d = now_us > start_us ? now_us - start_us : 0;
    if (d > kMaxSampleUs) {
        ++dropped_;
        return;
    }
    const std::uint64_t n = ++samples_;
    sum_us_ += d;
    std::uint64_t max = max_us_.load();
    // Raises max_us_ only while d is larger; a failed exchange reloads max and retries, so
    // concurrent samples keep the largest.
    while (d > max && !max_us_.compare_exchange_weak(max, d)) {
    }
    std::uint64_t zero = 0;
    // Only the first sample ever sets the window start here; after that it moves only when a line
    // is written.
    window_start_.compare_exchange_strong(zero, now_us);
    if (n <= kLineSamples && now_us < window_start_.load() + kWindowUs) return;

    std::unique_lock<std::mutex> lock(snapshot_mutex_);
    // Rechecked under the lock so that, of several threads past the first test, only one writes.
    // For example, with kLineSamples 11, the twelfth sample writes; the others then find the
    // counters reset.
    if (samples_.load() <= kLineSamples && now_us < window_start_.load() + kWindowUs) return;
    const std::uint64_t count = samples_.exchange(0);
    // Zero when another thread has just taken the counters.
    if (count == 0) return;
    const std::uint64_t sum = sum_us_.exchange(0);
    const std::uint64_t top = max_us_.exchange(0);
    const std::uint64_t dropped = dropped_.exchange(0);
    window_start_ = now_us;
    const std::uint64_t seq = ++seq_;
    lock.unlock();
    VORN_LOG(normal) << "[P08_ROUTER_TX] seq:" << seq << " samples:" << count << " proc_avg_us:" << sum / count
                     << " proc_max_us:" << top << " dropped:" << dropped;
}

}  // namespace vorn
