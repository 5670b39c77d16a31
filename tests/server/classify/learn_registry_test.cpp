/*
 * Tests the learn registry. Latency samples per command fill windows, and a command graduates to
 * light when a full window is fast enough. A light command is demoted at the tick when it goes
 * beyond hysteresis-scaled limits. Tier tables are published on a throttled schedule that classify
 * reads. Further tests cover LRU eviction, over-long keys, epoch resets of the windows, the
 * pending ring and rejection of calls from threads other than the tick thread. The fixture
 * restores default settings at epoch 1 and an empty table slot; publish_due runs one full throttle
 * period, and tick() runs learn_tick with a buffer of the full row count and returns the change
 * count.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "learn_test_support.h"
#include "server/classify/learn_registry.h"
#include "support/learn_settings_scope.h"
#include "support/log_capture.h"

using namespace learn_test;
using vorn_test::learn_settings_scope;
using vorn_test::learn_values;
using samples = std::vector<std::uint64_t>;

namespace {

// The error text expected once when a thread other than the tick thread calls the registry.
const char kForeignThreadLine[] =
    "V2.5-P03 学习态被非 tick 线程访问 ⇒ 已丢弃本次操作。无锁前提 = 只有 tick 线程访问它 ⇒ "
    "若本行出现，请回到红线 9 重新论证并为登记表引入同步。本告警**只报一次**。";

class LearnRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        settings.set(learn_values{}, 1);
        // Tables of earlier tests stay allocated (never freed), unpublished.
        ccd::tier_table_slot().store(nullptr);
    }

    // Runs the throttled publication step until it publishes (the 8th call).
    void publish_due(ccd::learn_registry& r) {
        // Per the comment above, the eighth call of a period publishes any queued change.
        for (std::uint32_t i = 0; i < ccd::LEARN_PUBLISH_THROTTLE_TICKS; ++i) r.learn_publish_tick_if_due();
    }

    std::size_t tick(ccd::learn_registry& r, std::vector<ccd::learn_verdict>* rows = nullptr) {
        std::vector<ccd::learn_verdict> out(ccd::LEARN_LOG_DETAIL_MAX_ROWS);
        // 99 is a sentinel, so a learn_tick that left the count unwritten would fail the
        // expectations.
        std::size_t n = 99;
        r.learn_tick(out.data(), out.size(), n);
        if (rows) *rows = out;
        return n;
    }

    learn_settings_scope settings;
    ccd::learn_registry reg;
};

}  // namespace

TEST_F(LearnRegistry, DefaultWindowGraduatesOnItsFullWindowOnlyWhenFastEnough) {
    struct graduation_case {
        const char* name;
        samples window;
        bool light;
    };
    // Limits are theta 5000 us and epsilon 100 bp. A sample above theta is slow, and each slow
    // sample in 200 is 50 bp.
    const graduation_case cases[] = {
        {"all fast", window_of(200, {}, 100), true},
        {"one slow of 200 (50 bp)", window_of(200, {5001}, 100), true},
        {"two slow of 200 (100 bp, not below epsilon)", window_of(200, {5001, 5001}, 100), false},
        {"mean exactly theta, none slow", window_of(200, {}, 5000), false},
        {"mean just below theta", window_of(200, {}, 4999), true},
    };
    for (const graduation_case& c : cases) {
        SCOPED_TRACE(c.name);
        ccd::learn_registry r;
        // Every sample but the last: the window is not yet full, so no decision is allowed.
        const samples first(c.window.begin(), c.window.end() - 1);
        feed(r, "g", first);
        EXPECT_FALSE(held_light(r, "g")) << "decided before the window was full";
        // The last sample completes the window and decides.
        feed(r, "g", {c.window.back()});
        EXPECT_EQ(held_light(r, "g"), c.light);
        EXPECT_EQ(r.pending_count(), c.light ? 1u : 0u);
        const ccd::cmd_record* rec = r.find("g");
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->last_stats_idx_, 200u);
        // A graduation sets the next decision half a window later (200 + 100 = 300); a command
        // left heavy has 32.
        EXPECT_EQ(rec->next_decide_idx_, c.light ? 300u : 32u);
    }
}

TEST_F(LearnRegistry, GraduationReachesClassifyAtTheNextDuePublication) {
    feed(reg, "Role.move", 200, 80);
    ASSERT_TRUE(held_light(reg, "Role.move"));
    EXPECT_FALSE(classified_light("Role.move"));

    // Seven due steps publish nothing.
    for (std::uint32_t i = 1; i < ccd::LEARN_PUBLISH_THROTTLE_TICKS; ++i) reg.learn_publish_tick_if_due();
    EXPECT_EQ(ccd::tier_table_slot().load(), nullptr) << "published before the 8th tick";
    // The eighth due step publishes.
    reg.learn_publish_tick_if_due();
    const ccd::tier_table* table = ccd::tier_table_slot().load();
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(classified_light("Role.move"));
    // A command the learner never graduated stays heavy.
    EXPECT_FALSE(classified_light("Role.attack"));
    EXPECT_EQ(reg.counters().publish_count_, 1u);

    // Nothing changed since: the next due steps publish nothing.
    publish_due(reg);
    EXPECT_EQ(ccd::tier_table_slot().load(), table);

    // With the learn gate off, classify ignores the learned tier.
    settings.gate(false);
    EXPECT_FALSE(classified_light("Role.move"));
}

TEST_F(LearnRegistry, LightCommandIsDemotedBeyondHysteresisTimesTheLimits) {
    struct demotion_case {
        const char* name;
        std::uint32_t window;
        std::uint32_t hyst_x;
        samples window_after;
        bool demoted;
    };
    // With x2: 4*255000 + 196*5000 = 2000000 over 200 is a mean of 10000, and 4 slow of 200 is 200
    // bp, both at the limit. One sample 200 us higher makes the mean 10001. With 4 slow of 199 the
    // share is 201 bp. With x4: 8*380000 + 192*5000 gives a mean of 20000 and a share of 400 bp,
    // while 9 slow samples make 450 bp.
    const demotion_case cases[] = {
        // x2: mean up to 10000 us and slow share up to 200 bp keep it light.
        {"mean 10000, 200 bp", 200, 2, window_of(200, {255000, 255000, 255000, 255000}, 5000), false},
        {"mean 10001", 200, 2, window_of(200, {255000, 255000, 255000, 255200}, 5000), true},
        {"201 bp", 199, 2, window_of(199, {6000, 6000, 6000, 6000}, 100), true},
        // x4: mean up to 20000 us and 400 bp.
        {"x4 mean 20000, 400 bp", 200, 4, window_of(200, samples(8, 380000), 5000), false},
        {"x4 450 bp", 200, 4, window_of(200, samples(9, 6000), 100), true},
    };
    for (const demotion_case& c : cases) {
        SCOPED_TRACE(c.name);
        learn_values v;
        v.window = c.window;
        v.hyst_x = c.hyst_x;
        settings.set(v, 1);
        ccd::learn_registry r;
        // A first fast window graduates the command.
        feed(r, "cmd", c.window, 100);
        ASSERT_TRUE(held_light(r, "cmd"));
        // The second window, judged at the next tick.
        feed(r, "cmd", c.window_after);
        std::vector<ccd::learn_verdict> rows;
        EXPECT_EQ(tick(r, &rows), c.demoted ? 1u : 0u);
        EXPECT_EQ(held_light(r, "cmd"), !c.demoted);
        EXPECT_EQ(rows[0].valid_, c.demoted);
        if (c.demoted) {
            EXPECT_EQ(rows[0].rule_, 2);
            EXPECT_FALSE(rows[0].light_);
            EXPECT_STREQ(rows[0].cmd_, "cmd");
            // The verdict is taken at sample 2w, and the next decision lies half a window later.
            EXPECT_EQ(rows[0].idx_, 2u * c.window);
            EXPECT_EQ(r.find("cmd")->next_decide_idx_, 2u * c.window + c.window / 2);
        }
        // The same samples are not judged twice.
        EXPECT_EQ(tick(r), 0u);
    }
}

TEST_F(LearnRegistry, ReEvaluationWaitsForNewSamplesAndTheNextDecisionPoint) {
    feed(reg, "a", 200, 100);  // light at 200, next decision at 300
    feed(reg, "a", 99, 90000);
    // The command has 299 samples, before the decision point 300.
    EXPECT_EQ(tick(reg), 0u) << "decided before sample 300";
    EXPECT_TRUE(held_light(reg, "a"));
    feed(reg, "a", 1, 90000);
    EXPECT_EQ(tick(reg), 1u);
    EXPECT_FALSE(held_light(reg, "a"));
    // 300 plus half the window of 200.
    EXPECT_EQ(reg.find("a")->next_decide_idx_, 400u);
}

TEST_F(LearnRegistry, SmallWindowWaitsFor32SamplesAndCanBeDemoted) {
    learn_values v;
    v.window = 16;
    settings.set(v, 1);
    // 31 fast samples are not enough, because a decision needs 32 samples even with window 16.
    feed(reg, "w16", 31, 100);
    EXPECT_FALSE(held_light(reg, "w16"));
    feed(reg, "w16", 1, 100);
    EXPECT_TRUE(held_light(reg, "w16"));
    // The window never holds 32 samples; a full one is judged.
    feed(reg, "w16", 32, 50000);
    std::vector<ccd::learn_verdict> rows;
    EXPECT_EQ(tick(reg, &rows), 1u);
    EXPECT_FALSE(held_light(reg, "w16"));
    EXPECT_EQ(rows[0].n_, 16u);
    // 64 samples plus 32, not plus half the window (8), because decisions are at least 32 samples
    // apart.
    EXPECT_EQ(reg.find("w16")->next_decide_idx_, 64u + 32u);
    // The window is all fast again after 16 samples, but graduating waits for sample 96.
    feed(reg, "w16", 31, 100);
    EXPECT_FALSE(held_light(reg, "w16"));
    feed(reg, "w16", 1, 100);
    EXPECT_TRUE(held_light(reg, "w16"));
}

TEST_F(LearnRegistry, LeastRecentlyObservedCommandIsEvictedAndLeavesTheTierTable) {
    learn_values v;
    // Window 2, so c0 graduates after 32 samples.
    v.window = 2;
    settings.set(v, 1);
    feed(reg, "c0", 32, 100);
    ASSERT_TRUE(held_light(reg, "c0"));
    publish_due(reg);
    ASSERT_TRUE(classified_light("c0"));

    // Fills the registry to LEARN_LRU_MAX with one sample per command.
    for (std::size_t i = 1; i < ccd::LEARN_LRU_MAX; ++i) feed(reg, "c" + std::to_string(i), 1, 100);
    feed(reg, "c1", 1, 100);  // c1 is now the most recent; c0 the least
    ccd::learn_registry::snapshot s = reg.counters();
    EXPECT_EQ(s.cmds_, ccd::LEARN_LRU_MAX);
    EXPECT_EQ(s.evictions_, 0u);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < ccd::LEARN_LRU_MAX; ++i)
        bytes += std::to_string(i).size() + 1 + sizeof(ccd::cmd_record) + ccd::LEARN_PER_RECORD_OVERHEAD;
    EXPECT_EQ(s.mem_bytes_, bytes);

    // One command over the limit evicts the least recently observed one, c0.
    feed(reg, "new", 1, 100);
    s = reg.counters();
    EXPECT_EQ(s.cmds_, ccd::LEARN_LRU_MAX);
    EXPECT_EQ(s.evictions_, 1u);
    EXPECT_EQ(reg.find("c0"), nullptr);
    ASSERT_NE(reg.find("c1"), nullptr);
    // c0's 2-byte key is replaced by a 3-byte one, and mem_bytes also counts the bytes of retired
    // tables.
    EXPECT_EQ(s.mem_bytes_, bytes - 2 + 3 + ccd::TIER_TABLE_BYTES * s.retired_tables_);

    // The evicted light command triggers a publication without it.
    publish_due(reg);
    EXPECT_FALSE(classified_light("c0"));
    EXPECT_EQ(reg.counters().publish_count_, 2u);
}

TEST_F(LearnRegistry, CommandOver40BytesOnlyCountsAsLong) {
    const std::string forty(40, 'k');
    const std::string forty_one(41, 'k');
    // Each of the 3 samples of the 41-byte key is counted as a long key, and no record is created.
    feed(reg, forty_one, 3, 100);
    feed(reg, forty, 1, 100);
    // A null pointer and a zero length are counted neither as samples nor as long keys.
    reg.learn_observe(nullptr, 4, 100);
    reg.learn_observe("x", 0, 100);
    const ccd::learn_registry::snapshot s = reg.counters();
    EXPECT_EQ(s.long_keys_, 3u);
    EXPECT_EQ(s.cmds_, 1u);
    EXPECT_EQ(s.samples_, 1u);
    EXPECT_EQ(reg.find(forty_one), nullptr);
    ASSERT_NE(reg.find(forty), nullptr);
    // key_hash_ is the same tag classify uses for its lookup.
    EXPECT_EQ(reg.find(forty)->key_hash_, ccd::command_tag(forty.data(), forty.size()));
}

TEST_F(LearnRegistry, NothingIsObservedOrReEvaluatedWhileTheLearnerIsOff) {
    learn_values off;
    off.enabled = false;
    // With the learner disabled, observations and ticks do nothing.
    settings.set(off, 1);
    feed(reg, "a", 300, 100);
    EXPECT_EQ(reg.counters().samples_, 0u);
    EXPECT_EQ(reg.find("a"), nullptr);
    EXPECT_EQ(tick(reg), 0u);
}

TEST_F(LearnRegistry, EpochChangeRestartsEveryWindowButKeepsTiers) {
    feed(reg, "a", 200, 100);
    feed(reg, "b", 50, 100);
    ASSERT_TRUE(held_light(reg, "a"));
    // The first epoch seen resets nothing.
    tick(reg);
    EXPECT_EQ(reg.find("b")->win_.n_, 50u);

    learn_values v;
    v.theta_us = 7000;
    // Epoch 2, taken by the tick.
    settings.set(v, 2);
    tick(reg);
    for (const char* cmd : {"a", "b"}) {
        const ccd::cmd_record* rec = reg.find(cmd);
        EXPECT_EQ(rec->win_.idx_, 0u) << cmd;
        EXPECT_EQ(rec->win_.n_, 0u) << cmd;
        EXPECT_EQ(rec->win_.sum_us_, 0u) << cmd;
        EXPECT_EQ(rec->win_.max_us_, 0u) << cmd;
        // Each window and its decision state restart, as for a new command.
        EXPECT_EQ(rec->next_decide_idx_, 32u) << cmd;
        EXPECT_EQ(rec->last_stats_idx_, 0u) << cmd;
    }
    // Tiers survive the reset: a stays light and b stays heavy.
    EXPECT_TRUE(held_light(reg, "a"));
    EXPECT_FALSE(held_light(reg, "b"));

    // A new epoch is also honoured by the next observation, before its sample is pushed.
    feed(reg, "b", 10, 100);
    settings.set(v, 3);
    // The observation itself sees epoch 3, so b's window is reset before this sample and then
    // holds only it.
    feed(reg, "b", 1, 100);
    EXPECT_EQ(reg.find("b")->win_.n_, 1u);
    // a was not observed after the epoch 2 reset, so its window stays empty.
    EXPECT_EQ(reg.find("a")->win_.n_, 0u);
}

TEST_F(LearnRegistry, ShrunkWindowIsNotJudgedOnSamplesOfTheOldOne) {
    // 200 samples, the last ten slow: heavy (500 bp).
    feed(reg, "s", window_of(190, {}, 100));
    // 10 slow of 200 is 500 bp, over epsilon.
    feed(reg, "s", 10, 6000);
    ASSERT_FALSE(held_light(reg, "s"));
    // Window 16 from the next epoch on: the last 16 samples held 10 slow ones, so one more
    // fast sample must not graduate the command; it starts a fresh window.
    learn_values v;
    v.window = 16;
    settings.set(v, 2);
    feed(reg, "s", 1, 100);
    EXPECT_FALSE(held_light(reg, "s"));
    // The fresh window holds only the new sample.
    EXPECT_EQ(reg.find("s")->win_.n_, 1u);
}

TEST_F(LearnRegistry, PendingRingKeepsTheLastEightAndCountsTheOverwritten) {
    ccd::learn_registry::pending_chg chg;
    for (int i = 0; i < 10; ++i) {
        const std::string cmd = "p" + std::to_string(i);
        // Bounded copy of the name into the fixed-size field.
        std::snprintf(chg.cmd_, sizeof(chg.cmd_), "%s", cmd.c_str());
        chg.cmd_len_ = static_cast<std::uint8_t>(cmd.size());
        reg.learn_pending_push(chg);
    }
    EXPECT_EQ(reg.pending_count(), 8u);
    // Ten pushes into a ring of 8 overwrite the two oldest.
    EXPECT_EQ(reg.counters().pending_dropped_, 2u);
}

TEST_F(LearnRegistry, CallsFromAnotherThreadAreDroppedWithOneErrorLine) {
    vorn_test::log_capture logs;
    feed(reg, "a", 200, 100);
    reg.learn_publish_tick_if_due();  // records this thread as the tick thread
    // The recorded thread id is nonzero once a thread has been recorded.
    const std::uint64_t tick_thread = ccd::learn_tick_tid_slot().load();
    ASSERT_NE(tick_thread, 0u);
    const ccd::learn_registry::snapshot before = reg.counters();

    bool ok = true;
    // Sentinel that a rejected learn_tick must reset to 0.
    std::size_t changes = 7;
    // Every call from this thread must be dropped without changing the registry.
    std::thread other([&] {
        ok = reg.learn_tick_thread_ok();
        feed(reg, "a", 5, 100);
        feed(reg, "other", 5, 100);
        ccd::learn_verdict rows[8];
        reg.learn_tick(rows, 8, changes);
        reg.learn_pending_push(ccd::learn_registry::pending_chg());
        // A publication step from another thread does not take the tick thread over.
        for (int i = 0; i < 16; ++i) reg.learn_publish_tick_if_due();
        reg.learn_publish_tick();
        reg.learn_log_step(100);
    });
    other.join();

    EXPECT_FALSE(ok);
    EXPECT_EQ(changes, 0u);
    EXPECT_EQ(ccd::learn_tick_tid_slot().load(), tick_thread);
    const ccd::learn_registry::snapshot after = reg.counters();
    EXPECT_EQ(after.samples_, before.samples_);
    // "other" was never created, and the samples count is unchanged.
    EXPECT_EQ(after.cmds_, 1u);
    // Only the graduation of "a" fed on this thread is pending.
    EXPECT_EQ(reg.pending_count(), 1u);
    EXPECT_EQ(after.publish_count_, 0u);
    // One error line with the exact text, and no second copy under any level.
    EXPECT_EQ(logs.count_leveled(std::string("error|") + kForeignThreadLine), 1u);
    EXPECT_EQ(logs.count("V2.5-P03 学习态被非 tick 线程访问"), 1u);

    // The tick thread carries on: its 8th due step publishes.
    for (std::uint32_t i = 1; i < ccd::LEARN_PUBLISH_THROTTLE_TICKS; ++i) reg.learn_publish_tick_if_due();
    EXPECT_EQ(reg.counters().publish_count_, 1u);
    EXPECT_TRUE(classified_light("a"));
}

TEST_F(LearnRegistry, IdleDueStepsNeitherPublishNorReportTheCap) {
    vorn_test::log_capture logs;
    // 10 samples do not fill a window, so nothing is queued.
    feed(reg, "a", 10, 100);  // no tier change
    for (int i = 0; i < 64; ++i) reg.learn_publish_tick_if_due();
    const ccd::learn_registry::snapshot s = reg.counters();
    EXPECT_FALSE(s.publish_capped_);
    EXPECT_EQ(s.publish_count_, 0u);
    EXPECT_EQ(ccd::tier_table_slot().load(), nullptr);
    // Due steps with nothing to publish neither publish nor write the cap warning.
    EXPECT_EQ(logs.count("硬上限"), 0u);
}
