/*
 * Adds up the queue waits of a window and, once 12 samples are collected or the window has passed
 * 60 s, logs one report and starts a new window.
 */
#include "server/channel/cell_rxq_sampler.h"

#include "helper/boost_logger.h"

namespace vorn {

cell_rxq_sampler& cell_rxq_sampler::instance() {
    static cell_rxq_sampler sampler;
    return sampler;
}

void cell_rxq_sampler::sample(std::uint64_t arrival_us, std::uint64_t now_us) {
    // The subtraction is unsigned, so an arrival later than now wraps to a very large wait and is
    // counted as dropped.
    const std::uint64_t wait = now_us - arrival_us;
    if (wait > kMaxWaitUs) {
        ++dropped_;
        return;
    }
    sum_us_ += wait;
    ++samples_;
    if (wait > max_us_) max_us_ = wait;
    if (window_start_us_ == 0) window_start_us_ = now_us;
    // Dropped samples neither open a window nor trigger a report; samples_ is at least 1 here, so
    // the average below never divides by zero.
    if (samples_ < kReportSamples && now_us < window_start_us_ + kReportWindowUs) return;

    const std::uint64_t samples = samples_;
    const std::uint64_t sum = sum_us_;
    const std::uint64_t max = max_us_;
    const std::uint64_t dropped = dropped_;
    window_start_us_ = now_us;
    ++seq_;
    samples_ = sum_us_ = max_us_ = dropped_ = 0;
    VORN_LOG(normal) << "[P09_CELL_RXQ] seq:" << seq_ << " samples:" << samples << " wait_avg_us:" << sum / samples
                     << " wait_max_us:" << max << " dropped:" << dropped;
}

}  // namespace vorn
