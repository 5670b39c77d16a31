// The command tier learner in the cell's tick: the drain times keyed packets, the channel
// manager runs the learner's step, and the published tier sorts later arrivals.
#include <gtest/gtest.h>

#include <string>

#include "channel_test_support.h"
#include "server/channel/channel_mgr.h"
#include "server/classify/learn_registry.h"
#include "support/learn_settings_scope.h"
#include "support/log_capture.h"

using namespace vorn;
using channel_test::client_command;
using channel_test::drainable;
using channel_test::live_settings;
using channel_test::recorder;
using vorn_test::learn_settings_scope;
using vorn_test::learn_values;

namespace {

class ChannelLearn : public ::testing::Test {
protected:
    void SetUp() override {
        settings.dual(0, 0).quota(64).budget_ms(0).observe(0).process(CELLAPP_TYPE, 3);
        // Fast: a handler that returns at once; slow: one that sleeps 6 ms (theta 5 ms). A
        // window of 2 with a 50% slow share tolerated keeps a loaded machine from holding the
        // fast command back; the slow one is slow on every sample.
        learn_values v;
        v.theta_us = 5000;
        v.epsilon_bp = 5000;
        v.window = 2;
        v.log_interval_ticks = 1;
        learn.set(v, ++epoch_);
        mgr.register_channel(ch);
    }
    void TearDown() override { mgr.stop(); }

    // Ticks until both queues are empty (bounded).
    void drain() {
        for (int i = 0; i < 100 && ch->need_update(); ++i) mgr.update();
        ASSERT_FALSE(ch->need_update());
    }

    static const channel_classify_detail::cmd_record* record(const std::string& cmd) {
        return channel_classify_detail::learn_registry::instance().find(cmd);
    }

    live_settings settings;
    learn_settings_scope learn;
    recorder handled;
    channel_mgr mgr;
    std::shared_ptr<channel> ch = drainable(ROUTERAPP_TYPE, "1");
    static std::uint32_t epoch_;
};

std::uint32_t ChannelLearn::epoch_ = 1000;

}  // namespace

TEST_F(ChannelLearn, FastCommandMovesToTheLightQueueUntilLearningIsSwitchedOff) {
    vorn_test::log_capture logs;
    for (int i = 0; i < 40; ++i) ch->queue_packet(client_command("Learn.fast", "f"));
    for (int i = 0; i < 32; ++i) ch->queue_packet(client_command("Learn.slow", "sleep:6"));
    EXPECT_EQ(ch->light_queue_size(), 0u);
    drain();

    ASSERT_NE(record("Learn.fast"), nullptr);
    ASSERT_NE(record("Learn.slow"), nullptr);
    EXPECT_EQ(record("Learn.fast")->win_.idx_, 40u);
    EXPECT_TRUE(record("Learn.fast")->light_);
    EXPECT_FALSE(record("Learn.slow")->light_);
    EXPECT_GE(record("Learn.slow")->win_.max_us_, 6000u);

    // The step of the tick after the graduation reported it and published it.
    mgr.update();
    EXPECT_EQ(logs.count("[P03_LEARN]_CHG"), 1u);
    ASSERT_EQ(logs.count(" cmd:Learn.fast cmd_len:10 rule:1 tier:light "), 1u);
    EXPECT_GE(logs.count("[P03_LEARN] seq:"), 1u);
    ch->queue_packet(client_command("Learn.fast"));
    ch->queue_packet(client_command("Learn.slow"));
    EXPECT_EQ(ch->light_queue_size(), 1u);
    EXPECT_EQ(ch->heavy_queue_size(), 1u);
    drain();

    // Learning off (as a reload publishes it): classify ignores the learned tier, the drain
    // stops timing and the tick writes no learner lines.
    learn_values off;
    off.enabled = false;
    learn.set(off, ++epoch_);
    logs.clear();
    const std::uint64_t samples = channel_classify_detail::learn_registry::instance().counters().samples_;
    ch->queue_packet(client_command("Learn.fast"));
    EXPECT_EQ(ch->light_queue_size(), 0u);
    EXPECT_EQ(ch->heavy_queue_size(), 1u);
    drain();
    for (int i = 0; i < 3; ++i) mgr.update();
    EXPECT_EQ(channel_classify_detail::learn_registry::instance().counters().samples_, samples);
    EXPECT_EQ(logs.count("P03_LEARN"), 0u);
    EXPECT_EQ(handled.tags().size(), 72u + 2u + 1u);
}

TEST_F(ChannelLearn, GateOffLeavesTheLearnerUntouchedWhileTheGateOnTimesOnlyKeyedPackets) {
    learn.gate(false);
    for (int i = 0; i < 5; ++i) ch->queue_packet(client_command("Learn.gated"));
    drain();
    EXPECT_EQ(record("Learn.gated"), nullptr);

    learn.gate(true);
    for (int i = 0; i < 5; ++i) ch->queue_packet(client_command("Learn.gated"));
    ch->queue_packet(channel_test::tagged("no key"));
    const std::uint64_t samples = channel_classify_detail::learn_registry::instance().counters().samples_;
    drain();
    ASSERT_NE(record("Learn.gated"), nullptr);
    EXPECT_EQ(record("Learn.gated")->win_.idx_, 5u);
    EXPECT_EQ(channel_classify_detail::learn_registry::instance().counters().samples_, samples + 5);
}
