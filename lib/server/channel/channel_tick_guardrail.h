// Whole-tick guardrail of the channel drain: with a per-channel time budget T and a mean
// message service time E[S], C channels fit in one measured tick period P while
// C x (T + E[S]) <= P. Pure functions, callable from any thread; the warning latch belongs
// to the main thread.
#pragma once

#include <cstdint>

#include "shared/define.h"

namespace vorn {

constexpr std::uint64_t CHANNEL_UPDATE_MEASURED_TICK_PERIOD_US = 101850;  // used by every check
constexpr std::uint64_t CHANNEL_UPDATE_NOMINAL_TICK_PERIOD_US = 100000;   // quoted only
constexpr std::uint64_t CHANNEL_UPDATE_E_S_PLAYER_US = 6500;
constexpr std::uint64_t CHANNEL_UPDATE_S_MAX_CROSS_PROD_US = 487690;
constexpr std::uint64_t CHANNEL_UPDATE_S_MAX_PLAYER_PROD_US = 236971;

// Mean per-message service time E[S] in microseconds: 6500 for every component type.
std::uint64_t channel_guardrail_e_s_us(COMPONENT_TYPE component_type);

// Break-even channel count C*: 0 when budget_ms is 0 or one channel already overruns the
// period; otherwise floor(period_us / (budget_ms x 1000 + e_s_us)).
std::uint64_t channel_guardrail_max_channels(std::uint32_t budget_ms, std::uint64_t e_s_us,
                                             std::uint64_t period_us);

// True when budget_ms is non-zero and channel_count x (e_s_us + budget_ms x 1000) > period_us.
bool channel_tick_guardrail_overrun(std::uint64_t channel_count, std::uint32_t budget_ms,
                                    std::uint64_t e_s_us, std::uint64_t period_us);

// Set once the configuration-side guardrail warning has been written; a reload clears it.
// Main thread only.
extern bool s_channel_guardrail_config_warn_latch;

}  // namespace vorn
