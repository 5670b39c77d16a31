// Timing of the handling of drained messages for the command tier learner: the learner's
// gate as it was when the drain began, and the start time of the message being handled.
// Belongs to one drain on the tick thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace vorn {

class observe_scope {
public:
    explicit observe_scope(bool learn_on) : learn_on_(learn_on) {}

    bool learn_on() const { return learn_on_; }
    // Notes the start of one message's handling (only while the gate is on).
    void start() {
        if (learn_on_) start_ = std::chrono::steady_clock::now();
    }
    // Whole microseconds since start().
    std::uint64_t elapsed_us() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count());
    }

private:
    bool learn_on_;
    std::chrono::steady_clock::time_point start_{};
};

}  // namespace vorn
