// Publishes learner parameters, switch and epoch for one scope, as a reload would, and
// restores the previous values at its end.
#pragma once

#include <cstdint>

#include "server/classify/channel_classify_state.h"

namespace vorn_test {

namespace ccd = vorn::channel_classify_detail;

struct learn_values {
    std::uint32_t theta_us = 5000;
    std::uint32_t epsilon_bp = 100;
    std::uint32_t window = 200;
    std::uint32_t hyst_x = 2;
    std::uint32_t log_interval_ticks = 1;
    bool enabled = true;
};

class learn_settings_scope {
public:
    learn_settings_scope()
        : word_(ccd::learn_param_slot().load()), gate_(ccd::learn_gate_slot().load()), epoch_(ccd::learn_epoch_slot().load()) {}
    ~learn_settings_scope() {
        ccd::learn_param_slot().store(word_);
        ccd::learn_gate_slot().store(gate_);
        ccd::learn_epoch_slot().store(epoch_);
    }
    learn_settings_scope(const learn_settings_scope&) = delete;
    learn_settings_scope& operator=(const learn_settings_scope&) = delete;

    // Parameter word and switch (both follow `enabled`), then the epoch.
    learn_settings_scope& set(const learn_values& v, std::uint32_t epoch) {
        ccd::learn_packed p;
        p.enabled_ = v.enabled ? 1 : 0;
        p.theta_us_ = v.theta_us;
        p.epsilon_bp_ = v.epsilon_bp;
        p.ring_size_ = v.window;
        p.hyst_idx_ = v.hyst_x == 4 ? 1 : 0;
        p.log_interval_ticks_ = v.log_interval_ticks;
        ccd::learn_param_slot().store(p.pack());
        ccd::learn_gate_slot().store(v.enabled ? 1 : 0);
        ccd::learn_epoch_slot().store(epoch);
        return *this;
    }
    // The switch alone (what classify and the channel manager look at).
    learn_settings_scope& gate(bool on) {
        ccd::learn_gate_slot().store(on ? 1 : 0);
        return *this;
    }

private:
    std::uint64_t word_;
    std::uint8_t gate_;
    std::uint32_t epoch_;
};

}  // namespace vorn_test
