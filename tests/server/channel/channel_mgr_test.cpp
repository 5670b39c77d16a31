/*
 * Tests for the channel manager, which holds a keyed table of channels and drains their queued
 * packets once per call to update(). The fixture fixes the live drain settings and installs a
 * recording message handler. Each test registers ConnectOk channels, queues tagged packets on
 * them, ticks the manager and reads back what the handler saw, in order. The cases cover the table
 * and its generation counter, drain order and its per-tick rotation, reaping of closed channels,
 * stop and resync, and the observed-tick reports and warnings. A last test covers the per-window
 * line limit of channel_log_gate.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel_test_support.h"
#include "server/channel/channel.h"
#include "server/classify/channel_classify_state.h"
#include "server/channel/channel_log_gate.h"
#include "server/channel/channel_mgr.h"
#include "support/log_capture.h"

using namespace vorn;
using channel_test::client_command;
using channel_test::drainable;
using channel_test::live_settings;
using channel_test::recorder;
using channel_test::tagged;
using strings = std::vector<std::string>;

namespace {

class ChannelMgr : public ::testing::Test {
protected:
    void SetUp() override {
        // Dual queue off, four packets per channel per tick, no time budget and no observation,
        // running as masterapp 1. The live_settings member puts the previous values back when the
        // test ends.
        settings.dual_off().quota(4).budget_ms(0).observe(0).process(MASTERAPP_TYPE, 1);
        // Warnings fire once per process until this is called, so it is called here to let each
        // test see its own warnings again.
        channel_mgr::reset_warn_latches_for_reload();
    }

    // A registered, connected channel.
    std::shared_ptr<channel> add(COMPONENT_TYPE type, const std::string& id) {
        // drainable() returns a channel already in ConnectOk and without a connection, so the tick
        // drains it at once.
        auto ch = drainable(type, id);
        mgr.register_channel(ch);
        return ch;
    }
    // The channel ids in the order their packets were handled.
    strings drained_ids() {
        strings out;
        for (const auto& h : handled.take()) {
            // The id is taken as the text between the second and third '-' of the key. For
            // "a-b-c-d" the second dash is at 3 and the next at 5, giving substr(4, 1) = "c". With
            // no third dash, find returns npos and substr runs to the end of the key.
            const std::size_t second = h.channel_key.find('-', h.channel_key.find('-') + 1);
            out.push_back(h.channel_key.substr(second + 1, h.channel_key.find('-', second + 1) - second - 1));
        }
        return out;
    }

    // Members are built in this order and destroyed in reverse, so mgr goes first, while the
    // recording handler is still installed and the settings are not yet restored.
    live_settings settings;
    recorder handled;
    channel_mgr mgr;
};

}  // namespace

TEST_F(ChannelMgr, TableKeepsComponentAndOtherChannelsApart) {
    struct table_case {
        COMPONENT_TYPE type;
        const char* prefix;
    };
    const table_case cases[] = {{MASTERAPP_TYPE, "masterapp-"}, {ROUTERAPP_TYPE, "routerapp-"}, {CELLAPP_TYPE, "cellapp-"},
                                {CLIENT_TYPE, "client-"},       {CONSOLE_TYPE, "console-"},     {GATEWAYAPP_TYPE, "gatewayapp-"}};
    for (const table_case& c : cases) {
        SCOPED_TRACE(c.prefix);
        // The same type and id give the same key, so the second channel built in this loop
        // replaces this one in the table.
        auto ch = std::make_shared<channel>(2, c.type, "9", "127.0.0.1", 4000, false);
        EXPECT_EQ(ch->get_channel_key().rfind(c.prefix, 0), 0u);
        EXPECT_FALSE(mgr.find_channel(ch->get_channel_key()));
        // The generation moves with every change of the table and only then.
        std::uint64_t generation = mgr.generation();
        const auto changed = [&] {
            const bool moved = mgr.generation() != generation;
            generation = mgr.generation();
            return moved;
        };
        mgr.register_channel(ch);
        EXPECT_TRUE(changed());
        EXPECT_EQ(mgr.find_channel(ch->get_channel_key()), ch);
        EXPECT_FALSE(changed());

        // Registering the key again replaces the entry without closing the old channel.
        auto again = std::make_shared<channel>(2, c.type, "9", "127.0.0.1", 4000, false);
        // This is set so the check after re-registration can show that replacing the entry left
        // the old channel's state untouched.
        ch->set_state(channel::ConnectOk);
        mgr.register_channel(again);
        EXPECT_TRUE(changed());
        EXPECT_EQ(mgr.find_channel(ch->get_channel_key()), again);
        EXPECT_EQ(ch->get_state(), channel::ConnectOk);

        mgr.remove_channel(ch->get_channel_key());
        EXPECT_TRUE(changed());
        EXPECT_FALSE(mgr.find_channel(ch->get_channel_key()));
        // A second remove of the same key finds nothing, and the generation must stay where it
        // was.
        mgr.remove_channel(ch->get_channel_key());  // absent: nothing
        EXPECT_FALSE(changed());

        // A closed channel reaped by the tick.
        mgr.register_channel(again);
        again->set_state(channel::Closed);
        // Registering again above already moved the generation, so this call takes a fresh
        // baseline and the later check sees only the reap done by update().
        changed();
        mgr.update();
        EXPECT_FALSE(mgr.find_channel(again->get_channel_key()));
        EXPECT_TRUE(changed());
    }
    // Neither an empty key nor a bare type name matches any registered key.
    EXPECT_FALSE(mgr.find_channel(""));
    EXPECT_FALSE(mgr.find_channel("cellapp"));
}

TEST_F(ChannelMgr, DrainsByArrivalOrderRotatedEveryTickWithTwoOrMore) {
    auto a = add(CELLAPP_TYPE, "1");
    auto b = add(CLIENT_TYPE, "2");
    auto c = add(ROUTERAPP_TYPE, "3");
    // This channel never queues anything, and it must never show up in the drained ids.
    auto idle = add(CELLAPP_TYPE, "4");

    // One candidate: the rotation counter stays.
    b->queue_packet(tagged("x"));
    // With a single channel holding work, both ticks leave the rotation counter where it is.
    // Otherwise the loop below would not start unrotated.
    mgr.update();
    mgr.update();
    EXPECT_EQ(drained_ids(), strings({"2"}));

    // The packets arrive in the order 3, 1, 2, and each tick with two or more candidates rotates
    // that order by one more place. Rotation 0 gives 3,1,2, rotation 1 gives 1,2,3, rotation 2
    // gives 2,3,1, and rotation 3 mod 3 = 0 gives 3,1,2 again.
    const std::vector<strings> expected = {{"3", "1", "2"}, {"1", "2", "3"}, {"2", "3", "1"}, {"3", "1", "2"}};
    for (const strings& order : expected) {
        c->queue_packet(tagged("x"));
        a->queue_packet(tagged("x"));
        b->queue_packet(tagged("x"));
        mgr.update();
        EXPECT_EQ(drained_ids(), order);
    }
}

TEST_F(ChannelMgr, AChannelKeepsItsPlaceWhileItHoldsWork) {
    // With a quota of one packet per tick, early still holds work after each tick and so stays a
    // candidate over three ticks.
    settings.quota(1);
    auto early = add(CELLAPP_TYPE, "1");
    auto late = add(CELLAPP_TYPE, "2");
    for (int i = 0; i < 3; ++i) early->queue_packet(tagged("e"));
    late->queue_packet(tagged("l"));
    const std::uint64_t order = early->get_pending_order();
    mgr.update();  // rotation 0
    // At rotation 0 the arrival order [early, late] is drained as it stands.
    EXPECT_EQ(drained_ids(), strings({"1", "2"}));
    late->queue_packet(tagged("l"));  // numbered again, after early
    mgr.update();  // rotation 1
    // The order is still [early, late], because early keeps its number while it holds work.
    // Rotation 1 turns it into late, early.
    EXPECT_EQ(drained_ids(), strings({"2", "1"}));
    EXPECT_EQ(early->get_pending_order(), order);
    mgr.update();  // only early is left: the counter stays
    EXPECT_EQ(drained_ids(), strings({"1"}));
}

TEST_F(ChannelMgr, ClosedChannelsAreReapedAndOthersLeftAlone) {
    auto closed = add(CELLAPP_TYPE, "1");
    auto closed_client = add(CLIENT_TYPE, "2");
    auto nascent = add(CELLAPP_TYPE, "3");
    auto connecting = add(CELLAPP_TYPE, "4");
    auto stopping = add(CLIENT_TYPE, "5");
    for (auto& ch : {closed, closed_client, nascent, connecting, stopping}) ch->queue_packet(tagged("x"));
    closed->set_state(channel::Closed);
    closed_client->set_state(channel::Closed);
    nascent->set_state(channel::Nascent);
    connecting->set_state(channel::Connecting);
    stopping->set_state(channel::Stop);

    std::weak_ptr<channel> gone = closed;
    const std::string key = closed->get_channel_key();
    // This drops the test's own reference, so the table holds the last one. The weak pointer
    // expiring below then shows the reap released the channel along with its unhandled packet.
    closed.reset();
    mgr.update();
    // The tick handles no packet from any of the five channels. The closed ones are dropped, and
    // Nascent, Connecting and Stop are not drained.
    EXPECT_TRUE(handled.take().empty());
    EXPECT_FALSE(mgr.find_channel(key));
    EXPECT_TRUE(gone.expired());  // freed with its queued packet, unhandled
    EXPECT_FALSE(mgr.find_channel(closed_client->get_channel_key()));
    for (auto& ch : {nascent, connecting, stopping}) EXPECT_EQ(mgr.find_channel(ch->get_channel_key()), ch);
}

// Mended: a console that wrote its frames and left still has them handled (a straight message
// is fire-and-forget); its channel is reaped once drained. Other closed channels drop theirs.
TEST_F(ChannelMgr, AClosedConsolesFramesAreHandledBeforeItIsReaped) {
    // A quota of 2 spreads the console's three frames over two ticks, which shows the closed
    // console staying in the table between them.
    settings.quota(2);
    auto console = add(CONSOLE_TYPE, "1");
    auto cell = add(CELLAPP_TYPE, "2");
    for (const char* tag : {"a", "b", "c"}) console->queue_packet(tagged(tag));
    cell->queue_packet(tagged("dropped"));
    console->set_state(channel::Closed);
    cell->set_state(channel::Closed);

    mgr.update();
    EXPECT_EQ(handled.tags(), (strings{"a", "b"}));
    EXPECT_EQ(mgr.find_channel(console->get_channel_key()), console);
    // The closed cellapp channel is reaped in the first tick and its "dropped" packet is never
    // handled.
    EXPECT_FALSE(mgr.find_channel(cell->get_channel_key()));
    mgr.update();
    EXPECT_EQ(handled.tags(), (strings{"c"}));
    // The third tick finds the console empty and closed, so it handles nothing and reaps it.
    mgr.update();
    EXPECT_TRUE(handled.take().empty());
    EXPECT_FALSE(mgr.find_channel(console->get_channel_key()));
}

// Mended: reaping erases a key only while the table still holds the closed channel it
// selected; a channel registered under the same key meanwhile stays.
TEST_F(ChannelMgr, ReapingNeverErasesAChannelRegisteredAgainUnderTheSameKey) {
    // A throwaway channel with the same type and id supplies the key that every channel in the
    // loop shares.
    const std::string key = drainable(CELLAPP_TYPE, "1")->get_channel_key();
    std::atomic<bool> done{false};
    // The tick thread reaps while the main thread registers. Each iteration puts a closed channel
    // under the key and then replaces it with a live one, so a reap that erased by key alone would
    // sometimes remove the live channel.
    std::thread tick([&] {
        while (!done) mgr.update();
    });
    int lost = 0;
    for (int i = 0; i < 20000; ++i) {
        auto closed = drainable(CELLAPP_TYPE, "1");
        closed->set_state(channel::Closed);
        mgr.register_channel(closed);
        auto live = drainable(CELLAPP_TYPE, "1");
        mgr.register_channel(live);
        // Right after its own registration, the live channel must be the one the key finds.
        if (mgr.find_channel(key) != live) ++lost;
    }
    done = true;
    tick.join();
    EXPECT_EQ(lost, 0);
}

TEST_F(ChannelMgr, StopClosesEveryChannelAndEmptiesTheTable) {
    auto a = add(CELLAPP_TYPE, "1");
    auto b = add(CLIENT_TYPE, "2");
    mgr.stop();
    // After stop the channels report Nascent, and both keys are gone from the table.
    EXPECT_EQ(a->get_state(), channel::Nascent);
    EXPECT_EQ(b->get_state(), channel::Nascent);
    EXPECT_FALSE(mgr.find_channel(a->get_channel_key()));
    EXPECT_FALSE(mgr.find_channel(b->get_channel_key()));
    // Stopping an empty table again does nothing, and resync then reports 0 for that empty table.
    mgr.stop();
    EXPECT_EQ(mgr.resync_observe_ts(), 0u);
}

TEST_F(ChannelMgr, ResyncForgetsEveryChannelsArrivalTimes) {
    // Observing every tick while running as a cellapp process.
    settings.observe(1).process(CELLAPP_TYPE, 1);
    auto a = add(CELLAPP_TYPE, "1");
    auto b = add(CLIENT_TYPE, "2");
    add(CLIENT_TYPE, "3");
    for (int i = 0; i < 12; ++i) {
        a->queue_packet(tagged("x"));
        b->queue_packet(tagged("x"));
    }
    // The count returned here matches the three channels registered, including the idle one.
    EXPECT_EQ(mgr.resync_observe_ts(), 3u);
    vorn_test::log_capture logs;
    // A quota of 64 lets a single tick drain all 24 packets, 12 from each of the two channels.
    settings.quota(64);
    mgr.update();
    EXPECT_EQ(handled.take().size(), 24u);
    EXPECT_EQ(logs.count("[P09_CELL_RXQ]"), 0u);
}

TEST_F(ChannelMgr, WithoutObservationTheTickKeepsNoStatistics) {
    auto a = add(CELLAPP_TYPE, "1");
    a->queue_packet(tagged("x"));
    vorn_test::log_capture logs;
    mgr.update();
    EXPECT_EQ(handled.take().size(), 1u);
    // With an interval of 0, the sequence, the per-channel stats and the tick stats all stay at
    // zero.
    EXPECT_EQ(mgr.observe_tick_seq(), 0u);
    EXPECT_EQ(a->get_last_update_stat().seq_, 0u);
    EXPECT_EQ(mgr.get_last_tick_stat().channel_count_, 0u);
    EXPECT_EQ(logs.count("[P06_TICK]"), 0u);
}

TEST_F(ChannelMgr, ReportsOnEveryIntervalOfObservedTicks) {
    // A report every 10 observed ticks, with a budget of 3 ms.
    settings.observe(10).budget_ms(3);
    auto a = add(CELLAPP_TYPE, "1");
    auto idle = add(CLIENT_TYPE, "2");
    vorn_test::log_capture logs;
    for (int tick = 1; tick <= 20; ++tick) {
        a->queue_packet(tagged("x"));
        a->queue_packet(tagged("y"));
        // Each tick drains a's two packets. The idle channel has nothing queued, so the reports
        // count one channel with two packets.
        mgr.update();
    }
    EXPECT_EQ(mgr.observe_tick_seq(), 20u);
    const auto reports = logs.matching("[P06_TICK] seq:");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].text.rfind("[P06_TICK] seq:10 tick_used_us:", 0), 0u);
    EXPECT_EQ(reports[1].text.rfind("[P06_TICK] seq:20 tick_used_us:", 0), 0u);
    const std::string& line = reports[1].text;
    for (const char* part : {" tick_period_us:100000 drain_us:", " channels:1 skipped:0 packets:2 per_channel_us:",
                             " budget_ms:3 budget_stopped:0 quota_limited:0 overrun:0 lua_update_us:0 guardrail_overrun:0 "
                             "drain_cpu_us:",
                             " dual_fifo_on:0 light_ms:0 heavy_ms:0 ratio:0 light_depth:0 heavy_depth:0 light_out:0 "
                             "heavy_out:0 backlog_warn:0 count_ratio_warn:0"}) {
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    }
    // One row per report, and both rows are for channel a.
    const auto rows = logs.matching("[P06_TICK]   ch:");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].text.rfind("[P06_TICK]   ch:" + a->get_channel_key() + " packets:2 elapsed_us:", 0), 0u);
    EXPECT_NE(rows[1].text.find(" budget_stopped:0 quota_limited:0 light_depth:0 heavy_depth:0 light_out:0 heavy_out:0"),
              std::string::npos);

    const channel_mgr::tick_stat& t = mgr.get_last_tick_stat();
    EXPECT_EQ(t.channel_count_, 1u);
    EXPECT_EQ(t.all_.processed_, 2u);
    EXPECT_EQ(t.budget_ms_, 3u);
    EXPECT_FALSE(t.budget_overrun_);
}

// The report carries the Lua host's last update time as it was handed over, 0 before that.
TEST_F(ChannelMgr, ReportsTheLuaHostsUpdateTime) {
    settings.observe(1);
    vorn_test::log_capture logs;
    mgr.update();
    // The value is handed over between ticks, so only the second report carries it.
    mgr.set_lua_update_us(1234);
    mgr.update();
    const auto reports = logs.matching("[P06_TICK] seq:");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0].text.find(" lua_update_us:0 "), std::string::npos) << reports[0].text;
    EXPECT_NE(reports[1].text.find(" lua_update_us:1234 "), std::string::npos) << reports[1].text;
}

TEST_F(ChannelMgr, NineDrainedChannelsGiveEightRowsAndOneOmissionLine) {
    settings.observe(1);
    std::vector<std::shared_ptr<channel>> all;
    for (int i = 0; i < 9; ++i) all.push_back(add(CLIENT_TYPE, "c" + std::to_string(i)));
    // Each of the nine channels gets one packet, so all nine are drained in the single observed
    // tick.
    for (auto& ch : all) ch->queue_packet(tagged("x"));
    vorn_test::log_capture logs;
    mgr.update();
    EXPECT_EQ(logs.count("[P06_TICK]   ch:"), 8u);
    const auto omitted = logs.matching("[P06_TICK] ... ");
    ASSERT_EQ(omitted.size(), 1u);
    // Eight channels get a row, and one closing line names the total of nine.
    EXPECT_EQ(omitted[0].text, "[P06_TICK] ... 其余通道明细省略 (共 9 个)");
}

TEST_F(ChannelMgr, OverrunAndGuardrailFollowChannelsTimesBudget) {
    // With a quota of 1, each queued channel gives one packet per tick, so channel_count_ equals
    // c.channels.
    settings.observe(1).quota(1);
    std::vector<std::shared_ptr<channel>> all;
    for (int i = 0; i < 16; ++i) all.push_back(add(CELLAPP_TYPE, std::to_string(i)));
    vorn_test::log_capture logs;
    struct budget_case {
        std::uint32_t budget_ms;
        std::size_t channels;
        bool overrun;
        bool guardrail;
    };
    // 16 x 7 = 112 > 100; 16 x (7000 + 6500) > 101850. 14 x 7 = 98; 14 x 13500 > 101850.
    const budget_case cases[] = {{7, 16, true, true}, {0, 16, false, false}, {7, 14, false, true}, {1, 3, false, false}};
    for (const budget_case& c : cases) {
        // The trace value packs both fields together, for example 716 for 7 ms and 16 channels.
        SCOPED_TRACE(c.budget_ms * 100 + c.channels);
        settings.budget_ms(c.budget_ms);
        for (std::size_t i = 0; i < c.channels; ++i) all[i]->queue_packet(tagged("x"));
        logs.clear();
        mgr.update();
        EXPECT_EQ(mgr.get_last_tick_stat().channel_count_, c.channels);
        EXPECT_EQ(mgr.get_last_tick_stat().budget_overrun_, c.overrun);
        const auto line = logs.matching("[P06_TICK] seq:");
        ASSERT_EQ(line.size(), 1u);
        EXPECT_NE(line[0].text.find(std::string(" overrun:") + (c.overrun ? "1" : "0")), std::string::npos);
        EXPECT_NE(line[0].text.find(std::string(" guardrail_overrun:") + (c.guardrail ? "1" : "0")), std::string::npos);
        // The warning comes only from the first case, because its latch holds for the rest of the
        // loop.
        if (c.budget_ms == 7 && c.channels == 16) {
            const auto warnings = logs.matching("V2.4-P04");
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].level, warning);
            EXPECT_EQ(warnings[0].text,
                      "V2.4-P04 整拍护栏判据不满足: C x (T + E[S]) > 实测周期。 现值: C(通道数)=16 T(budget_ms)=7 "
                      "E[S](us)=6500 周期(us)=101850 ⇒ C x (T + E[S]) = 216000us > 101850us。 本告警**只报一次**、"
                      "且**不拒绝启动**；请下调 channel_update_time_budget_ms 或减少同时接入的通道数。"
                      "（★ 极值 S_max 属已知且接受的尾部，不参与本判据。）");
        } else {
            EXPECT_EQ(logs.count("V2.4-P04"), 0u);  // once per process
        }
    }
}

TEST_F(ChannelMgr, DualQueueWarningsAreLatchedUntilAReload) {
    // Commands named "move" are pinned so they classify as light. The tagged packets are type 7,
    // which is never light, so they go to the heavy queue.
    channel_classify_detail::learn_set_pins({"move"});
    // Quota 5 with count_ratio_warn 2, heavy_backlog_warn 3 and ratio 7.
    settings.observe(1).quota(5).dual(0, 0, 2, 3, 7);
    auto a = add(CELLAPP_TYPE, "1");
    vorn_test::log_capture logs;
    // Each tick queues 8 heavy packets and 1 light one, drains them, then clears what is left so
    // every tick starts from the same queue.
    auto tick = [&] {
        for (int i = 0; i < 8; ++i) a->queue_packet(tagged("h"));
        a->queue_packet(client_command("move", "l"));
        mgr.update();
        a->clear_packet();
    };
    // Light 1, heavy 4 taken, 4 heavy left: 4 >= 3 (backlog); 1 < 4 / 2 + 1 (ratio).
    tick();
    tick();
    const channel_mgr::tick_stat& t = mgr.get_last_tick_stat();
    EXPECT_TRUE(t.dual_fifo_on_);
    EXPECT_EQ(t.light_processed_, 1u);
    EXPECT_EQ(t.heavy_processed_, 4u);
    EXPECT_EQ(t.heavy_depth_, 4u);
    EXPECT_EQ(t.ratio_, 7u);
    EXPECT_TRUE(t.heavy_backlog_warn_);
    EXPECT_TRUE(t.count_ratio_warn_);
    EXPECT_NE(logs.matching("[P06_TICK] seq:").back().text.find(
                  " dual_fifo_on:1 light_ms:0 heavy_ms:0 ratio:7 light_depth:0 heavy_depth:4 light_out:1 heavy_out:4 "
                  "backlog_warn:1 count_ratio_warn:1"),
              std::string::npos);
    const auto backlog = logs.matching("V2.5-P02 前置1");
    const auto ratio = logs.matching("V2.5-P02 前置3");
    ASSERT_EQ(backlog.size(), 1u);
    ASSERT_EQ(ratio.size(), 1u);
    EXPECT_EQ(backlog[0].text,
              "V2.5-P02 前置1 重队列积压: heavy_depth=4 >= 阈值 heavy_backlog_warn=3 light_depth=0 本拍 heavy_processed=4 "
              "light_processed=1。★ 本告警**只报事实、不做任何自动调整**（批次 1 无自调）；本告警**只报一次**。"
              "判读建议：重档积压持续升高说明重档预算不足，由运维经 SIGHUP 调整 heavy_budget_ms / ratio（下一拍生效）。");
    EXPECT_EQ(ratio[0].text,
              "V2.5-P02 前置3 比例偏离: 本拍按档出队条数 light=1 heavy=4，实际比 heavy:light 高于基准 count_ratio_warn=2:1"
              "（基准 = **出队条数比**，与预算切分比 ratio=7 是**两个量**，勿混用）。"
              "★ 本告警**只报事实、不做任何自动调整**（批次 1 无自调）；本告警**只报一次**。");

    // Resetting the latches lets the next tick log both warnings again, one more time.
    channel_mgr::reset_warn_latches_for_reload();
    tick();
    EXPECT_EQ(logs.count("V2.5-P02 前置1"), 2u);
    EXPECT_EQ(logs.count("V2.5-P02 前置3"), 2u);

    // Below the thresholds nothing is flagged.
    settings.dual(0, 0, 8, 100, 7);
    tick();
    EXPECT_FALSE(mgr.get_last_tick_stat().heavy_backlog_warn_);
    EXPECT_FALSE(mgr.get_last_tick_stat().count_ratio_warn_);
    // The pin is cleared so later tests classify "move" the usual way.
    channel_classify_detail::learn_set_pins({});
}

TEST(ChannelLogGate, SixtyLinesPerSixtySecondWindow) {
    channel_log_gate gate;
    const std::int64_t t0 = 1700000000;
    int allowed = 0;
    // All 61 calls land in one window, and only the first 60 are let through.
    for (int i = 0; i < 61; ++i) allowed += gate.allow(t0 + 59) ? 1 : 0;
    EXPECT_EQ(allowed, 60);
    // At t0 + 100 the window that began at t0 + 59 is still open and already full.
    EXPECT_FALSE(gate.allow(t0 + 100));  // the window began at t0 + 59
    EXPECT_TRUE(gate.allow(t0 + 119));   // 60 s later: a new window
    EXPECT_TRUE(gate.allow(t0));         // a clock that went back starts a window too
}
