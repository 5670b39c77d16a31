// The share of a player connection: a token bucket that starts with `burst` tokens and refills
// continuously at `rate` tokens a second, never above `burst`. Each frame of the connection takes
// a token (keep-alives first from a second bucket, their allowance: router_handler_base.h); a
// frame that finds none waits (its connection pauses reading) until one has accrued. A bucket
// with a burst or a rate of 0 is off: every frame passes.
//
// Threads: the connection's work thread; reset also while no connection uses the handler.
#pragma once

#include <chrono>
#include <cstdint>

namespace vorn {

class client_frame_bucket {
public:
    using clock = std::chrono::steady_clock;

    // Full again, with these settings, from `now`.
    void reset(std::uint32_t burst, std::uint32_t rate, clock::time_point now);
    bool on() const { return burst_ != 0 && rate_ != 0; }
    // Takes a token: true, or false when none has accrued (nothing taken).
    bool take(clock::time_point now);
    // How long from `now` until a token has accrued (zero when one has).
    clock::duration wait(clock::time_point now) const;

private:
    // Tokens at `now`.
    double tokens_at(clock::time_point now) const;

    double burst_ = 0;
    double rate_ = 0;  // tokens per second
    double tokens_ = 0;
    clock::time_point filled_;  // when tokens_ was counted
};

}  // namespace vorn
