/*
 * Sizes the channel update against a tick period: each channel is charged its budget in
 * microseconds plus an estimate e_s_us, giving how many channels fit in period_us and whether a
 * count exceeds that; a budget of 0 turns the check off. Example: budget 2 ms, e_s_us 500, period
 * 50000 gives 2500 per channel, so 20 channels fit and 21 overrun.
 */
#include "server/channel_tick_guardrail.h"

#include <limits>

namespace vorn {

namespace {

// budget_ms x 1000 + e_s_us, saturating instead of wrapping.
std::uint64_t per_channel_us(std::uint32_t budget_ms, std::uint64_t e_s_us) {
    const std::uint64_t budget_us = std::uint64_t{budget_ms} * 1000;
    return e_s_us > std::numeric_limits<std::uint64_t>::max() - budget_us
               ? std::numeric_limits<std::uint64_t>::max()
               : budget_us + e_s_us;
}

}  // namespace

bool s_channel_guardrail_config_warn_latch = false;

// Every component type gets the player estimate; the argument is not read.
std::uint64_t channel_guardrail_e_s_us(COMPONENT_TYPE) { return CHANNEL_UPDATE_E_S_PLAYER_US; }

std::uint64_t channel_guardrail_max_channels(std::uint32_t budget_ms, std::uint64_t e_s_us,
                                             std::uint64_t period_us) {
    // A zero budget yields 0 here, while channel_tick_guardrail_overrun reports no overrun for it.
    if (budget_ms == 0) return 0;
    const std::uint64_t per_channel = per_channel_us(budget_ms, e_s_us);
    if (per_channel > period_us) return 0;
    // per_channel is at least 1000 here because budget_ms is at least 1, so the division is
    // defined.
    return period_us / per_channel;
}

bool channel_tick_guardrail_overrun(std::uint64_t channel_count, std::uint32_t budget_ms,
                                    std::uint64_t e_s_us, std::uint64_t period_us) {
    if (budget_ms == 0) return false;
    const std::uint64_t per_channel = per_channel_us(budget_ms, e_s_us);
    // count x per_channel > period  <=>  count > floor(period / per_channel), without overflow.
    return channel_count > period_us / per_channel;
}

}  // namespace vorn
