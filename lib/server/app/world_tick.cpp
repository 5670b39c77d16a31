/*
 * Paces the world tick: begin_pass turns each wall-clock reading into the pass's elapsed
 * milliseconds and a sleep allowance, and run drives the loop around it, keeping an exception out
 * of update from ending the thread.
 */
#include "server/app/world_tick.h"

#include "helper/boost_logger.h"
#include "network/log_rate_limit.h"

namespace vorn {

namespace {

// An update that threw: one line per pass at most 60 times a minute, the count of the lines
// left out written before the first line of the next window.
void log_update_exception() {
    static network::log_rate_limit limit(60, 60, 600);
    if (limit.consume_rollover()) {
        VORN_LOG(error) << "[TickExc] window summary -- suppressed:" << limit.take_suppressed();
    }
    if (limit.allow(false)) {
        VORN_LOG(error) << "[TickExc] update threw, the tick goes on -- what:" << network::current_exception_text();
    }
}

}  // namespace

world_tick::world_tick(clock::time_point start, uint32_t period_ms) : prev_(start), period_ms_(period_ms) {}

world_tick::pass world_tick::begin_pass(clock::time_point current) {
    pass p {};
    // A clock that went backwards gives 0 ms, and the allowance is reset to one full period.
    if (current < prev_) {
        p.diff_ms = 0;
        allowance_ = period_ms_;
    } else {
        p.diff_ms = std::chrono::duration_cast<std::chrono::milliseconds>(current - prev_).count();
        // The sum is taken in 64 bits because diff_ms can exceed the 32-bit range. With period 100
        // and allowance 30, a diff of 120 leaves a sleep of 10, while a diff of 250 exceeds 130
        // and sets the allowance to 0.
        if (static_cast<int64_t>(allowance_) + period_ms_ < p.diff_ms) {
            allowance_ = 0;
        } else {
            allowance_ = static_cast<uint32_t>(allowance_ + period_ms_ - p.diff_ms);
        }
    }
    p.sleep_ms = allowance_;
    prev_ = current;
    return p;
}

void world_tick::run(const std::atomic<bool>& stop, uint32_t period_ms, const std::function<clock::time_point()>& now,
                     const std::function<void(uint32_t)>& sleep, const std::function<void(int64_t)>& update) {
    // The tick is built from the first reading, so the first pass measures from the moment the
    // loop begins.
    world_tick tick(now(), period_ms);
    while (!stop.load()) {
        const pass p = tick.begin_pass(now());
        try {
            update(p.diff_ms);
        } catch (...) {
            log_update_exception();
        }
        // An allowance of 0 skips the sleep, so an overrun pass is followed at once by the next
        // pass.
        if (p.sleep_ms != 0) sleep(p.sleep_ms);
    }
}

}  // namespace vorn
