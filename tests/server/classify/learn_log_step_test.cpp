/*
 * Tests the learner's periodic log step, where a due call of learn_log_step writes one summary
 * line and one change row per tier change under a shared sequence number, and publishes the step's
 * re-evaluation. The fixture puts learn settings at epoch 1, clears the published tier table and
 * the pins before each test, and restores the default dual-FIFO config afterwards. report() keeps
 * the captured lines containing "P03" and clears the capture, so each call sees only the lines
 * written since the previous call. changed() reads the cmd: field of each change row, and
 * summary_field() reads one named field of the summary line. The tests cover exact field values,
 * escaping of command bytes, the learn gate, the log interval and the wall-clock report gate,
 * truncation of change rows with queued graduations, and the hard cap on published tables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "learn_test_support.h"
#include "server/classify/channel_classify_state.h"
#include "server/classify/learn_registry.h"
#include "server/config/dual_fifo_config.h"
#include "support/learn_settings_scope.h"
#include "support/log_capture.h"

using namespace learn_test;
using vorn_test::learn_settings_scope;
using vorn_test::learn_values;
using strings = std::vector<std::string>;

namespace {

// Fixed wall-clock second passed to learn_log_step; the report-gate test steps forward from it.
constexpr std::int64_t kNow = 1700000000;

class LearnLogStep : public ::testing::Test {
protected:
    void SetUp() override {
        // Default learn values at epoch 1, so the rows of the first test carry epoch:1 and the
        // default thresholds.
        settings.set(learn_values{}, 1);
        // Starts every test with no published table, so classified_light and the publish count
        // reflect only this test's publications.
        ccd::tier_table_slot().store(nullptr);
        // Clears the pins; the first test sets two of them and expects pin:2 in the summary.
        ccd::learn_set_pins({});
    }
    // The first test enables dual FIFO, and this store keeps that setting from reaching later
    // tests' summaries.
    void TearDown() override { vorn::dual_fifo_store(vorn::dual_fifo_runtime_config()); }

    // Leveled texts of the learner's report lines written since the last call.
    strings report() {
        strings out;
        // Leveled lines have the form "level|text", for example "normal|[P03_LEARN] seq:1 ...",
        // which is the form the expected strings use.
        for (const std::string& line : vorn_test::log_capture::leveled(logs.records())) {
            if (line.find("P03") != std::string::npos) out.push_back(line);
        }
        // Clearing here lets the next call return only the output of the next step.
        logs.clear();
        return out;
    }

    // The cmd: field of every change row.
    static strings changed(const strings& lines) {
        strings out;
        for (const std::string& line : lines) {
            if (line.find("[P03_LEARN]_CHG") == std::string::npos) continue;
            // Adding 5 skips the five characters of " cmd:". The value ends at the next space, so
            // a command containing a space must be escaped in the row for this parsing to return
            // the whole name.
            const std::size_t at = line.find(" cmd:") + 5;
            out.push_back(line.substr(at, line.find(' ', at) - at));
        }
        return out;
    }

    // The value of `field` in the summary line among `lines`.
    static std::string summary_field(const strings& lines, const std::string& field) {
        for (const std::string& line : lines) {
            // Change rows read "[P03_LEARN]_CHG seq:", so only the summary line matches this
            // pattern.
            if (line.find("[P03_LEARN] seq:") == std::string::npos) continue;
            // The leading space anchors the name. Without it, asking for "publish_count" would
            // match inside "tier_publish_count".
            const std::size_t at = line.find(" " + field + ":");
            // "?" (field absent) and "no summary" (no summary line) are distinct results, so a
            // failed expectation shows which of the two happened.
            if (at == std::string::npos) return "?";
            // Skips the space, the field name and the colon: for "light" the value starts 7
            // characters after the match.
            const std::size_t begin = at + field.size() + 2;
            return line.substr(begin, line.find(' ', begin) - begin);
        }
        return "no summary";
    }

    // Sets learn values, epoch and gate for the test.
    learn_settings_scope settings;
    // Captures log records so report() can read them.
    vorn_test::log_capture logs;
    // A fresh registry for each test, so sequence numbers start at 1.
    ccd::learn_registry reg;
};

// The mem_bytes the summary charges for one command: key length plus the record size plus the
// per-record overhead. For "Role.move" this is 9 plus the two constants. It returns text because
// it is spliced into expected strings.
std::string record_bytes(std::size_t key_len) {
    return std::to_string(key_len + sizeof(ccd::cmd_record) + ccd::LEARN_PER_RECORD_OVERHEAD);
}

}  // namespace

TEST_F(LearnLogStep, SummaryAndChangeRowsCarryTheExactFields) {
    // Two pins, reported as pin:2.
    ccd::learn_set_pins({"p1", "p2"});
    vorn::dual_fifo_runtime_config dual;
    // Dual FIFO on, reported as dual_enabled:1.
    dual.enabled_ = 1;
    vorn::dual_fifo_store(dual);
    // 200 samples of 100 us fill the default window of 200, below theta_us 5000, so Role.move
    // graduates on observation.
    feed(reg, "Role.move", 200, 100);
    // 20 samples do not fill a window, so Role.fight stays heavy. The summary then shows cmds:2,
    // light:1 and samples:220.
    feed(reg, "Role.fight", 20, 9000);
    // Drops lines written while feeding, so the comparison sees only the step's output.
    report();

    // The one graduation gives tier_changes:1 and a rule:1 row. The step also publishes the first
    // table, giving tier_publish_count:1 with nothing retired yet.
    reg.learn_log_step(kNow);
    EXPECT_EQ(report(),
              (strings{"normal|[P03_LEARN] seq:1 tick:1 theta_us:5000 epsilon_bp:100 window_n:200 hyst_x:2 epoch:1 "
                       "cmds:2 light:1 samples:220 evict:0 long_key:0 mem_bytes:" +
                           std::to_string(std::stoul(record_bytes(9)) + std::stoul(record_bytes(10))) +
                           " pin:2 dual_enabled:1 tier_changes:1 tier_retired_tables:0 tier_retired_bytes:0 "
                           "pending_dropped:0 tier_publish_capped:0 tier_publish_count:1",
                       "normal|[P03_LEARN]_CHG seq:1 cmd:Role.move cmd_len:9 rule:1 tier:light win_end:200 "
                       "win_begin:0 n:200 mean_us:100 max_us:100 slow:0 slow_bp:0 theta_us:5000 epsilon_bp:100 "
                       "window_n:200 hyst_x:2 epoch:1"}));
    // The step's re-evaluation published the graduation at once.
    EXPECT_TRUE(classified_light("Role.move"));

    // A demotion row, with hysteresis x4 in a new epoch: the first sample of the epoch starts
    // a fresh window.
    learn_values v;
    // Hysteresis x4 raises the demotion limits to mean 20000 us and 400 bp.
    v.hyst_x = 4;
    // Epoch 2 appears as epoch:2 in the row, and the window restarts at index 0, so win_end is 200
    // again.
    settings.set(v, 2);
    // Together with the next feed this makes a full window: mean (150*100 + 50*30000)/200 = 7575
    // us, under the x4 mean limit.
    feed(reg, "Role.move", 150, 100);
    // 50 slow samples out of 200 make 2500 bp, over the x4 limit of 400 bp, so the row is rule:2
    // tier:heavy.
    feed(reg, "Role.move", 50, 30000);
    reg.learn_log_step(kNow);
    const strings lines = report();
    // Role.fight has only a partial window in the new epoch, so Role.move is the only change.
    EXPECT_EQ(changed(lines), strings{"Role.move"});
    EXPECT_EQ(lines.back(),
              "normal|[P03_LEARN]_CHG seq:2 cmd:Role.move cmd_len:9 rule:2 tier:heavy win_end:200 win_begin:0 "
              "n:200 mean_us:7575 max_us:30000 slow:50 slow_bp:2500 theta_us:5000 epsilon_bp:100 window_n:200 "
              "hyst_x:4 epoch:2");
    // Publishing the demotion replaces the first table, which counts as one retired table of 8192
    // bytes.
    EXPECT_EQ(summary_field(lines, "tier_retired_tables"), "1");
    EXPECT_EQ(summary_field(lines, "tier_retired_bytes"), "8192");
    // A second publication, for the demotion.
    EXPECT_EQ(summary_field(lines, "tier_publish_count"), "2");
}

TEST_F(LearnLogStep, CommandBytesAreEscapedInChangeRows) {
    // Ten explicit bytes (the length argument keeps the \x01 byte and the two bytes above 0x7F)
    // mixing '=', '%', a space, a control byte and high bytes.
    const std::string odd = std::string("a=b%c d\x01\xC3\xA9", 10);
    feed(reg, odd, 200, 100);
    feed(reg, "!~", 200, 100);
    reg.learn_log_step(kNow);
    const strings lines = report();
    // '=', '%', space and non-printable or high bytes become %XX with uppercase hex, while "!~"
    // passes through as is. Rows come in the order the commands were fed.
    EXPECT_EQ(changed(lines), (strings{"a%3Db%25c%20d%01%C3%A9", "!~"}));
    // lines[1] is the first change row, since the summary comes first. cmd_len is the raw length
    // 10, not the length of the escaped text.
    EXPECT_NE(lines[1].find(" cmd_len:10 "), std::string::npos);
}

TEST_F(LearnLogStep, LinesFollowTheGateTheIntervalAndTheReportGate) {
    // Learn gate off: no step at all (no sequence number taken, nothing published).
    settings.gate(false);
    // "a" graduates here; its row shows up at the first due step below.
    feed(reg, "a", 200, 100);
    reg.learn_log_step(kNow);
    EXPECT_TRUE(report().empty());
    // No publication happened, so the step did not run.
    EXPECT_EQ(reg.counters().publish_count_, 0u);

    // Every third tick.
    learn_values v;
    // Steps are due only on ticks divisible by 3, and seq carries the tick number.
    v.log_interval_ticks = 3;
    settings.set(v, 1);
    strings seqs;
    for (int i = 0; i < 7; ++i) {
        reg.learn_log_step(kNow);
        // Keeps each line up to its second space, that is the level, the tag and seq.
        for (const std::string& line : report()) seqs.push_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
    }
    // Of 7 calls only ticks 3 and 6 write lines. The change row for "a" rides on the first due
    // step.
    EXPECT_EQ(seqs, (strings{"normal|[P03_LEARN] seq:3", "normal|[P03_LEARN]_CHG seq:3", "normal|[P03_LEARN] seq:6"}));

    // The report gate passes 60 steps per 60 s of wall clock; held-back steps re-evaluate nothing.
    v.log_interval_ticks = 1;
    settings.set(v, 1);
    // 60 steps within the same second all pass the report gate.
    for (int i = 0; i < 60; ++i) reg.learn_log_step(kNow + 100);
    EXPECT_EQ(report().size(), 60u);
    // 200 samples at 90000 us give "a" a full slow window to be demoted on.
    feed(reg, "a", 200, 90000);
    // Only 59 s after the first of the 60 steps, so this step is held back, and the next line
    // checks that "a" was not re-evaluated.
    reg.learn_log_step(kNow + 159);
    EXPECT_TRUE(report().empty());
    EXPECT_TRUE(held_light(reg, "a"));
    // 60 s after the first of the 60 steps, the gate passes again and the demotion is decided and
    // reported.
    reg.learn_log_step(kNow + 160);
    const strings lines = report();
    EXPECT_EQ(changed(lines), strings{"a"});
    EXPECT_FALSE(held_light(reg, "a"));

    // Interval 0: never.
    v.log_interval_ticks = 0;
    settings.set(v, 1);
    // With interval 0 no tick is due, whatever the clock.
    for (int i = 0; i < 5; ++i) reg.learn_log_step(kNow + 200);
    EXPECT_TRUE(report().empty());
}

TEST_F(LearnLogStep, TwelveChangesAreTruncatedAndQueuedGraduationsWaitForFreeRows) {
    learn_values v;
    // With window 32 each command graduates on its 32nd sample, which is also the minimum sample
    // count for a decision.
    v.window = 32;
    settings.set(v, 1);
    strings names;
    // Names c00 to c09, then c10 and c11, so all names have three characters.
    for (int i = 0; i < 12; ++i) names.push_back((i < 10 ? "c0" : "c") + std::to_string(i));
    for (const std::string& n : names) feed(reg, n, 32, 100);  // 12 graduations queued in a ring of 8

    reg.learn_log_step(kNow);
    strings lines = report();
    // The ring keeps the last 8 graduations, c04 to c11, and the first 4 are counted as
    // pending_dropped.
    EXPECT_EQ(changed(lines), strings(names.begin() + 4, names.end()));
    EXPECT_EQ(summary_field(lines, "tier_changes"), "8");
    EXPECT_EQ(summary_field(lines, "pending_dropped"), "4");

    // 32 samples at 50000 us give each of the 12 light commands a slow full window.
    for (const std::string& n : names) feed(reg, n, 32, 50000);  // 12 demotions at the next step
    // n1 and n2 graduate on observation; their pending changes arrive in the same step as the 12
    // demotions.
    feed(reg, "n1", 32, 100);
    feed(reg, "n2", 32, 100);
    reg.learn_log_step(kNow);
    lines = report();
    // Detail rows stop at 8 (c00 to c07), while tier_changes counts all 12, and a truncation
    // notice ends the output.
    EXPECT_EQ(changed(lines), strings(names.begin(), names.begin() + 8));
    EXPECT_EQ(summary_field(lines, "tier_changes"), "12");
    // After the 12 demotions only n1 and n2 are held light.
    EXPECT_EQ(summary_field(lines, "light"), "2");
    EXPECT_EQ(lines.back(), "normal|[P03_LEARN] ... 本轮档位变更明细已截断（上限 8 条/次；汇总行的 tier_changes 是真实条数）");
    // With the rows used up, the two graduations stay queued for the next step.
    EXPECT_EQ(reg.pending_count(), 2u);

    reg.learn_log_step(kNow);
    lines = report();
    // The next step reports the queued graduations, and no truncation notice follows.
    EXPECT_EQ(changed(lines), (strings{"n1", "n2"}));
    EXPECT_EQ(summary_field(lines, "tier_changes"), "2");
    EXPECT_EQ(lines.back().find("截断"), std::string::npos);
}

TEST_F(LearnLogStep, PublicationStopsAtTheHardCapWithOneWarning) {
    learn_values v;
    // Window 2 still needs 32 samples before a command graduates.
    v.window = 2;
    settings.set(v, 1);
    // Counter that gives each graduated command a fresh name.
    std::size_t next = 0;
    // One graduation, then due steps until it is published.
    auto graduate_and_publish = [&] {
        // 32 fast samples graduate a new command, which queues one change for publication.
        feed(reg, "t" + std::to_string(next++), 32, 100);
        const std::uint64_t before = reg.counters().publish_count_;
        // Runs throttled publication steps until the count rises, for at most one throttle period.
        for (std::uint32_t i = 0; i < ccd::LEARN_PUBLISH_THROTTLE_TICKS && reg.counters().publish_count_ == before; ++i)
            reg.learn_publish_tick_if_due();
        // Each helper call must publish exactly once, so each call adds one retired table after
        // the first.
        ASSERT_EQ(reg.counters().publish_count_, before + 1);
    };
    // Matched as a prefix, since rfind(x, 0) == 0 tests whether a line starts with x.
    const std::string retire_warning_start = "warning|V2.5-P03 档位快照表退役张数达到 512";

    while (reg.tier_retired().tables_.size() < ccd::TIER_RETIRE_WARN_COUNT - 1) graduate_and_publish();
    // One table short of the warn count, the step must not warn.
    reg.learn_log_step(kNow);
    for (const std::string& line : report()) EXPECT_NE(line.rfind(retire_warning_start, 0), 0u) << line;
    // This publication brings the retired count to the warn count, and the next step warns once.
    graduate_and_publish();
    reg.learn_log_step(kNow);
    strings lines = report();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.rfind(retire_warning_start, 0) == 0; }),
              1);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "warning|V2.5-P03 档位快照表退役张数达到 512（当前 512，累计 4194304 字节）。"
                        "语义 = **档位在抖动**（反复毕业/开除）。旧表永不释放是为消除读侧 use-after-free"
                        "（同 P02 §三-C11）⇒ 请检查 θ/ε/滞回是否过紧。本告警**只报一次**。"),
              lines.end());

    while (reg.tier_retired().tables_.size() < ccd::LEARN_TIER_TABLE_HARD_CAP - 1) graduate_and_publish();
    // 1023 retired tables at 8192 bytes each.
    EXPECT_EQ(reg.tier_retired().bytes_, 1023u * 8192u);
    // Records what is live just before the cap, to check that nothing moves afterwards.
    const ccd::tier_table* last_table = ccd::tier_table_slot().load();
    const std::uint64_t published = reg.counters().publish_count_;
    const std::string last_published = "t" + std::to_string(next - 1);
    // Drops earlier lines, so the next report holds only the cap warning.
    report();

    // The next change is decided but never published.
    feed(reg, "frozen", 32, 100);
    // Several throttle periods' worth of due steps, none of which may publish.
    for (int i = 0; i < 32; ++i) reg.learn_publish_tick_if_due();
    EXPECT_EQ(ccd::tier_table_slot().load(), last_table);
    EXPECT_EQ(reg.counters().publish_count_, published);
    EXPECT_TRUE(reg.counters().publish_capped_);
    // The registry still holds "frozen" as light, while classify keeps routing by the frozen
    // table.
    EXPECT_TRUE(held_light(reg, "frozen"));
    EXPECT_FALSE(classified_light("frozen"));
    EXPECT_TRUE(classified_light(last_published));
    // Exactly one line, the warning written by the capped publication step.
    EXPECT_EQ(report(),
              strings{"warning|V2.5-P03 档位快照表达硬上限 1024（已退役 1023 张、8380416 字节）⇒ **已停止发布**。"
                      "**档位已冻结：后续档位变更（毕业/开除）不再生效**，分类按冻结那一刻的档位路由（不崩溃）。"
                      "级别为 WARNING 而非 ERROR：这是**容量安全阀带来的功能降级**，不是故障。"
                      "★ 后续请以 **C4 行的 `tier_publish_capped:` 字段**持续观测。"
                      "若需恢复：检查 θ/ε/滞回是否过紧导致档位反复抖动。本告警**只报一次**。"});

    // The change still gets its row; the summary shows the cap; no warning again.
    reg.learn_log_step(kNow);
    lines = report();
    const strings rows = changed(lines);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back(), "frozen");
    EXPECT_EQ(summary_field(lines, "tier_publish_capped"), "1");
    EXPECT_EQ(summary_field(lines, "tier_retired_tables"), "1023");
    EXPECT_EQ(summary_field(lines, "tier_publish_count"), std::to_string(published));
    // The cap warning is not repeated by later steps.
    for (const std::string& line : lines) EXPECT_EQ(line.rfind("warning|", 0), std::string::npos) << line;
}
