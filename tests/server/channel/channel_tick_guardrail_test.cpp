/*
 * Checks the channel tick guardrail helpers: the service time given for each component type, the
 * largest channel count whose combined cost fits one tick period for a given per-channel budget,
 * and the overrun check built on the same arithmetic.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "server/channel/channel_tick_guardrail.h"

using namespace vorn;

TEST(ChannelTickGuardrail, ServiceTimeIsTheSameForEveryType) {
    for (int t = UNKNOWN_COMPONENT_TYPE; t <= COMPONENT_END_TYPE; ++t) {
        EXPECT_EQ(channel_guardrail_e_s_us(static_cast<COMPONENT_TYPE>(t)), 6500u);
    }
}

// The expected counts follow floor(period / (e_s + budget_ms * 1000)) with a saturating sum, and a
// zero budget gives 0. At budget 25 each channel costs 6500 + 25000 = 31500 us, so 3 fit in 101850
// and 4 do not. With e_s = max - 999, adding 1000 saturates, so nothing fits.
TEST(ChannelTickGuardrail, BreakEvenChannelCount) {
    struct case_t {
        std::uint32_t budget_ms;
        std::uint64_t e_s_us, period_us, expected;
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const case_t cases[] = {
        {0, 6500, 101850, 0},   {1, 6500, 101850, 13},   {25, 6500, 101850, 3},
        {95, 6500, 101850, 1},  {96, 6500, 101850, 0},   {100, 6500, 101850, 0},
        {1, 0, 1000, 1},        {1, 1, 1000, 0},         {4294967295u, 6500, 101850, 0},
        {1, max, max, 0},       {1, max - 999, max, 0},  {1, max - 1000, max, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.budget_ms);
        EXPECT_EQ(channel_guardrail_max_channels(c.budget_ms, c.e_s_us, c.period_us), c.expected);
    }
}

// Overrun is expected just past the break-even counts above, and budget 0 does not overrun even
// with 1000 channels.
TEST(ChannelTickGuardrail, Overrun) {
    struct case_t {
        std::uint64_t channels;
        std::uint32_t budget_ms;
        bool overrun;
    };
    const case_t cases[] = {
        {1000, 0, false}, {13, 1, false}, {14, 1, true},  {3, 25, false}, {4, 25, true},
        {1, 95, false},   {2, 95, true},  {1, 96, true},  {0, 96, false},
        {std::numeric_limits<std::uint64_t>::max(), 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + "x" + std::to_string(c.budget_ms));
        EXPECT_EQ(channel_tick_guardrail_overrun(c.channels, c.budget_ms, 6500,
                                                 CHANNEL_UPDATE_MEASURED_TICK_PERIOD_US),
                  c.overrun);
    }
    // A service time so large that the sum saturates still overruns with one channel.
    EXPECT_TRUE(channel_tick_guardrail_overrun(1, 1, std::numeric_limits<std::uint64_t>::max(), 101850));
}
