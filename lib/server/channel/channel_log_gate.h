// Gate of the tick and learner report lines: at most P06_TICK_LOG_GATE_MAX_HITS lines per
// window of P06_TICK_LOG_GATE_WINDOW_SECONDS seconds of the wall clock; lines beyond it are
// dropped without a summary. Any thread; the fields are atomics.
#pragma once

#include <atomic>
#include <cstdint>

namespace vorn {

constexpr std::int64_t P06_TICK_LOG_GATE_WINDOW_SECONDS = 60;
constexpr std::uint32_t P06_TICK_LOG_GATE_MAX_HITS = 60;

class channel_log_gate {
public:
    // Whether one line may be written now; `now_s` is the wall clock in whole seconds.
    bool allow();
    bool allow(std::int64_t now_s);

private:
    std::atomic<std::int64_t> window_start_{0};
    std::atomic<std::uint32_t> hits_{0};
};

// The gate of the "[P06_TICK]" reports (the learner's reports have a gate of their own).
channel_log_gate& p06_tick_log_gate();

}  // namespace vorn
