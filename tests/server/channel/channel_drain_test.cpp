/*
 * Tests the channel's drain of queued message packets under live_settings: a per-update quota, a
 * time budget, an observation switch, the process type, and a dual queue that puts client commands
 * with a pinned command key into a light queue served ahead of the heavy one. update(seq) drains,
 * and when observed it stores an update_stat under seq. A recorder collects the tag of each
 * handled packet. The arrival classifier, the arrival-order stamps, the freeing of unhandled
 * packets and cell_rxq_sampler, which reports the queue waits sampled on cells, are also tested.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "channel_test_support.h"
#include "server/channel/cell_rxq_sampler.h"
#include "server/channel/channel.h"
#include "server/classify/channel_classify_state.h"
#include "server/channel/dual_fifo_arrival.h"
#include "support/log_capture.h"

using namespace vorn;
using channel_test::client_command;
using channel_test::drainable;
using channel_test::game_packet;
using channel_test::live_settings;
using channel_test::recorder;
using channel_test::tagged;
using strings = std::vector<std::string>;

namespace {

class ChannelDrain : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test starts in count mode (budget 0) with the dual queue off, quota 4, observation
        // on and a non-cell process.
        settings.dual_off().quota(4).budget_ms(0).observe(1).process(MASTERAPP_TYPE, 7);
        // The pins are process-wide, so they are set here and cleared in TearDown to keep them
        // from leaking into other tests.
        channel_classify_detail::learn_set_pins({"move", "chat.say"});
    }
    void TearDown() override { channel_classify_detail::learn_set_pins({}); }

    void queue(const std::vector<std::string>& tags) {
        for (const std::string& t : tags) ch->queue_packet(tagged(t));
    }

    live_settings settings;
    recorder handled;
    // A cell channel "3" that the tests can queue packets into and drain.
    std::shared_ptr<channel> ch = drainable(CELLAPP_TYPE, "3");
};

}  // namespace

TEST_F(ChannelDrain, CountModeTakesUpToTheQuotaWithoutTiming) {
    struct quota_case {
        std::uint32_t quota;
        std::size_t taken;
        bool limited;
    };
    // A quota above 64 is replaced by 4; 0 (a live value only) takes nothing.
    const quota_case cases[] = {{3, 3, true}, {6, 5, false}, {5, 5, true}, {0, 0, true}, {65, 4, true}, {64, 5, false}};
    std::uint64_t seq = 0;
    for (const quota_case& c : cases) {
        SCOPED_TRACE(c.quota);
        // Leftover packets and recorded tags from the previous case are cleared, so each case
        // starts with an empty queue.
        ch->clear_packet();
        handled.take();
        settings.quota(c.quota);
        queue({"a", "b", "c", "d", "e"});
        ch->update(++seq);
        const strings all = {"a", "b", "c", "d", "e"};
        // The handled tags must be the first c.taken of the five, in queue order.
        EXPECT_EQ(handled.tags(), strings(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.taken)));
        const channel::update_stat& s = ch->get_last_update_stat();
        EXPECT_EQ(s.processed_, c.taken);
        // Reaching the quota counts as limited even when the queue is then empty, as quota 5 shows
        // with five packets; only a quota above the queue length, 6 or 64, gives false.
        EXPECT_EQ(s.quota_limited_, c.limited);
        EXPECT_FALSE(s.budget_stopped_);
        // Count mode takes no time reading, so elapsed_us_ stays 0.
        EXPECT_EQ(s.elapsed_us_, 0u);
        EXPECT_EQ(s.seq_, seq);
        EXPECT_FALSE(s.dual_fifo_on_);
        EXPECT_EQ(ch->heavy_queue_size(), 5 - c.taken);
    }
}

TEST_F(ChannelDrain, BudgetModeNeverSplitsAMessageAndStopsBetweenMessages) {
    settings.budget_ms(50).quota(64);
    // The sleep:50 packet takes at least 50 ms to handle, as elapsed_us_ shows.
    queue({"sleep:50", "a", "b"});
    ch->update(1);
    EXPECT_EQ(handled.tags(), strings({"sleep:50"}));
    channel::update_stat s = ch->get_last_update_stat();
    EXPECT_EQ(s.processed_, 1u);
    // The budget is checked only between messages: the first one ran to its end and used up all 50
    // ms, so a and b wait, and the stop also counts as quota-limited.
    EXPECT_TRUE(s.budget_stopped_);
    EXPECT_TRUE(s.quota_limited_);
    EXPECT_GE(s.elapsed_us_, 50000u);

    ch->update(2);
    EXPECT_EQ(handled.tags(), strings({"a", "b"}));
    s = ch->get_last_update_stat();
    EXPECT_EQ(s.processed_, 2u);
    EXPECT_FALSE(s.budget_stopped_);
    EXPECT_FALSE(s.quota_limited_);

    // The quota still applies in budget mode, and a quota of 0 takes nothing there either.
    settings.quota(2);
    queue({"c", "d", "e"});
    ch->update(3);
    EXPECT_EQ(handled.tags(), strings({"c", "d"}));
    EXPECT_TRUE(ch->get_last_update_stat().quota_limited_);
    EXPECT_FALSE(ch->get_last_update_stat().budget_stopped_);

    settings.quota(0);
    ch->update(4);
    EXPECT_TRUE(handled.tags().empty());
    EXPECT_TRUE(ch->get_last_update_stat().quota_limited_);
}

TEST_F(ChannelDrain, BudgetAbove100MsActsAs100Ms) {
    settings.budget_ms(150).quota(64);
    queue({"sleep:100", "x"});
    ch->update(1);
    // 100 ms spent: under 150 but not under the 100 ms cap.
    EXPECT_EQ(handled.tags(), strings({"sleep:100"}));
    EXPECT_TRUE(ch->get_last_update_stat().budget_stopped_);
}

TEST_F(ChannelDrain, NothingIsDrainedOrRecordedOutsideConnectOkOrWithoutObservation) {
    queue({"a"});
    // No state other than ConnectOk drains anything or records statistics, so seq_ stays 0.
    for (channel::State st : {channel::Nascent, channel::Connecting, channel::Stop, channel::Closed}) {
        ch->set_state(st);
        ch->update(9);
        EXPECT_TRUE(handled.tags().empty());
        EXPECT_EQ(ch->get_last_update_stat().seq_, 0u);
    }
    ch->set_state(channel::ConnectOk);
    ch->update(5);
    EXPECT_EQ(ch->get_last_update_stat().seq_, 5u);

    settings.observe(0);
    queue({"b"});
    // With observation off, packets are still drained but no statistics are stored.
    ch->update(0);
    EXPECT_EQ(handled.tags(), strings({"a", "b"}));
    const channel::update_stat& s = ch->get_last_update_stat();
    EXPECT_EQ(s.seq_, 5u);  // the observed drain's statistics stay
    channel::update_stat out;
    EXPECT_TRUE(ch->get_update_stat(5, out));
    // get_update_stat finds only the seq of the last observed drain.
    EXPECT_FALSE(ch->get_update_stat(6, out));
}

TEST_F(ChannelDrain, AFailingMessageCostsOnlyItself) {
    vorn_test::log_capture logs;
    queue({"a", "throw", "b"});
    ch->update(1);
    // The throwing packet is recorded before it throws, and b after it is still handled.
    EXPECT_EQ(handled.tags(), strings({"a", "throw", "b"}));
    EXPECT_EQ(logs.count("Exception caught in process_message_packet:handler refused the packet"), 1u);
}

TEST_F(ChannelDrain, ArrivalSortsClientCommandsToCellsByTheirCommand) {
    settings.dual(2, 20);
    struct arrival_case {
        const char* name;
        message_packet* packet;
        bool light;
        std::string key;
    };
    // The JSON here begins after 130 spaces, beyond the 128 bytes that the classifier searches.
    const std::string far_text = std::string(130, ' ') + "{\"Cmd\":\"move\"}";
    const arrival_case cases[] = {
        {"pinned", client_command("move"), true, "move"},
        {"pinned, dotted", client_command("chat.say"), true, "chat.say"},
        {"not pinned", client_command("battle.start"), false, "battle.start"},
        {"from a cell", game_packet(CELLAPP_TYPE, "4", CELLAPP_TYPE, "3", "{\"Cmd\":\"move\"}"), false, ""},
        {"to the router", game_packet(CLIENT_TYPE, "r", ROUTERAPP_TYPE, "1", "{\"Cmd\":\"move\"}"), false, ""},
        {"brace after 128 bytes", game_packet(CLIENT_TYPE, "r", CELLAPP_TYPE, "3", far_text), false, ""},
        {"no json", game_packet(CLIENT_TYPE, "r", CELLAPP_TYPE, "3", "move"), false, ""},
        {"not a game message", tagged("{\"Cmd\":\"move\"}"), false, ""},
        {"header cut short", new message_packet(3, reinterpret_cast<const uint8_t*>("\x02\x03\x00")), false, ""},
        {"one byte", new message_packet(1, reinterpret_cast<const uint8_t*>("\x02")), false, ""},
    };
    for (const arrival_case& c : cases) {
        SCOPED_TRACE(c.name);
        message_packet& p = *c.packet;
        const std::size_t rpos = p.rpos();
        const std::size_t length = p.length();
        EXPECT_EQ(dual_fifo_arrival_is_light(p), c.light);
        // Classification must leave the read position and length unchanged, since the handler
        // reads the packet afterwards.
        EXPECT_EQ(p.rpos(), rpos);
        EXPECT_EQ(p.length(), length);
        std::size_t n = 0;
        const char* key = p.classify_key(n);
        EXPECT_EQ(key ? std::string(key, n) : std::string(), c.key);
        // These packets are never queued, so the test frees them.
        delete c.packet;
    }
}

TEST_F(ChannelDrain, DualQueueSortsArrivalsOnlyWhileOn) {
    ch->queue_packet(client_command("move", "l1"));
    // With the dual queue off, even a pinned command goes to the heavy queue.
    EXPECT_EQ(ch->heavy_queue_size(), 1u);
    settings.dual(100, 120);
    ch->queue_packet(client_command("move", "l2"));
    ch->queue_packet(client_command("attack", "h1"));
    EXPECT_EQ(ch->light_queue_size(), 1u);
    EXPECT_EQ(ch->heavy_queue_size(), 2u);
    EXPECT_TRUE(ch->need_update());
    ch->update(1);
    // Light first; the handler reads every message from its start.
    EXPECT_EQ(handled.tags(), strings({"l2", "l1", "h1"}));
    EXPECT_FALSE(ch->need_update());
}

// dual takes the light window and the heavy budget in ms, as the sleep tags show.
TEST_F(ChannelDrain, DualDrainServesLightFirstDuringItsWindowThenHeavyUntilItsBudget) {
    settings.dual(2, 100).quota(64);
    ch->queue_packet(tagged("h1"));
    ch->queue_packet(client_command("move", "l1 sleep:4"));
    ch->queue_packet(client_command("move", "l2"));
    ch->queue_packet(tagged("h2"));
    ch->update(1);
    // l1 outlasts the light window: l2 waits for the next tick while heavy ones are served.
    EXPECT_EQ(handled.tags(), strings({"l1 sleep:4", "h1", "h2"}));
    channel::update_stat s = ch->get_last_update_stat();
    EXPECT_TRUE(s.dual_fifo_on_);
    EXPECT_EQ(s.light_processed_, 1u);
    EXPECT_EQ(s.heavy_processed_, 2u);
    EXPECT_EQ(s.processed_, 3u);
    // l2 is left in the light queue and the heavy queue is empty.
    EXPECT_EQ(s.light_depth_, 1u);
    EXPECT_EQ(s.heavy_depth_, 0u);
    EXPECT_FALSE(s.budget_stopped_);
    EXPECT_EQ(s.seq_, 1u);

    ch->update(2);
    EXPECT_EQ(handled.tags(), strings({"l2"}));

    // The heavy budget ends the drain between messages.
    settings.dual(1, 50);
    for (const char* t : {"sleep:50", "h3"}) ch->queue_packet(tagged(t));
    ch->update(3);
    s = ch->get_last_update_stat();
    // sleep:50 uses up the 50 ms heavy budget, so h3 stays queued and the stop counts as
    // quota-limited.
    EXPECT_EQ(s.heavy_processed_, 1u);
    EXPECT_TRUE(s.budget_stopped_);
    EXPECT_TRUE(s.quota_limited_);
    EXPECT_EQ(s.heavy_depth_, 1u);
    handled.take();

    // The quota counts both queues.
    settings.dual(50, 100).quota(3);
    ch->clear_packet();
    for (int i = 0; i < 3; ++i) ch->queue_packet(client_command("move", "l"));
    for (int i = 0; i < 3; ++i) ch->queue_packet(tagged("h"));
    ch->update(4);
    // Three light packets reach the quota of 3, so no heavy packet is served.
    EXPECT_EQ(handled.tags(), strings({"l", "l", "l"}));
    EXPECT_TRUE(ch->get_last_update_stat().quota_limited_);
    EXPECT_FALSE(ch->get_last_update_stat().budget_stopped_);
}

// Mended: a non-empty queue is always served within the quota, whatever the budgets.
TEST_F(ChannelDrain, DualDrainWithoutBudgetsIsCountModeLightFirst) {
    settings.dual(0, 0).quota(64);
    ch->queue_packet(client_command("move", "l1"));
    ch->queue_packet(tagged("h1"));
    ch->queue_packet(client_command("move", "l2"));
    ch->update(1);
    // With both budgets 0, light packets go first in count mode, then heavy ones.
    EXPECT_EQ(handled.tags(), strings({"l1", "l2", "h1"}));
    EXPECT_FALSE(ch->get_last_update_stat().budget_stopped_);

    settings.quota(2);
    ch->queue_packet(tagged("h2"));
    ch->queue_packet(client_command("move", "l3"));
    ch->queue_packet(client_command("move", "l4"));
    ch->update(2);
    // Quota 2 is met by the light packets, so h2, queued first, waits.
    EXPECT_EQ(handled.tags(), strings({"l3", "l4"}));
    EXPECT_TRUE(ch->get_last_update_stat().quota_limited_);
}

TEST_F(ChannelDrain, ALightBudgetOfZeroStillServesLightPackets) {
    settings.dual(0, 120).quota(64);
    for (const char* t : {"h1", "h2", "h3"}) ch->queue_packet(tagged(t));
    ch->queue_packet(client_command("move", "l1"));
    ch->queue_packet(client_command("move", "l2"));
    ch->update(1);
    // One light packet first, then heavy ones, then light ones while no heavy one waits.
    EXPECT_EQ(handled.tags(), strings({"l1", "h1", "h2", "h3", "l2"}));
    const channel::update_stat& s = ch->get_last_update_stat();
    EXPECT_EQ(s.light_processed_, 2u);
    EXPECT_EQ(s.heavy_processed_, 3u);
    EXPECT_FALSE(ch->need_update());
}

TEST_F(ChannelDrain, SwitchingTheDualQueueOffStillDrainsTheLightQueue) {
    settings.dual(2, 20);
    ch->queue_packet(client_command("move", "l1"));
    ch->queue_packet(client_command("move", "l2"));
    settings.dual_off();
    ch->queue_packet(tagged("h1"));
    ch->update(1);
    // Packets already in the light queue are drained first even after the dual queue is switched
    // off.
    EXPECT_EQ(handled.tags(), strings({"l1", "l2", "h1"}));
    EXPECT_FALSE(ch->need_update());

    settings.dual(2, 20);
    ch->queue_packet(client_command("move", "l3"));
    settings.dual_off().budget_ms(10);
    ch->update(2);
    // The light queue is also drained while budget mode is active.
    EXPECT_EQ(handled.tags(), strings({"l3"}));
}

TEST_F(ChannelDrain, ArrivalOrderIsTakenWhenTheQueuesBecomeNonEmpty) {
    auto other = drainable(CELLAPP_TYPE, "4");
    // A channel with nothing queued has order 0.
    EXPECT_EQ(ch->get_pending_order(), 0u);
    other->queue_packet(tagged("x"));
    ch->queue_packet(tagged("a"));
    const std::uint64_t first = other->get_pending_order();
    // The stamp comes from a counter shared by channels: ch becomes non-empty right after other
    // and gets the next value.
    EXPECT_EQ(ch->get_pending_order(), first + 1);
    ch->queue_packet(tagged("b"));
    EXPECT_EQ(ch->get_pending_order(), first + 1);  // still non-empty

    settings.quota(1);
    ch->update(1);
    EXPECT_EQ(ch->get_pending_order(), first + 1);  // one left
    ch->update(2);
    EXPECT_FALSE(ch->need_update());
    EXPECT_EQ(ch->get_pending_order(), first + 1);  // not reset when emptied
    ch->queue_packet(tagged("c"));
    // The next fill after the queue emptied takes a new value.
    EXPECT_EQ(ch->get_pending_order(), first + 2);
}

TEST_F(ChannelDrain, QueuedPacketsAreFreedUnhandled) {
    queue({"a", "b"});
    // clear_packet drops the queued packets without handing them to the handler.
    ch->clear_packet();
    EXPECT_FALSE(ch->need_update());
    ch->update(1);
    EXPECT_TRUE(handled.tags().empty());
    queue({"c"});
    ch.reset();  // the destructor frees what is still queued
    EXPECT_TRUE(handled.tags().empty());
}

TEST(CellRxqSampler, ReportsEveryTwelveSamplesOrSixtySeconds) {
    vorn_test::log_capture logs;
    cell_rxq_sampler sampler;
    const std::uint64_t t0 = 1000000000;
    // The wait is the second time minus the first: 100 to 110 µs for these eleven samples.
    for (std::uint64_t i = 0; i < 11; ++i) sampler.sample(t0 + i * 10, t0 + i * 10 + 100 + i);
    sampler.sample(t0, t0 + 6000000);  // above 5 s: dropped
    EXPECT_EQ(logs.count("[P09_CELL_RXQ]"), 0u);
    sampler.sample(t0 + 500, t0 + 800);
    const auto lines = logs.matching("[P09_CELL_RXQ]");
    ASSERT_EQ(lines.size(), 1u);
    // Waits 100..110 and 300: sum 1455 over 12.
    EXPECT_EQ(lines[0].text, "[P09_CELL_RXQ] seq:1 samples:12 wait_avg_us:121 wait_max_us:300 dropped:1");
    EXPECT_EQ(lines[0].level, normal);
    // A report resets the sample count.
    EXPECT_EQ(sampler.samples(), 0u);

    // A window older than 60 s reports a single sample.
    const std::uint64_t t1 = t0 + 800 + cell_rxq_sampler::kReportWindowUs;
    sampler.sample(t1 - 50, t1);
    EXPECT_EQ(logs.matching("[P09_CELL_RXQ]").back().text,
              "[P09_CELL_RXQ] seq:2 samples:1 wait_avg_us:50 wait_max_us:50 dropped:0");
}

TEST_F(ChannelDrain, CellsSampleQueueWaitsOnlyWhileObserving) {
    vorn_test::log_capture logs;
    settings.quota(64).process(CELLAPP_TYPE, 7);
    const std::uint64_t before = cell_rxq_sampler::instance().report_seq();
    for (int i = 0; i < 12; ++i) ch->queue_packet(tagged("p"));
    // Twelve waits sampled on a cell during an observed drain trigger one report.
    ch->update(1);
    EXPECT_EQ(cell_rxq_sampler::instance().report_seq(), before + 1);
    EXPECT_EQ(logs.count(" samples:12 "), 1u);

    // Not a cell: no arrival times, no samples.
    settings.process(MASTERAPP_TYPE, 1);
    for (int i = 0; i < 12; ++i) ch->queue_packet(tagged("p"));
    ch->update(2);
    EXPECT_EQ(cell_rxq_sampler::instance().samples(), 0u);

    // Arrival times forgotten by a resync are not sampled.
    settings.process(CELLAPP_TYPE, 7);
    for (int i = 0; i < 3; ++i) ch->queue_packet(tagged("p"));
    // clear_enqueue_ts forgets the arrival times of the three queued packets, so their waits are
    // not sampled.
    ch->clear_enqueue_ts();
    ch->update(3);
    EXPECT_EQ(cell_rxq_sampler::instance().samples(), 0u);
    for (int i = 0; i < 3; ++i) ch->queue_packet(tagged("p"));
    ch->update(4);
    // Three samples stay below the twelve needed for a report, so they remain counted.
    EXPECT_EQ(cell_rxq_sampler::instance().samples(), 3u);
}
