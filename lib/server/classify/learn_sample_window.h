// The recent service times of one command, kept by the command tier learner: a ring of at most
// LEARN_RING_CAPACITY samples used as a window of w samples (w chosen by the caller on every
// call, 2 to LEARN_RING_CAPACITY), with the sum and maximum of the held samples.
//
// Threads: owned by the learner's registry; tick thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorn {
namespace channel_classify_detail {

constexpr std::size_t LEARN_RING_CAPACITY = 256;

// Statistics of a window as every tier decision reads them.
struct window_stats {
    std::uint32_t n_ = 0;        // samples held
    std::uint64_t mean_us_ = 0;  // sum / n
    std::uint64_t max_us_ = 0;
    std::uint32_t slow_ = 0;     // samples above theta among the first min(w, n) slots
    std::uint32_t slow_bp_ = 0;  // slow * 10000 / n
};

struct sample_window {
    std::array<std::uint64_t, LEARN_RING_CAPACITY> ring_{};
    std::uint64_t idx_ = 0;  // samples pushed since the last restart
    std::uint32_t n_ = 0;    // samples held, at most the window
    std::uint64_t sum_us_ = 0;
    std::uint64_t max_us_ = 0;
    std::uint32_t max_count_ = 0;  // held samples equal to max_us_

    // Stores a sample at slot idx_ mod w; once w samples are held the sample in that slot
    // leaves the sum (and the maximum: when it was the last sample equal to the maximum, the
    // maximum is recomputed over the other w - 1 slots).
    void push(std::uint64_t us, std::uint32_t w);
    // Statistics against the fast threshold theta_us; all 0 while nothing is held.
    window_stats stats(std::uint32_t w, std::uint32_t theta_us) const;
    // Starts counting again (idx_, n_, sum and maximum 0); the ring's contents stay.
    void restart();
};

}  // namespace channel_classify_detail
}  // namespace vorn
