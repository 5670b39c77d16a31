/*
 * Evaluates the whole-tick check C x (T + E[S]) <= P in 64-bit integers: per_channel_us adds the
 * budget in microseconds to E[S] with an overflow test, and both checks divide the period by that
 * sum instead of multiplying by the count. Example: budget 10 ms and E[S] 6500 us give 16500 us
 * per channel; 101850 / 16500 = 6, so 6 channels fit and 7 overrun.
 */
#include "server/channel/channel_tick_guardrail.h"

#include <limits>

namespace vorn {

namespace {

// sum = budget_ms x 1000 + e_s_us; false when that does not fit in 64 bits.
bool per_channel_us(std::uint32_t budget_ms, std::uint64_t e_s_us, std::uint64_t& sum) {
    const std::uint64_t budget_us = std::uint64_t{budget_ms} * 1000;
    // Rejects the sum when e_s_us exceeds the headroom left above budget_us.
    if (e_s_us > std::numeric_limits<std::uint64_t>::max() - budget_us) return false;
    sum = budget_us + e_s_us;
    return true;
}

}  // namespace

bool s_channel_guardrail_config_warn_latch = false;

std::uint64_t channel_guardrail_e_s_us(COMPONENT_TYPE) { return CHANNEL_UPDATE_E_S_PLAYER_US; }

std::uint64_t channel_guardrail_max_channels(std::uint32_t budget_ms, std::uint64_t e_s_us,
                                             std::uint64_t period_us) {
    if (budget_ms == 0) return 0;
    std::uint64_t per_channel = 0;
    if (!per_channel_us(budget_ms, e_s_us, per_channel) || per_channel > period_us) return 0;
    return period_us / per_channel;
}

bool channel_tick_guardrail_overrun(std::uint64_t channel_count, std::uint32_t budget_ms,
                                    std::uint64_t e_s_us, std::uint64_t period_us) {
    if (budget_ms == 0) return false;
    std::uint64_t per_channel = 0;
    // A per-channel time too large for 64 bits overruns with any channel at all, and never with
    // none.
    if (!per_channel_us(budget_ms, e_s_us, per_channel)) return channel_count > 0;
    // count x per_channel > period  <=>  count > floor(period / per_channel), without overflow.
    return channel_count > period_us / per_channel;
}

}  // namespace vorn
