// Per-kind gate of the master's repetitive report lines: at most 60 lines per 60 s of wall
// clock (the window and limit of the tick reports' gate), and a total of every call that the
// allowed lines print. Any thread; the fields are atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "server/channel/channel_log_gate.h"

namespace vorn {

struct master_log_gate {
    channel_log_gate window;
    std::atomic<std::uint64_t> total{0};
};

// Counts the call into `total` (the gate's total after it) and tells whether the window has
// room for one more line; now_s is the wall clock in whole seconds.
bool master_log_gate_allow(master_log_gate& gate, std::uint64_t& total);
bool master_log_gate_allow(master_log_gate& gate, std::uint64_t& total, std::int64_t now_s);

}  // namespace vorn
