#include "server/classify/learn_sample_window.h"

#include <algorithm>

namespace vorn {
namespace channel_classify_detail {

// Maintains a running sum and a maximum with its count, so stats() needs no pass over the ring for
// those values. Slot idx_ mod w is overwritten once w samples are held.
void sample_window::push(std::uint64_t us, std::uint32_t w) {
    const std::size_t slot = static_cast<std::size_t>(idx_ % w);
    if (n_ < w) {
        ++n_;
    } else {
        const std::uint64_t leaving = ring_[slot];
        sum_us_ -= leaving;
        // The maximum is recomputed only when its last copy leaves.
        if (leaving == max_us_ && --max_count_ == 0) {
            max_us_ = 0;
            for (std::size_t i = 0; i < w; ++i) {
                if (i == slot) continue;
                if (ring_[i] > max_us_) {
                    max_us_ = ring_[i];
                    max_count_ = 1;
                } else if (ring_[i] == max_us_) {
                    ++max_count_;
                }
            }
        }
    }
    ring_[slot] = us;
    ++idx_;
    sum_us_ += us;
    // After restart the count is 0, so the first sample becomes the maximum whatever its value.
    if (us > max_us_ || max_count_ == 0) {
        max_us_ = us;
        max_count_ = 1;
    } else if (us == max_us_) {
        ++max_count_;
    }
}

window_stats sample_window::stats(std::uint32_t w, std::uint32_t theta_us) const {
    window_stats s;
    if (n_ == 0) return s;
    const std::size_t held = std::min<std::size_t>(w, n_);
    std::uint32_t slow = 0;
    for (std::size_t i = 0; i < held; ++i) slow += ring_[i] > theta_us ? 1u : 0u;
    s.n_ = n_;
    // Integer division rounds down; for example, a sum of 1000 over 3 samples gives 333.
    s.mean_us_ = sum_us_ / n_;
    s.max_us_ = max_us_;
    s.slow_ = slow;
    // For example, 3 slow samples out of 64 give 3 * 10000 / 64 = 468 bp.
    s.slow_bp_ = static_cast<std::uint32_t>(std::uint64_t{slow} * 10000 / n_);
    return s;
}

void sample_window::restart() {
    idx_ = 0;
    n_ = 0;
    sum_us_ = 0;
    max_us_ = 0;
    max_count_ = 0;
}

}  // namespace channel_classify_detail
}  // namespace vorn
