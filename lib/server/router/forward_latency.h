// How long the router takes from receiving a player's game frame to handing it to the cell's
// link: samples in microseconds of the monotonic clock, summed up in one normal line
// "[P08_ROUTER_TX] seq:<n> samples:<n> proc_avg_us:<avg> proc_max_us:<max> dropped:<n>" once
// more than kLineSamples samples have come in, or the first sample at least kWindowUs after
// the window began. A window with no sample writes nothing; the window start moves only when a
// line is written. A sample longer than kMaxSampleUs only counts as dropped.
//
// Sampling is on while serverapp.general.channel_update_observe_interval_ticks is not 0 in a
// router (forward_latency::gate_on, read for every frame).
//
// Threads: any; the values are atomic and a mutex serialises the line.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace vorn {

class forward_latency {
public:
    static constexpr std::uint64_t kMaxSampleUs = 5'000'000;
    static constexpr std::uint64_t kWindowUs = 60'000'000;
    static constexpr std::uint64_t kLineSamples = 11;

    // The router's sampler.
    static forward_latency& instance();

    // Whether the router samples its frames now.
    static bool gate_on();
    // The monotonic clock in microseconds.
    static std::uint64_t now_us();

    forward_latency() = default;
    forward_latency(const forward_latency&) = delete;
    forward_latency& operator=(const forward_latency&) = delete;

    // One frame that began at `start_us`, measured now / at `now_us`.
    void on_sample(std::uint64_t start_us) { on_sample(start_us, now_us()); }
    void on_sample(std::uint64_t start_us, std::uint64_t now_us);

    std::uint64_t seq() const { return seq_.load(); }

private:
    std::atomic<std::uint64_t> samples_{0};
    std::atomic<std::uint64_t> sum_us_{0};
    std::atomic<std::uint64_t> max_us_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> seq_{0};
    std::atomic<std::uint64_t> window_start_{0};
    std::mutex snapshot_mutex_;
};

}  // namespace vorn
