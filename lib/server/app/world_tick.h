// Pacing of the world tick (the tick thread of the cell and the master).
//
// Each pass reads the wall clock and reports the whole milliseconds since the previous pass
// began; the sleep allowance grows by one period and shrinks by that time. A pass that overran
// the allowance plus one period sets the allowance to 0 and the next pass starts at once, so
// missed passes are never caught up. A wall clock that went backwards gives a pass of 0 ms
// followed by a sleep of one period.
//
// A world_tick belongs to the one thread that runs the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace vorn {

// The tick period in milliseconds.
constexpr uint32_t WORLD_SLEEP_CONST = 100;

class world_tick {
public:
    using clock = std::chrono::system_clock;

    struct pass {
        int64_t diff_ms;    // argument of update for this pass
        uint32_t sleep_ms;  // sleep after update; 0 = next pass at once
    };

    // `start` is the time the loop begins; the first pass measures from it.
    world_tick(clock::time_point start, uint32_t period_ms);

    // Called at the top of a pass with the wall-clock time read then.
    pass begin_pass(clock::time_point current);

    uint32_t allowance() const { return allowance_; }

    // The loop: until `stop` is seen at the top of a pass, reads `now`, calls `update` with the
    // pass's milliseconds, then `sleep` when the allowance is not 0. An exception out of
    // `update` is logged (rate-limited, "[TickExc] ...") and the pass goes on to its sleep.
    static void run(const std::atomic<bool>& stop, uint32_t period_ms, const std::function<clock::time_point()>& now,
                    const std::function<void(uint32_t)>& sleep, const std::function<void(int64_t)>& update);

private:
    clock::time_point prev_;
    uint32_t allowance_ = 0;
    uint32_t period_ms_;
};

}  // namespace vorn
