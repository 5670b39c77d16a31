// Time accumulated over the passes of the world tick towards an action repeated at a
// configured period (the master's player load view). At most one action per pass: a pass that
// comes late by several periods leaves the surplus, so the missed actions follow one per pass
// until it is below one period.
// Threads: the tick thread, which owns the accumulated time.
#pragma once

#include <cstdint>

namespace vorn {

// Adds diff_ms to elapsed_ms and tells whether the action is due, taking one period off when it
// is. A period of 0 seconds is never due and leaves elapsed_ms unchanged.
bool tick_period_due(std::int64_t& elapsed_ms, std::int64_t diff_ms, std::uint32_t period_seconds);

}  // namespace vorn
