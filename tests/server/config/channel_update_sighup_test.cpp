/*
 * Tests the SIGHUP configuration-reload handler by calling channel_update_handle_sighup_at with
 * chosen time points and checking the captured log records and the global configuration
 * afterwards. The fixture keeps the debounce state (last acted-on time, whether there was one, and
 * the merged-signal count) and passes it to every call, so consecutive calls in one test share a
 * single window. The fixture also pins the process to a known cell, and its destructor restores
 * every general parameter the handler may change, the dual FIFO runtime word and the channel
 * registry. Cases cover debounce timing, rejected reloads, observe-interval resync in cells and
 * the router hand-off sampling gate.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config_test_support.h"
#include "network/service_handler.h"
#include "server/channel/channel.h"
#include "server/channel/channel_mgr.h"
#include "server/config/channel_update_sighup.h"
#include "server/config/dual_fifo_config.h"
#include "server/config/server_config.h"
#include "support/str_limit_scope.h"

using namespace vorn;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using clock_point = std::chrono::steady_clock::time_point;

namespace {

// The process's configuration as one cell (or another type) with the six values known; every
// value the handler may change is put back afterwards.
class SighupHandling : public ::testing::Test {
protected:
    // Binds g_ to the singleton's general parameters, so every write here changes process-wide
    // state that the destructor must undo.
    SighupHandling() : g_(server_config::instance().general_param_) {
        // The index order of saved_ is the one the destructor uses; the two must be kept in step.
        // The bool flag is stored widened into a uint32_t.
        saved_ = {g_.channel_update_quota_.load(), g_.channel_update_time_budget_ms_.load(),
                  g_.channel_update_observe_interval_ticks_.load(), g_.packet_str_hard_limit_.load(),
                  g_.client_auto_ban_enabled_.load(), g_.client_auto_ban_threshold_.load()};
        saved_type_ = g_.component_type_;
        saved_id_ = g_.component_id_;
        g_.component_type_ = CELLAPP_TYPE;
        g_.component_id_ = 4;
        // Starts at 0, so cases that take observe_before as 0 match the fixture default.
        g_.channel_update_observe_interval_ticks_ = 0;
    }
    ~SighupHandling() override {
        g_.channel_update_quota_ = saved_[0];
        g_.channel_update_time_budget_ms_ = saved_[1];
        g_.channel_update_observe_interval_ticks_ = saved_[2];
        g_.packet_str_hard_limit_ = saved_[3];
        g_.client_auto_ban_enabled_ = saved_[4];
        g_.client_auto_ban_threshold_ = saved_[5];
        g_.component_type_ = saved_type_;
        g_.component_id_ = saved_id_;
        // saved_word_ is initialised before this body runs, so it holds the word as it was when
        // the test started.
        dual_fifo_runtime_slot().store(saved_word_);
        // Only channels added through register_channels are removed; without this, the singleton
        // channel_mgr would carry them into later tests.
        for (const auto& key : registered_) channel_mgr::instance().remove_channel(key);
    }

    std::string write_general(const std::string& body) {
        // Each call truncates and rewrites the same reload.xml and returns its path, ready to
        // assign to file_.
        return dir_.write("reload.xml", "<serverapp><general>" + body + "</general></serverapp>");
    }

    // One SIGHUP at start + offset.
    void sighup_at(nanoseconds offset) {
        // The handler updates last_reload_, has_last_reload_ and merged_ through these arguments,
        // which is how the next call sees the open window.
        channel_update_handle_sighup_at(start_ + offset, file_, last_reload_, has_last_reload_, merged_);
    }

    void register_channels(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            // Channel i gets id i and port 9000 + i; the narrowing cast would wrap for very large
            // n.
            auto ch = std::make_shared<channel>(static_cast<std::uint32_t>(i), ROUTERAPP_TYPE, "r",
                                                "127.0.0.1", static_cast<std::uint16_t>(9000 + i), true);
            registered_.push_back(ch->get_channel_key());
            channel_mgr::instance().register_channel(ch);
        }
    }

    general_param& g_;
    std::vector<std::uint32_t> saved_;
    COMPONENT_TYPE saved_type_;
    std::uint32_t saved_id_;
    const std::uint64_t saved_word_ = dual_fifo_runtime_slot().load();
    vorn_test::str_limit_scope limit_{byte_buffer::str_hard_limit()};
    std::vector<std::string> registered_;

    config_test::temp_dir dir_;
    std::string file_;
    // Fixed once, so every signal time is an exact offset that does not depend on how long the
    // test takes to run.
    const clock_point start_ = std::chrono::steady_clock::now();
    clock_point last_reload_ {};
    bool has_last_reload_ = false;
    std::uint32_t merged_ = 0;
    vorn_test::log_capture logs_;
};

}  // namespace

// Signals less than 1000 ms after the last one acted on are counted; the next one acted on
// reports the count and starts it again from 0. The window runs from the last acted-on signal.
TEST_F(SighupHandling, DebounceCountsAndReportsMergedSignals) {
    // A valid quota makes every acted-on step a successful reload that logs result=OK.
    file_ = write_general("<channel_update_quota>8</channel_update_quota>");
    struct step {
        nanoseconds at;
        bool acted;
        std::uint32_t merged_after;
        const char* storm;  // storm line expected with the reload, "" for none
    };
    // Trace: 0 ms acts and opens the window. 200 ms and 999999999 ns fall inside it, so merged
    // becomes 1, then 2. 1000 ms acts, reports count=2 and resets the count. 1500 and 1999 ms are
    // merged against the new start, and 2000 ms acts. An offset of exactly 1000 ms therefore
    // already falls outside the window.
    const step steps[] = {
        {milliseconds(0), true, 0, ""},
        {milliseconds(200), false, 1, ""},
        {nanoseconds(999999999), false, 2, ""},
        {milliseconds(1000), true, 0, "count=2 "},
        {milliseconds(1500), false, 1, ""},
        {milliseconds(1999), false, 2, ""},
        {milliseconds(2000), true, 0, "count=2 "},  // exactly 1000 ms after the last one acted on
    };
    int i = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(i++);
        logs_.clear();
        sighup_at(s.at);
        // Every acted-on step leaves the count at 0, whatever it was before.
        EXPECT_EQ(merged_, s.acted ? 0u : s.merged_after);
        EXPECT_TRUE(has_last_reload_);
        if (!s.acted) {
            // A merged signal logs nothing at all.
            EXPECT_TRUE(logs_.records().empty());
            continue;
        }
        EXPECT_EQ(last_reload_, start_ + s.at);
        EXPECT_EQ(logs_.count("result=OK"), 1u);
        if (*s.storm) {
            ASSERT_EQ(logs_.count("reason=STORM_BLOCKED"), 1u);
            // The trailing space in "count=2 " keeps a longer number such as count=20 from
            // matching.
            EXPECT_NE(logs_.matching("reason=STORM_BLOCKED")[0].text.find(s.storm), std::string::npos);
        } else {
            EXPECT_EQ(logs_.count("reason=STORM_BLOCKED"), 0u);
        }
    }
}

// A rejected reload still opens the window and consumes the count.
TEST_F(SighupHandling, RejectedReloadOpensTheWindow) {
    // A missing file makes the reload fail with FILE_ERROR, yet the call still records 0 ms as the
    // start of the window.
    file_ = dir_.path() + "/absent.xml";
    sighup_at(milliseconds(0));
    EXPECT_EQ(logs_.count("reason=FILE_ERROR"), 1u);
    // At 500 ms the signal is only counted, so the single CONFIG_RELOAD line from the rejected
    // reload stays the only one.
    sighup_at(milliseconds(500));
    EXPECT_EQ(merged_, 1u);
    EXPECT_EQ(logs_.count("[CONFIG_RELOAD]"), 1u);

    file_ = write_general("<channel_update_quota>9</channel_update_quota>");
    // At 1200 ms the window has passed: the merged count of 1 is reported and the new quota is
    // applied.
    sighup_at(milliseconds(1200));
    EXPECT_EQ(merged_, 0u);
    EXPECT_EQ(logs_.count("reason=STORM_BLOCKED count=1 "), 1u);
    EXPECT_EQ(g_.channel_update_quota_.load(), 9u);
}

// After an accepted reload that changes the observe interval, a cell resynchronises its
// channels and says so; a router or master, an unchanged interval or a rejection does not.
TEST_F(SighupHandling, ObserveResyncInACellOnly) {
    // Two channels, so the expected line reads channels=2.
    register_channels(2);
    struct resync_case {
        COMPONENT_TYPE type;
        std::string body;  // empty: the file is missing
        std::uint32_t observe_before;
        bool resync_line;
    };
    // Row three has no observe element, so the reload sets the interval from 7 back to 0; that is
    // a change and triggers the resync. Row two keeps 7, so nothing changes. The last row is a
    // rejected reload.
    const resync_case cases[] = {
        {CELLAPP_TYPE, "<channel_update_observe_interval_ticks>7</channel_update_observe_interval_ticks>", 0, true},
        {CELLAPP_TYPE, "<channel_update_observe_interval_ticks>7</channel_update_observe_interval_ticks>", 7, false},
        {CELLAPP_TYPE, "<channel_update_quota>5</channel_update_quota>", 7, true},  // back to 0
        {ROUTERAPP_TYPE, "<channel_update_observe_interval_ticks>7</channel_update_observe_interval_ticks>", 0, false},
        {MASTERAPP_TYPE, "<channel_update_observe_interval_ticks>7</channel_update_observe_interval_ticks>", 0, false},
        {CELLAPP_TYPE, "", 0, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i++);
        g_.component_type_ = c.type;
        g_.channel_update_observe_interval_ticks_ = c.observe_before;
        file_ = c.body.empty() ? dir_.path() + "/absent.xml" : write_general(c.body);
        logs_.clear();
        // Clearing the flag makes each case act at offset 0 instead of being merged into the
        // previous case's window.
        has_last_reload_ = false;
        sighup_at(milliseconds(0));
        const auto lines = logs_.matching("[CONFIG_RELOAD] [P09 resync]");
        if (!c.resync_line) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, normal);
        const std::uint32_t after = g_.channel_update_observe_interval_ticks_.load();
        // The whole text is compared, including the before→after interval and the non-ASCII tail,
        // which must match byte for byte.
        EXPECT_EQ(lines[0].text, "[CONFIG_RELOAD] [P09 resync] channels=" + std::to_string(registered_.size()) +
                                     " observe=" + std::to_string(c.observe_before) + "→" + std::to_string(after) +
                                     " ⇒ 已复位入队/出队配对（翻转前的 ts 残留全部作废；配对自本点起重建，"
                                     "[P09_CELL_RXQ] 不再出现错配样本）");
        // It follows the result line.
        const auto records = logs_.records();
        // The resync line must be the last record, with the result=OK line directly before it.
        ASSERT_GE(records.size(), 2u);
        EXPECT_EQ(records.back().text, lines[0].text);
        EXPECT_NE(records[records.size() - 2].text.find("result=OK"), std::string::npos);
    }
}

// Hand-off sampling follows every accepted reload: on only in a router whose observe interval is
// not 0; a rejected reload leaves it as it was.
TEST_F(SighupHandling, HandoffSamplingFollowsAcceptedReloads) {
    struct sampling_case {
        COMPONENT_TYPE type;
        std::string body;  // empty: the file is missing
        bool sampling;
    };
    const std::string observe_on = "<channel_update_observe_interval_ticks>5</channel_update_observe_interval_ticks>";
    const std::string observe_off = "<channel_update_observe_interval_ticks>0</channel_update_observe_interval_ticks>";
    // Rows run in order and build on the previous one: each missing-file row must leave the gate
    // as the row before it set it (on after row one, off after row three).
    const sampling_case cases[] = {
        {ROUTERAPP_TYPE, observe_on, true},
        {ROUTERAPP_TYPE, "", true},  // rejected: unchanged
        {ROUTERAPP_TYPE, observe_off, false},
        {ROUTERAPP_TYPE, "", false},
        {CELLAPP_TYPE, observe_on, false},
        {MASTERAPP_TYPE, observe_on, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i++);
        g_.component_type_ = c.type;
        file_ = c.body.empty() ? dir_.path() + "/absent.xml" : write_general(c.body);
        // Resetting the window lets every case reload at offset 0.
        has_last_reload_ = false;
        sighup_at(milliseconds(0));
        EXPECT_EQ(network::p1_gate_on(), c.sampling);
    }
    // Turns the process-wide gate off so that later tests start without sampling.
    network::set_handoff_sampling(false);
}

// At start the router's settings decide it the same way.
TEST_F(SighupHandling, HandoffSamplingAtStart) {
    struct start_case {
        COMPONENT_TYPE type;
        std::uint32_t observe;
        bool sampling;
    };
    const start_case cases[] = {
        {ROUTERAPP_TYPE, 3, true}, {ROUTERAPP_TYPE, 0, false}, {CELLAPP_TYPE, 3, false}, {MASTERAPP_TYPE, 3, false}};
    for (const auto& c : cases) {
        g_.component_type_ = c.type;
        g_.channel_update_observe_interval_ticks_ = c.observe;
        // Sets the gate straight from the current type and interval, with no file or signal
        // involved.
        sync_handoff_sampling();
        EXPECT_EQ(network::p1_gate_on(), c.sampling) << c.type << " " << c.observe;
    }
    // Same process-wide reset as in the reload test.
    network::set_handoff_sampling(false);
}
