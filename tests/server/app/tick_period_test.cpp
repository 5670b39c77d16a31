#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "server/app/tick_period.h"

using vorn::tick_period_due;

TEST(TickPeriod, ABroadcastEveryPeriodAtMostOnePerPass) {
    struct period_case {
        std::uint32_t period_s;
        std::vector<std::int64_t> diffs;
        std::vector<bool> due;
        std::int64_t left_ms;
    };
    const std::vector<period_case> cases = {
        // 2 s at 100 ms a pass: every 20th pass.
        {2, std::vector<std::int64_t>(40, 100), {}, 0},
        // A pass of 5 s: one now, one on the next pass, then the rest waits.
        {2, {5000, 0, 0}, {true, true, false}, 1000},
        {2, {1999, 1}, {false, true}, 0},
        // 0: never, and nothing accumulates.
        {0, {5000, 5000}, {false, false}, 0},
    };
    for (const period_case& c : cases) {
        std::int64_t elapsed = 0;
        std::vector<bool> due;
        for (const std::int64_t diff : c.diffs) due.push_back(tick_period_due(elapsed, diff, c.period_s));
        if (c.due.empty()) {
            for (std::size_t i = 0; i < due.size(); ++i) EXPECT_EQ(due[i], (i + 1) % 20 == 0) << i;
        } else {
            EXPECT_EQ(due, c.due) << c.period_s;
        }
        EXPECT_EQ(elapsed, c.left_ms) << c.period_s;
    }
}
