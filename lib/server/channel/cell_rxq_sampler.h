// Queue-wait sampling of a cell's receive queues: the age of the oldest recorded arrival at
// the moment a packet is taken, summed per window and reported as one "[P09_CELL_RXQ]" line
// every 12 samples or once a window is 60 s old. Waits above 5 s count as dropped.
// One process-wide sampler; tick thread only (no locking).
#pragma once

#include <cstdint>

namespace vorn {

class cell_rxq_sampler {
public:
    static constexpr std::uint64_t kMaxWaitUs = 5000000;
    static constexpr std::uint64_t kReportSamples = 12;
    static constexpr std::uint64_t kReportWindowUs = 60000000;

    static cell_rxq_sampler& instance();

    // One sample: an arrival time and the time it was taken, both monotonic microseconds.
    void sample(std::uint64_t arrival_us, std::uint64_t now_us);

    std::uint64_t samples() const { return samples_; }
    std::uint64_t dropped() const { return dropped_; }
    std::uint64_t report_seq() const { return seq_; }

private:
    std::uint64_t samples_ = 0;
    std::uint64_t sum_us_ = 0;
    std::uint64_t max_us_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t window_start_us_ = 0;  // 0 before the first sample
    std::uint64_t seq_ = 0;
};

}  // namespace vorn
