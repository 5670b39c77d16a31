#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "server/classify/learn_sample_window.h"

namespace ccd = vorn::channel_classify_detail;

namespace {

ccd::sample_window filled(const std::vector<std::uint64_t>& samples, std::uint32_t w) {
    ccd::sample_window win;
    for (const std::uint64_t us : samples) win.push(us, w);
    return win;
}

}  // namespace

TEST(LearnSampleWindow, HoldsTheLastWSamplesWithTheirSumAndMaximum) {
    // Window 4: the maximum 90 leaves with the 5th sample and is recomputed over the others;
    // a leaving sample below the maximum keeps it.
    ccd::sample_window win = filled({90, 10, 20, 30}, 4);
    EXPECT_EQ(win.n_, 4u);
    EXPECT_EQ(win.sum_us_, 150u);
    EXPECT_EQ(win.max_us_, 90u);

    win.push(5, 4);
    EXPECT_EQ(win.idx_, 5u);
    EXPECT_EQ(win.n_, 4u);
    EXPECT_EQ(win.ring_[0], 5u);
    EXPECT_EQ(win.sum_us_, 65u);
    EXPECT_EQ(win.max_us_, 30u);

    win.push(1, 4);  // 10 leaves, 30 stays the maximum
    EXPECT_EQ(win.sum_us_, 56u);
    EXPECT_EQ(win.max_us_, 30u);

    win.push(40, 4);  // 20 leaves; the new sample is the maximum
    EXPECT_EQ(win.sum_us_, 76u);
    EXPECT_EQ(win.max_us_, 40u);

    // The slots beyond the window are never touched.
    for (std::size_t i = 4; i < ccd::LEARN_RING_CAPACITY; ++i) ASSERT_EQ(win.ring_[i], 0u) << i;
}

TEST(LearnSampleWindow, MaximumFollowsTheLastCopyOfItsValue) {
    ccd::sample_window win = filled({9, 9, 1}, 3);
    win.push(2, 3);  // one 9 leaves, the other stays
    EXPECT_EQ(win.max_us_, 9u);
    win.push(0, 3);  // the last 9 leaves: the maximum of {2, 1} and the new 0
    EXPECT_EQ(win.max_us_, 2u);
    win.push(2, 3);  // 1 leaves; two samples of 2 are held
    EXPECT_EQ(win.max_us_, 2u);
    win.push(1, 3);  // one 2 leaves
    EXPECT_EQ(win.max_us_, 2u);
    win.push(1, 3);  // 0 leaves
    win.push(1, 3);  // the last 2 leaves
    EXPECT_EQ(win.max_us_, 1u);
    EXPECT_EQ(win.sum_us_, 3u);
}

TEST(LearnSampleWindow, StatisticsCountSlowSamplesAboveThetaWithIntegerDivisions) {
    struct stats_case {
        std::vector<std::uint64_t> samples;
        std::uint32_t w;
        std::uint32_t theta;
        std::uint32_t n, slow, slow_bp;
        std::uint64_t mean, max;
    };
    const stats_case cases[] = {
        // Exactly theta is not slow.
        {{5000, 5001, 100}, 200, 5000, 3, 1, 3333, 3367, 5001},
        // Full window of 3: only the held slots count.
        {{6000, 1, 1, 1, 1}, 3, 5000, 3, 0, 0, 1, 1},
        {{}, 200, 5000, 0, 0, 0, 0, 0},
    };
    for (const stats_case& c : cases) {
        SCOPED_TRACE(c.samples.size());
        const ccd::window_stats s = filled(c.samples, c.w).stats(c.w, c.theta);
        EXPECT_EQ(s.n_, c.n);
        EXPECT_EQ(s.slow_, c.slow);
        EXPECT_EQ(s.slow_bp_, c.slow_bp);
        EXPECT_EQ(s.mean_us_, c.mean);
        EXPECT_EQ(s.max_us_, c.max);
    }
}

TEST(LearnSampleWindow, RestartKeepsTheRingButCountsAfresh) {
    ccd::sample_window win = filled({7, 8, 9}, 3);
    win.restart();
    EXPECT_EQ(win.idx_, 0u);
    EXPECT_EQ(win.n_, 0u);
    EXPECT_EQ(win.sum_us_, 0u);
    EXPECT_EQ(win.max_us_, 0u);
    EXPECT_EQ(win.ring_[2], 9u);
    win.push(4, 3);
    EXPECT_EQ(win.ring_[0], 4u);
    EXPECT_EQ(win.sum_us_, 4u);
    EXPECT_EQ(win.max_us_, 4u);
    EXPECT_EQ(win.stats(3, 5000).n_, 1u);
}
