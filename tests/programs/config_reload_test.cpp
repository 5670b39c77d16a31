// SIGHUP reload of a running program: its configuration file is edited, SIGHUP sent, and the
// lines the reload writes are read back from standard error and the log file.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <thread>

#include "programs/program_fixture.h"
#include "support/process_runner.h"

namespace vorn::test {
namespace {

// Shared limit for the start-up wait, the wait for a reload's result line and the wait for the
// process to end after SIGTERM.
constexpr milliseconds kTimeout {5000};

// The message of a console line "<time stamp>: <message>".
std::string console_message(const std::string& line) {
    // Only the first ": " is cut, so a message that itself contains ": " stays whole, e.g. "T:
    // [CONFIG_RELOAD] a: b" gives "[CONFIG_RELOAD] a: b"; a line without ": " comes back
    // unchanged.
    const size_t colon = line.find(": ");
    return colon == std::string::npos ? line : line.substr(colon + 2);
}

bool is_reload_line(const std::string& message) {
    // rfind(prefix, 0) == 0 is a starts-with test. The start-up guardrail note also begins with
    // "V2.", so callers exclude start-up output by reading only past a mark.
    for (const char* prefix : {"[CONFIG_RELOAD]", "V2.", "serverapp.general.", "[Packet] packet_str_hard_limit"}) {
        if (message.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// The byte count of retired tables depends on the platform's allocations, and a cell's channel
// count on whether its link to the (absent) master is being dialled at that moment: both shown
// as '*'.
std::string mask_varying_counts(const std::string& line) {
    // Replaces every run of digits after the key, e.g. "retired_bytes=4096" becomes
    // "retired_bytes=*", so expected lines can be compared as exact strings.
    const std::string masked = std::regex_replace(line, std::regex("retired_bytes=[0-9]+"), "retired_bytes=*");
    return std::regex_replace(masked, std::regex("\\[P09 resync\\] channels=[0-9]+"), "[P09 resync] channels=*");
}

// One program in console mode whose configuration file the test rewrites.
class reloading_program {
public:
    // redis_ is declared before runner_, so it is built first and destroyed only after the runner.
    reloading_program(const std::string& program, const std::string& start_general,
                      const std::string& inner_read_buffer = "409004")
        : program_(program), inner_read_buffer_(inner_read_buffer), runner_(program_path(program)) {
        // The file must exist before start(), because the program reads it at launch.
        write(start_general);
        runner_.start({"--console", "--with-config", "conf.xml"});
    }

    // True once the start-up checks have written their guardrail note, the last start-up line
    // the reload lines could be mistaken for.
    bool started() { return runner_.wait_stderr("V2.4-P04 整拍护栏判据: ", kTimeout); }

    // conf.xml with `general` added to the program's general section.
    void write(const std::string& general) {
        // Every rewrite rebuilds the whole file from this spec, so general keys from the start
        // configuration that `general` does not repeat drop back to their defaults.
        config_spec spec {component_name_of(program_), "game", 1, 1, runner_.file("logs")};
        spec.general_xml = general;
        std::string xml = config_xml(spec, redis_);
        const std::string inner = "<inner_read_buffer_size>409004<";
        // config_xml's output must contain the exact text in `inner`; otherwise find returns npos
        // and replace throws std::out_of_range.
        xml.replace(xml.find(inner), inner.size(), "<inner_read_buffer_size>" + inner_read_buffer_ + "<");
        write_raw(xml);
    }
    void write_raw(const std::string& text) { write_text_file(runner_.file("conf.xml"), text); }

    // SIGHUP; waits for the result line of the reload it triggers and gives the reload's lines.
    std::vector<std::string> reload() {
        // The offset and the count are taken before the signal, so only output of this reload is
        // returned and an earlier result line cannot satisfy the wait.
        const size_t mark = runner_.err().size();
        const size_t results = count_of(runner_.err(), " pkt_limit=");
        runner_.send_signal(SIGHUP);
        // Each reload writes exactly one line with " pkt_limit=", so the count growing by one
        // marks the reload's end; a failed wait only records a failure and the lines read so far
        // are still returned.
        EXPECT_TRUE(runner_.wait_for([&] { return count_of(runner_.err(), " pkt_limit=") > results; }, kTimeout))
            << runner_.err();
        // A cell's observation resync line follows the result line at once: collect a little more.
        runner_.wait_for([] { return false; }, milliseconds(100));
        // Lines from the mark on, filtered to reload lines with their varying counts masked.
        return lines_since(mark);
    }

    // Takes a byte offset into standard error, as taken by reload() or by a test before a raw
    // signal.
    std::vector<std::string> lines_since(size_t mark) const {
        std::vector<std::string> out;
        for (const auto& line : lines_of(runner_.err().substr(mark))) {
            const std::string message = mask_varying_counts(console_message(line));
            if (is_reload_line(message)) out.push_back(message);
        }
        return out;
    }

    void send(int sig) { runner_.send_signal(sig); }
    const std::string& err() const { return runner_.err(); }

    // SIGTERM; true when the program stopped with status 0.
    bool stop() {
        // The wait is bounded by kTimeout; a process still running then does not count as a clean
        // stop.
        runner_.send_signal(SIGTERM);
        const exit_info info = runner_.wait(kTimeout);
        return info.exited && info.code == 0;
    }

    // Severity of the last `n` reload lines in the log file ("warning" / "normal"), in order.
    std::vector<std::string> levels_in_log_file(size_t n) const {
        // Reads every ".log" file under the log directory, in the order files_with_suffix gives
        // them.
        std::vector<std::string> out;
        for (const auto& file : files_with_suffix(runner_.file("logs"), ".log")) {
            for (const auto& line : lines_of(read_text_file(file))) {
                // "<id> [time] [severity] [thread] [uptime] [scope] message"
                size_t pos = 0;
                // Skips five "] " separators to reach the message, e.g. "3 [t] [warning] [x] [u]
                // [s] msg" leaves pos at "msg"; fewer separators leave npos and the line is
                // skipped.
                for (int i = 0; i < 5 && pos != std::string::npos; ++i) {
                    pos = line.find("] ", pos);
                    if (pos != std::string::npos) pos += 2;
                }
                if (pos == std::string::npos || !is_reload_line(line.substr(pos))) continue;
                // The first "] [" follows the time stamp, so +3 lands on the severity, "warning"
                // in the example above.
                const size_t sev = line.find("] [") + 3;
                out.push_back(line.substr(sev, line.find(']', sev) - sev));
            }
        }
        // Keeps only the last n entries, the lines of the most recent reload; with fewer than n
        // entries all are kept and expect_lines' size check fails.
        if (out.size() > n) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(n));
        return out;
    }

private:
    std::string program_;
    std::string inner_read_buffer_;  // kept on every rewrite: a reload does not read it
    vorn_test::redis_server redis_;
    process_runner runner_;
};

// One expected reload line with its log-file severity.
struct expected_line {
    const char* level;
    std::string text;  // a trailing "..." matches any rest
};

void expect_lines(const std::vector<std::string>& got, const std::vector<std::string>& levels,
                  const std::vector<expected_line>& expected) {
    // Both sizes are asserted before the loop so every index below is valid; ASSERT returns from
    // this function on failure.
    ASSERT_EQ(got.size(), expected.size()) << ::testing::PrintToString(got);
    ASSERT_EQ(levels.size(), expected.size()) << ::testing::PrintToString(levels);
    for (size_t i = 0; i < expected.size(); ++i) {
        std::string want = expected[i].text;
        // A text shorter than three characters can never be a prefix pattern.
        const bool prefix = want.size() >= 3 && want.compare(want.size() - 3, 3, "...") == 0;
        if (prefix) {
            want.resize(want.size() - 3);
            // With the "..." removed only the leading characters are compared, e.g. "abc..."
            // accepts any line starting with "abc".
            EXPECT_EQ(got[i].substr(0, want.size()), want) << "line " << i;
        } else {
            EXPECT_EQ(got[i], want) << "line " << i;
        }
        // Severity comes from the log file while text comes from standard error, paired by
        // position.
        EXPECT_EQ(levels[i], expected[i].level) << "line " << i << ": " << got[i];
    }
}

// The learner fields as the result line shows them when the configuration enables no learner; the
// leading space lets it be appended directly after another field.
const char* const kNoLearner =
    " learn_enabled=0 learn_theta_us=0 learn_epsilon_bp=0 learn_window=200 learn_hyst_x=2 "
    "learn_log_interval_ticks=0 learn_epoch=0";

// One reload of a freshly started program.
struct reload_case {
    const char* name;
    const char* program;
    std::string start_general;  // keys of the start configuration
    std::string reload_file;    // whole file, or general keys when `keys_only`
    bool keys_only;
    std::vector<expected_line> lines;
    // Written into every version of the file; "1000" makes a large packet_str_hard_limit too big
    // for the inner read buffer.
    const char* inner_read_buffer = "409004";
};

// Lets gtest print a parameter by its case name instead of its bytes.
void PrintTo(const reload_case& c, std::ostream* os) { *os << c.name; }

class ConfigReload : public ::testing::TestWithParam<reload_case> {};

TEST_P(ConfigReload, OneResultLineWithEveryFieldAfterTheReloadsOwnLines) {
    const reload_case& c = GetParam();
    // The start configuration carries the case's keys and its inner read buffer size.
    reloading_program p(c.program, c.start_general, c.inner_read_buffer);
    ASSERT_TRUE(p.started()) << p.err();
    if (c.keys_only) {
        p.write(c.reload_file);
    } else {
        p.write_raw(c.reload_file);
    }
    const std::vector<std::string> got = p.reload();
    // The log file is read only after the process has ended.
    ASSERT_TRUE(p.stop());
    expect_lines(got, p.levels_in_log_file(c.lines.size()), c.lines);
}

// Changes every key the accepted result line reports; learn_theta_ms=7 appears there as
// learn_theta_us=7000, and the two <cmd> entries as pin_count=2.
const char* const kAccepted =
    "<channel_update_quota>40</channel_update_quota>"
    "<channel_update_time_budget_ms>20</channel_update_time_budget_ms>"
    "<channel_update_observe_interval_ticks>50</channel_update_observe_interval_ticks>"
    "<packet_str_hard_limit>300</packet_str_hard_limit>"
    "<client_auto_ban_enabled>0</client_auto_ban_enabled>"
    "<client_auto_ban_threshold>12</client_auto_ban_threshold>"
    "<dual_fifo><enabled>1</enabled><ratio>4</ratio><cmd>move</cmd><cmd>chat</cmd>"
    "<learn_enabled>1</learn_enabled><learn_theta_ms>7</learn_theta_ms></dual_fifo>";

std::string accepted_line(const char* proc, const char* effect) {
    // Old and new values are shown as "old→new" against the defaults of an empty start
    // configuration, e.g. quota=4→40.
    return std::string("[CONFIG_RELOAD] file=conf.xml proc=") + proc +
           " quota=4→40 budget=0→20 observe=0→50 pkt_limit=65400→300 auto_ban=1→0 ban_thr=3→12 "
           "eff=quota=40,budget=20 result=OK reason=- effect_at=" + effect +
           " retired_tables=1 retired_bytes=* learn_enabled=1 learn_theta_us=7000 learn_epsilon_bp=100 "
           "learn_window=200 learn_hyst_x=2 learn_log_interval_ticks=100 learn_epoch=1 pin_count=2";
}

// The note a reload writes for a 20 ms budget, preceding the result line of each accepted case.
const expected_line kGuardrailNote20 {
    "normal", "V2.4-P04 整拍护栏判据（本次 SIGHUP 重载）: 现值: T(budget_ms)=20 E[S](us)=6500 周期(us)=101850 => "
              "break-even 通道数 C*=3"};

// "{}" is the slot rejected_line fills with the reason.
const std::string kRejectedTail =
    " result=REJECTED reason={} effect_at=none retired_tables=0 retired_bytes=*" + std::string(kNoLearner) +
    " pin_count=0";

std::string rejected_line(const std::string& values, const std::string& reason) {
    std::string tail = kRejectedTail;
    // e.g. reason "FILE_ERROR" yields "... result=REJECTED reason=FILE_ERROR effect_at=none ...".
    tail.replace(tail.find("{}"), 2, reason);
    return "[CONFIG_RELOAD] file=conf.xml proc=cellapp:1 " + values + tail;
}

const char* const kStartValues =
    "<channel_update_quota>7</channel_update_quota>"
    "<channel_update_observe_interval_ticks>5</channel_update_observe_interval_ticks>";
// A rejected reload reports old and new values as equal, e.g. quota=7→7 for the start value 7.
const char* const kStartArrows =
    "quota=7→7 budget=0→0 observe=5→5 pkt_limit=65400→65400 auto_ban=1→1 ban_thr=3→3 eff=quota=7,budget=0";

// Router cases expect effect_at=immediate, master and cell next_tick; only the cell adds a resync
// line. In QuotaZeroWithoutBudget the first of two quota keys is the one reported, and budget=10→0
// follows from the rewrite dropping the start key.
const reload_case kCases[] = {
    {"AcceptedInARouter", "router", "", kAccepted, true,
     {kGuardrailNote20, {"normal", accepted_line("routerapp:1", "immediate")}}},
    {"AcceptedInAMaster", "master", "", kAccepted, true,
     {kGuardrailNote20, {"normal", accepted_line("masterapp:1", "next_tick")}}},
    {"AcceptedInACell", "cell", "", kAccepted, true,
     {kGuardrailNote20,
      {"normal", accepted_line("cellapp:1", "next_tick")},
      {"normal", "[CONFIG_RELOAD] [P09 resync] channels=* observe=0→50 ⇒ 已复位入队/出队配对（翻转前的 ts 残留全部作废；"
                 "配对自本点起重建，[P09_CELL_RXQ] 不再出现错配样本）"}}},
    {"FileThatDoesNotParse", "cell", kStartValues, "<serverapp><general><channel_update_quota>8</general>", false,
     {{"warning", "V2.5-P01 channel_update 热重载: 配置文件读取或解析失败: ..."},
      {"warning", rejected_line(kStartArrows, "FILE_ERROR")}}},
    {"NoWhitelistedKey", "cell", kStartValues, "<serverapp><general><component_name>cellapp</component_name>"
                                               "<dual_fifo/></general></serverapp>", false,
     {{"warning", "V2.5-P01/P02/P03 热重载拒绝: 文件内未出现任何白名单键（NOT_IN_WHITELIST） 文件:conf.xml 白名单: ..."},
      {"warning", rejected_line(kStartArrows, "NOT_IN_WHITELIST")}}},
    {"ConflictingDualQueueKeys", "cell", kStartValues,
     "<channel_update_quota>40</channel_update_quota><dual_fifo><ratio>4</ratio>"
     "<heavy_budget_ms>0</heavy_budget_ms></dual_fifo>", true,
     {{"warning", "V2.5-P02 分档配置重载拒绝: 显式 light_budget_ms/heavy_budget_ms 与 ratio 同时给出，"
                  "无法判定预算切分口径（合同 §三-C9-3） 文件:conf.xml ⇒ 三键与分档配置**全部保持旧值**..."},
      {"warning", rejected_line(kStartArrows, "OUT_OF_RANGE")}}},
    {"OutOfRangeValuesFallBack", "cell", kStartValues,
     "<channel_update_quota>200</channel_update_quota>"
     "<channel_update_observe_interval_ticks>70000</channel_update_observe_interval_ticks>"
     "<client_auto_ban_threshold>0</client_auto_ban_threshold>", true,
     {{"warning", "serverapp.general.channel_update_quota 非法值:200 允许范围[0,64] 回落默认值:4（本次 SIGHUP 重载）"},
      {"warning", "serverapp.general.channel_update_observe_interval_ticks 非法值:70000 允许范围[0,60000] "
                  "回落默认值:0（本次 SIGHUP 重载）"},
      {"warning", "serverapp.general.client_auto_ban_threshold 非法值:0 允许范围[1,100] 回落默认值:3"
                  "（本次 SIGHUP 重载；口径 = 窗口内按事件（帧）计数）"},
      {"normal", "[CONFIG_RELOAD] file=conf.xml proc=cellapp:1 quota=7→4 budget=0→0 observe=5→0 "
                 "pkt_limit=65400→65400 auto_ban=1→1 ban_thr=3→3 eff=quota=4,budget=0 result=OK reason=OUT_OF_RANGE "
                 "effect_at=next_tick retired_tables=1 retired_bytes=*" + std::string(kNoLearner) + " pin_count=0"},
      {"normal", "[CONFIG_RELOAD] [P09 resync] channels=* observe=5→0 ..."}}},
    {"QuotaFallbackAndGuardrail", "router", "",
     "<channel_update_quota>0</channel_update_quota>"
     "<channel_update_time_budget_ms>96</channel_update_time_budget_ms>"
     "<packet_str_hard_limit>400000</packet_str_hard_limit>", true,
     {{"warning", "V2.1-P06 配置兜底（本次 SIGHUP 重载）: channel_update_quota=0 但 channel_update_time_budget_ms=96 "
                  "已启用 ⇒ 生效值: 配额=32（合同推荐保险丝档 CHANNEL_UPDATE_RECOMMENDED_FUSE_QUOTA） 预算=96（不变）。"
                  "服务继续运行。"},
      {"warning", "[Packet] packet_str_hard_limit does not fit read_buffer_size, risk of no_buffer_space "
                  "disconnects. X:400000 inner_read_buffer_size:1000 need(X+9):400009 at:reload ..."},
      {"normal", "V2.4-P04 整拍护栏判据（本次 SIGHUP 重载）: 现值: T(budget_ms)=96 E[S](us)=6500 周期(us)=101850 => "
                 "break-even 通道数 C*=0"},
      {"warning", "V2.4-P04 整拍护栏判据不满足（配置侧，本次 SIGHUP 重载）: 即使**只有 1 个通道**，1 x (96ms + 6500us) "
                  "也已超过实测周期 101850us ⇒ 必然超期。现值: budget_ms=96 E[S]=6500us 周期=101850us C*=0。 处置: "
                  "**不拒绝生效**；请下调 channel_update_time_budget_ms。"},
      {"normal", "[CONFIG_RELOAD] file=conf.xml proc=routerapp:1 quota=4→32 budget=0→96 observe=0→0 "
                 "pkt_limit=65400→400000 auto_ban=1→1 ban_thr=3→3 eff=quota=32,budget=96 result=OK reason=- "
                 "effect_at=immediate retired_tables=1 retired_bytes=*" + std::string(kNoLearner) + " pin_count=0"}},
     "1000"},
    {"QuotaZeroWithoutBudget", "master", "<channel_update_time_budget_ms>10</channel_update_time_budget_ms>",
     "<channel_update_quota>0</channel_update_quota><channel_update_quota>9</channel_update_quota>", true,
     {{"warning", "V2.1-P06 配置兜底（本次 SIGHUP 重载）: channel_update_quota=0 且 channel_update_time_budget_ms=0 ⇒ "
                  "生效值: 配额=4（出厂默认 CHANNEL_UPDATE_QUOTA_DEFAULT） 预算=0（不变）。服务继续运行。"},
      {"normal", "[CONFIG_RELOAD] file=conf.xml proc=masterapp:1 quota=4→4 budget=10→0 observe=0→0 "
                 "pkt_limit=65400→65400 auto_ban=1→1 ban_thr=3→3 eff=quota=4,budget=0 result=OK reason=- "
                 "effect_at=next_tick retired_tables=1 retired_bytes=*" + std::string(kNoLearner) + " pin_count=0"}}},
};

// Each instance is named after its case, e.g. Programs/ConfigReload.X/AcceptedInACell.
INSTANTIATE_TEST_SUITE_P(Programs, ConfigReload, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<reload_case>& info) { return info.param.name; });

// All or nothing: the valid keys of a rejected file were not applied, as the next reload's old
// values show.
TEST(ConfigReloadProcess, RejectedReloadChangesNothing) {
    reloading_program p("cell", kStartValues);
    ASSERT_TRUE(p.started()) << p.err();
    // Explicit light_budget_ms together with ratio is what makes this file rejected as a whole.
    p.write("<channel_update_quota>40</channel_update_quota>"
            "<channel_update_time_budget_ms>20</channel_update_time_budget_ms>"
            "<dual_fifo><ratio>4</ratio><light_budget_ms>5</light_budget_ms></dual_fifo>");
    std::vector<std::string> got = p.reload();
    ASSERT_FALSE(got.empty());
    EXPECT_NE(got.back().find(" result=REJECTED reason=OUT_OF_RANGE "), std::string::npos) << got.back();

    // Past the 1000 ms window.
    std::this_thread::sleep_for(milliseconds(1100));
    // No quota key here, so quota falls back to its default 4.
    p.write("<dual_fifo><cmd>move</cmd></dual_fifo>");
    got = p.reload();
    ASSERT_FALSE(got.empty());
    // The old quota is still 7, the start value, showing that the rejected file's 40 was never
    // applied.
    EXPECT_EQ(got.front().rfind("[CONFIG_RELOAD] file=conf.xml proc=cellapp:1 quota=7→4 budget=0→0 observe=5→0 "
                                "pkt_limit=65400→65400 auto_ban=1→1 ban_thr=3→3 eff=quota=4,budget=0 result=OK ",
                                0),
              0u)
        << got.front();
    // One <cmd> entry gives pin_count=1.
    EXPECT_NE(got.front().find(" pin_count=1"), std::string::npos) << got.front();
    EXPECT_TRUE(p.stop());
}

// Two SIGHUPs 200 ms apart: the first reloads, the second is only counted; a third 1500 ms
// after the first reloads and reports the count first.
TEST(ConfigReloadProcess, StormIsCountedAndReportedByTheNextReload) {
    reloading_program p("cell", kStartValues);
    ASSERT_TRUE(p.started()) << p.err();
    p.write("<channel_update_quota>8</channel_update_quota>");
    // Starting from quota 7, this accepted reload makes quota 8 the old value for what follows.
    const auto first = p.reload();
    ASSERT_EQ(first.size(), 2u) << ::testing::PrintToString(first);  // result line, resync line
    // Taken once the first reload's lines are in, as the start of the window the third SIGHUP must
    // pass.
    const auto acted = std::chrono::steady_clock::now();

    std::this_thread::sleep_for(milliseconds(200));
    const size_t mark = p.err().size();
    // Sent directly rather than through reload(), since a counted SIGHUP writes no result line to
    // wait for.
    p.send(SIGHUP);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_TRUE(p.lines_since(mark).empty()) << "a counted SIGHUP writes nothing";

    p.write("<channel_update_quota>9</channel_update_quota>");
    // Sleeping until 1500 ms after the first reload keeps the third outside the window even though
    // the rewrite took time.
    std::this_thread::sleep_until(acted + milliseconds(1500));
    const auto got = p.reload();
    ASSERT_TRUE(p.stop());
    ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
    // The storm line comes first, carries the counted SIGHUP as count=1 and shows quota 8
    // unchanged.
    EXPECT_EQ(got[0],
              "[CONFIG_RELOAD] file=conf.xml proc=cellapp:1 quota=8→8 budget=0→0 observe=0→0 result=REJECTED "
              "reason=STORM_BLOCKED count=1 effect_at=none");
    EXPECT_EQ(got[1].rfind("[CONFIG_RELOAD] file=conf.xml proc=cellapp:1 quota=8→9 ", 0), 0u) << got[1];
    EXPECT_NE(got[1].find(" result=OK reason=- "), std::string::npos) << got[1];
    // The storm line is logged as a warning and the accepted reload as normal.
    EXPECT_EQ(p.levels_in_log_file(2), (std::vector<std::string>{"warning", "normal"}));
}

}  // namespace
}  // namespace vorn::test
