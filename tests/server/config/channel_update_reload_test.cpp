/*
 * Drives server_config::reload_channel_update, which reads one file, collects the whitelisted keys
 * under serverapp.general and either rejects the whole reload, changing nothing, or applies it.
 * Applying means writing the six scalar keys into the general_param atomics, setting the
 * byte_buffer string limit and publishing the dual-FIFO word, the pinned commands and the learner
 * slots. Every reload logs its warnings and notes in a fixed order and ends with one
 * [CONFIG_RELOAD] result line. The fixture starts each case from known non-default values and
 * restores the process-wide dual-FIFO word and guardrail latch. A merged count greater than zero
 * makes the reload log a storm line before anything else.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_test_support.h"
#include "server/classify/channel_classify_state.h"
#include "server/channel/channel_tick_guardrail.h"
#include "server/config/channel_update_reload.h"
#include "server/config/dual_fifo_config.h"
#include "server/config/server_config.h"
#include "shared/byte_buffer.h"
#include "support/str_limit_scope.h"

namespace ccd = vorn::channel_classify_detail;
using namespace vorn;
using config_test::temp_dir;
using vorn_test::log_capture;

namespace {

// Values a reload finds in effect before each test: none of them a default.
channel_update_params before_values() {
    // None of these equal a default, so a reload that falls back to defaults shows up as a change
    // in every field.
    channel_update_params p;
    p.quota_ = 7;
    p.budget_ms_ = 30;
    p.observe_interval_ticks_ = 5;
    p.packet_str_hard_limit_ = 1000;
    p.client_auto_ban_enabled_ = 0;
    p.client_auto_ban_threshold_ = 9;
    return p;
}

// Reads back what the reload stored in the general_param atomics, in the same field order as
// channel_update_params.
channel_update_params in_effect(const server_config& cfg) {
    const general_param& g = cfg.general_param_;
    channel_update_params p;
    p.quota_ = g.channel_update_quota_.load();
    p.budget_ms_ = g.channel_update_time_budget_ms_.load();
    p.observe_interval_ticks_ = g.channel_update_observe_interval_ticks_.load();
    p.packet_str_hard_limit_ = g.packet_str_hard_limit_.load();
    p.client_auto_ban_enabled_ = g.client_auto_ban_enabled_.load();
    p.client_auto_ban_threshold_ = g.client_auto_ban_threshold_.load();
    return p;
}

// The same "old→new" fields, in the same order, that the reload prints in its result line, so
// expected lines can be built from two parameter sets.
std::string arrows(const channel_update_params& o, const channel_update_params& n) {
    auto a = [](std::uint32_t x, std::uint32_t y) { return std::to_string(x) + "→" + std::to_string(y); };
    return "quota=" + a(o.quota_, n.quota_) + " budget=" + a(o.budget_ms_, n.budget_ms_) +
           " observe=" + a(o.observe_interval_ticks_, n.observe_interval_ticks_) +
           " pkt_limit=" + a(o.packet_str_hard_limit_, n.packet_str_hard_limit_) +
           " auto_ban=" + a(o.client_auto_ban_enabled_, n.client_auto_ban_enabled_) +
           " ban_thr=" + a(o.client_auto_ban_threshold_, n.client_auto_ban_threshold_);
}

// The tail of the result line from what is published right now.
std::string published_tail() {
    // Reads the process-wide retire list, learner word, epoch and pin count at call time. An
    // expected result line must therefore be built after the reload it describes, or its tail will
    // not match.
    const ccd::learn_packed learn = ccd::learn_packed::unpack(ccd::learn_param_slot().load());
    return " retired_tables=" + std::to_string(ccd::retired().tables_.size()) +
           " retired_bytes=" + std::to_string(ccd::retired().bytes_) +
           " learn_enabled=" + std::to_string(learn.enabled_) + " learn_theta_us=" + std::to_string(learn.theta_us_) +
           " learn_epsilon_bp=" + std::to_string(learn.epsilon_bp_) + " learn_window=" + std::to_string(learn.window()) +
           " learn_hyst_x=" + std::to_string(learn.hyst_factor()) +
           " learn_log_interval_ticks=" + std::to_string(learn.log_interval_ticks_) +
           " learn_epoch=" + std::to_string(ccd::learn_epoch_slot().load()) +
           " pin_count=" + std::to_string(ccd::published_pin_count());
}

// Compares all six fields at once by formatting each set against itself.
bool equal(const channel_update_params& a, const channel_update_params& b) {
    return arrows(a, a) == arrows(b, b);
}

// A fresh configuration object with known values in effect; the process-wide values a reload
// publishes are put back afterwards.
class ChannelUpdateReload : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    // saved_word_ is taken when the fixture is constructed, before SetUp changes the slot. Reloads
    // and the guardrail step set the latch, so it is cleared for the next test.
    void TearDown() override {
        dual_fifo_runtime_slot().store(saved_word_);
        s_channel_guardrail_config_warn_latch = false;
    }

    // The state every case starts from.
    void reset() {
        // The string limit is set to 1000 to match before_values. After a rejection, the check
        // that the limit equals the expected packet limit then holds.
        set_in_effect(before_values());
        byte_buffer::set_str_hard_limit(1000);
        // The dual queue starts enabled. A rejection must leave this word as it is, while an
        // accepted file without dual_fifo keys switches it off.
        dual_fifo_runtime_config dual;
        dual.enabled_ = 1;
        dual.ratio_ = 3;
        dual.heavy_budget_ms_ = 30;
        dual_fifo_store(dual);
        // Gives the "proc=cellapp:2" that result_line writes.
        cfg_.general_param_.component_type_ = CELLAPP_TYPE;
        cfg_.general_param_.component_id_ = 2;
        // 409004 leaves room for the largest accepted string limit: 400000 + 9 = 400009 still
        // fits. A normal reload therefore writes no read-buffer warning; LinesComeInTheirOrder
        // lowers this to provoke one.
        cfg_.s_handler_pool_param_.inner_read_buffer_size = 409004;
    }

    void set_in_effect(const channel_update_params& p) {
        general_param& g = cfg_.general_param_;
        g.channel_update_quota_ = p.quota_;
        g.channel_update_time_budget_ms_ = p.budget_ms_;
        g.channel_update_observe_interval_ticks_ = p.observe_interval_ticks_;
        g.packet_str_hard_limit_ = p.packet_str_hard_limit_;
        g.client_auto_ban_enabled_ = p.client_auto_ban_enabled_;
        g.client_auto_ban_threshold_ = p.client_auto_ban_threshold_;
    }

    // Writes <serverapp><general>general</general></serverapp> and reloads it.
    channel_update_reload_result reload_general(const std::string& general, std::uint32_t merged = 0) {
        return reload_file(write("<serverapp><general>" + general + "</general></serverapp>"), merged);
    }
    std::string write(const std::string& content) { return dir_.write("reload.xml", content); }
    // file_ is remembered so that result_line can rebuild the file= field.
    channel_update_reload_result reload_file(const std::string& path, std::uint32_t merged = 0) {
        file_ = path;
        return cfg_.reload_channel_update(path, merged);
    }

    // Every record the reload wrote, "<W|N> text" in order.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& r : logs_.records()) {
            out.push_back(std::string(r.level == warning ? "W " : r.level == normal ? "N " : "? ") + r.text);
        }
        return out;
    }

    // The process field is fixed to cellapp:2; the outcome table swaps it for the case's
    // component.
    std::string result_line(const channel_update_params& o, const channel_update_params& n, const char* result,
                            const char* reason, const char* effect) const {
        return "[CONFIG_RELOAD] file=" + file_ + " proc=cellapp:2 " + arrows(o, n) +
               " eff=quota=" + std::to_string(n.quota_) + ",budget=" + std::to_string(n.budget_ms_) +
               " result=" + result + " reason=" + reason + " effect_at=" + effect + published_tail();
    }

    // Both members are initialised at construction, before SetUp lowers the limit and rewrites the
    // slot, so they hold the process's prior values.
    vorn_test::str_limit_scope limit_{byte_buffer::str_hard_limit()};
    const std::uint64_t saved_word_ = dual_fifo_runtime_slot().load();
    server_config cfg_;
    temp_dir dir_;
    std::string file_;
    log_capture logs_;
};

// All six scalar keys are inside their ranges. The final element is not on the whitelist, and the
// outcome test checks that pending_register_enable_ stays 0.
const char* const kAllSix =
    "<channel_update_quota>40</channel_update_quota>"
    "<channel_update_time_budget_ms>20</channel_update_time_budget_ms>"
    "<channel_update_observe_interval_ticks>50</channel_update_observe_interval_ticks>"
    "<packet_str_hard_limit>300</packet_str_hard_limit>"
    "<client_auto_ban_enabled>1</client_auto_ban_enabled>"
    "<client_auto_ban_threshold>12</client_auto_ban_threshold>"
    "<pending_register_enable>1</pending_register_enable>";  // never reloaded

}  // namespace

// Codes 1 to 6 have names; 0, 7 and any larger code all print as "-".
TEST(ChannelUpdateReloadNames, ReasonNames) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "-"},          {1, "FILE_ERROR"},       {2, "PARSE_ERROR"},   {3, "BAD_TYPE"},
        {4, "OUT_OF_RANGE"}, {5, "NOT_IN_WHITELIST"}, {6, "STORM_BLOCKED"}, {7, "-"},
        {0xFFFFFFFF, "-"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(channel_update_reason_name(static_cast<channel_update_reject_reason>(c.first)), c.second)
            << c.first;
    }
}

// The component type name, a colon and the id. COMPONENT_END_TYPE and any value outside the enum
// print "unknown", and the id is printed in full up to 4294967295.
TEST(ChannelUpdateReloadNames, ProcessIdIsTypeNameAndComponentId) {
    EXPECT_EQ(channel_update_proc_id(ROUTERAPP_TYPE, 3), "routerapp:3");
    EXPECT_EQ(channel_update_proc_id(CELLAPP_TYPE, 0), "cellapp:0");
    EXPECT_EQ(channel_update_proc_id(MASTERAPP_TYPE, 4294967295u), "masterapp:4294967295");
    EXPECT_EQ(channel_update_proc_id(COMPONENT_END_TYPE, 1), "unknown:1");
    EXPECT_EQ(channel_update_proc_id(static_cast<COMPONENT_TYPE>(-1), 1), "unknown:1");
}

// The reload form prints read_value_ (200 here), not value_, and appends a reload note. For some
// keys that note also carries the key's own explanation. An OK status produces an empty string.
TEST(ChannelUpdateReloadKeys, ReloadFormOfTheKeyWarnings) {
    using K = channel_update_key;
    struct warn_case {
        K key;
        channel_update_key_status status;
        std::uint32_t read;
        std::string text;
    };
    const warn_case cases[] = {
        {K::quota, CHANNEL_UPDATE_KEY_OUT_OF_RANGE, 200,
         "serverapp.general.channel_update_quota 非法值:200 允许范围[0,64] 回落默认值:4（本次 SIGHUP 重载）"},
        {K::budget, CHANNEL_UPDATE_KEY_OUT_OF_RANGE, 101,
         "serverapp.general.channel_update_time_budget_ms 非法值:101 允许范围[0,100(=tick周期100ms)] "
         "回落默认值:0（本次 SIGHUP 重载）"},
        {K::observe, CHANNEL_UPDATE_KEY_OUT_OF_RANGE, 60001,
         "serverapp.general.channel_update_observe_interval_ticks 非法值:60001 允许范围[0,60000] "
         "回落默认值:0（本次 SIGHUP 重载）"},
        {K::packet_str_hard_limit, CHANNEL_UPDATE_KEY_OUT_OF_RANGE, 400001,
         "serverapp.general.packet_str_hard_limit 非法值:400001 允许范围[0,400000] 回落默认值:65400"
         "（本次 SIGHUP 重载；0 = 关闭硬上限，上界 400000 = 转义永不触发的结构保证）"},
        {K::client_auto_ban_enabled, CHANNEL_UPDATE_KEY_OUT_OF_RANGE, 2,
         "serverapp.general.client_auto_ban_enabled 非法值:2 允许范围[0,1] 回落默认值:1"
         "（本次 SIGHUP 重载；1 = 启用自动封禁面，0 = 仅停该面）"},
        {K::client_auto_ban_threshold, CHANNEL_UPDATE_KEY_OUT_OF_RANGE, 0,
         "serverapp.general.client_auto_ban_threshold 非法值:0 允许范围[1,100] 回落默认值:3"
         "（本次 SIGHUP 重载；口径 = 窗口内按事件（帧）计数）"},
        {K::client_auto_ban_threshold, CHANNEL_UPDATE_KEY_PARSE_ERROR, 0,
         "serverapp.general.client_auto_ban_threshold 解析失败:bad read 回落默认值:3（本次 SIGHUP 重载）"},
        {K::quota, CHANNEL_UPDATE_KEY_OK, 5, ""},
    };
    for (const auto& c : cases) {
        channel_update_key_result r;
        r.status_ = c.status;
        r.read_value_ = c.read;
        if (c.status == CHANNEL_UPDATE_KEY_PARSE_ERROR) r.error_ = "bad read";
        EXPECT_EQ(channel_update_key_reload_warning(c.key, r), c.text);
    }
}

// Every outcome of the table: accepted or rejected, the reason, the effect and what is in
// effect afterwards. A rejection changes nothing at all.
TEST_F(ChannelUpdateReload, OutcomesAndWhatTakesEffect) {
    // One row covers the whole reload outcome. When ok is false, after is ignored and
    // before_values is expected instead.
    struct outcome_case {
        const char* name;
        std::string file;  // whole file; "<missing>" for a path that does not exist
        COMPONENT_TYPE type;
        bool ok;
        const char* reason;
        const char* effect;
        channel_update_params after;  // accepted: the values then in effect
    };
    auto params = [](std::uint32_t q, std::uint32_t b, std::uint32_t o, std::uint32_t l, std::uint32_t e,
                     std::uint32_t t) {
        channel_update_params p;
        p.quota_ = q;
        p.budget_ms_ = b;
        p.observe_interval_ticks_ = o;
        p.packet_str_hard_limit_ = l;
        p.client_auto_ban_enabled_ = e;
        p.client_auto_ban_threshold_ = t;
        return p;
    };
    auto general = [](const std::string& body) { return "<serverapp><general>" + body + "</general></serverapp>"; };
    // What an accepted file leaves for every scalar key it does not give or gives badly: absent
    // keys return to the default, not to the old value.
    const channel_update_params defaults = params(4, 0, 0, 65400, 1, 3);
    // In these rows only the router applies immediately; cell and master apply next tick. A
    // missing path, a directory and malformed XML are FILE_ERROR. An empty file, a file with only
    // non-whitelisted keys and keys placed outside general are NOT_IN_WHITELIST. A ratio given
    // together with an explicit light budget, or light 5 plus heavy 30 over a total of 20, rejects
    // the whole file. An out-of-range key is accepted with reason OUT_OF_RANGE, while non-numeric
    // text is accepted with reason "-".
    const outcome_case cases[] = {
        {"all six, cell", general(kAllSix), CELLAPP_TYPE, true, "-", "next_tick", params(40, 20, 50, 300, 1, 12)},
        {"all six, router", general(kAllSix), ROUTERAPP_TYPE, true, "-", "immediate",
         params(40, 20, 50, 300, 1, 12)},
        {"all six, master", general(kAllSix), MASTERAPP_TYPE, true, "-", "next_tick",
         params(40, 20, 50, 300, 1, 12)},
        {"missing file", "<missing>", CELLAPP_TYPE, false, "FILE_ERROR", "none", {}},
        {"a directory", "<dir>", CELLAPP_TYPE, false, "FILE_ERROR", "none", {}},
        {"not XML", "<serverapp><general><channel_update_quota>8</general>", CELLAPP_TYPE, false, "FILE_ERROR",
         "none", {}},
        {"no whitelisted key", general("<component_name>cellapp</component_name><dual_fifo><learn/></dual_fifo>"),
         CELLAPP_TYPE, false, "NOT_IN_WHITELIST", "none", {}},
        {"only pending registration", general("<pending_register_enable>1</pending_register_enable>"), CELLAPP_TYPE,
         false, "NOT_IN_WHITELIST", "none", {}},
        {"empty file", "", CELLAPP_TYPE, false, "NOT_IN_WHITELIST", "none", {}},
        {"keys outside general", "<serverapp><channel_update_quota>8</channel_update_quota></serverapp>",
         CELLAPP_TYPE, false, "NOT_IN_WHITELIST", "none", {}},
        {"ratio with light budget", general(std::string(kAllSix) + "<dual_fifo><ratio>3</ratio>"
                                                                   "<light_budget_ms>5</light_budget_ms></dual_fifo>"),
         CELLAPP_TYPE, false, "OUT_OF_RANGE", "none", {}},
        {"light and heavy over the budget",
         general("<channel_update_time_budget_ms>20</channel_update_time_budget_ms><dual_fifo>"
                 "<light_budget_ms>5</light_budget_ms><heavy_budget_ms>30</heavy_budget_ms></dual_fifo>"),
         ROUTERAPP_TYPE, false, "OUT_OF_RANGE", "none", {}},
        {"quota out of range", general("<channel_update_quota>200</channel_update_quota>"), CELLAPP_TYPE, true,
         "OUT_OF_RANGE", "next_tick", defaults},
        {"quota not a number", general("<channel_update_quota>abc</channel_update_quota>"), CELLAPP_TYPE, true, "-",
         "next_tick", defaults},
        {"every key out of range",
         general("<channel_update_quota>65</channel_update_quota>"
                 "<channel_update_time_budget_ms>101</channel_update_time_budget_ms>"
                 "<channel_update_observe_interval_ticks>60001</channel_update_observe_interval_ticks>"
                 "<packet_str_hard_limit>400001</packet_str_hard_limit>"
                 "<client_auto_ban_enabled>2</client_auto_ban_enabled>"
                 "<client_auto_ban_threshold>0</client_auto_ban_threshold>"),
         CELLAPP_TYPE, true, "OUT_OF_RANGE", "next_tick", defaults},
        {"only a learning key", general("<dual_fifo><learn><window>64</window></learn></dual_fifo>"), CELLAPP_TYPE,
         true, "-", "next_tick", defaults},
        {"quota 0, budget 0", general("<channel_update_quota>0</channel_update_quota>"
                                      "<channel_update_time_budget_ms>0</channel_update_time_budget_ms>"),
         CELLAPP_TYPE, true, "-", "next_tick", defaults},
        {"quota 0 with a budget", general("<channel_update_quota>0</channel_update_quota>"
                                          "<channel_update_time_budget_ms>20</channel_update_time_budget_ms>"),
         CELLAPP_TYPE, true, "-", "next_tick", params(32, 20, 0, 65400, 1, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from the fixture state because an accepted row changes the atomics, the
        // string limit and the dual word.
        reset();
        logs_.clear();
        cfg_.general_param_.component_type_ = c.type;
        // Taken after reset, so a rejected row can be checked for leaving the published word
        // exactly as it was.
        const std::uint64_t word_before = dual_fifo_runtime_slot().load();
        const std::string path = c.file == "<missing>" ? dir_.path() + "/absent.xml"
                                 : c.file == "<dir>"   ? dir_.path()
                                                       : write(c.file);
        const channel_update_reload_result r = reload_file(path);

        // A rejection leaves the before values; an acceptance leaves the row's after values.
        const channel_update_params expected = c.ok ? c.after : before_values();
        EXPECT_EQ(r.ok_, c.ok);
        EXPECT_STREQ(channel_update_reason_name(r.reason_), c.reason);
        // old_ always reports what was in effect before the reload, whether it was accepted or
        // rejected.
        EXPECT_TRUE(equal(r.old_, before_values()));
        EXPECT_TRUE(equal(r.new_, expected)) << arrows(r.old_, r.new_);
        EXPECT_EQ(r.eff_quota_, expected.quota_);
        EXPECT_EQ(r.eff_budget_ms_, expected.budget_ms_);
        // Only a cellapp marks the result as relevant to that flag.
        EXPECT_EQ(r.p09_relevant_, c.type == CELLAPP_TYPE);
        // The flag is set whenever the effective observe interval differs from 5. Every accepted
        // row here uses 0 or 50, so only rejections leave it clear.
        EXPECT_EQ(r.observe_flipped_, expected.observe_interval_ticks_ != before_values().observe_interval_ticks_);
        EXPECT_TRUE(equal(in_effect(cfg_), expected)) << arrows(before_values(), in_effect(cfg_));
        // The accepted limit takes effect for all byte_buffer writers through the static setter,
        // e.g. 300 for "all six".
        EXPECT_EQ(byte_buffer::str_hard_limit(), expected.packet_str_hard_limit_);
        EXPECT_EQ(cfg_.general_param_.pending_register_enable_.load(), 0u);
        // On rejection the dual-FIFO word is untouched, and the result carries no dual-queue
        // values.
        if (!c.ok) {
            EXPECT_EQ(dual_fifo_runtime_slot().load(), word_before);
            EXPECT_FALSE(r.dual_fifo_enabled_);
            EXPECT_EQ(r.dual_fifo_ratio_, 0u);
        }

        // The result line is the last line, at warning for a rejection.
        const auto records = logs_.records();
        ASSERT_FALSE(records.empty());
        // The result line is normal for an acceptance and a warning for a rejection.
        EXPECT_EQ(records.back().level, c.ok ? normal : warning);
        const std::string proc = channel_update_proc_id(c.type, 2);
        std::string line = result_line(before_values(), expected, c.ok ? "OK" : "REJECTED", c.reason, c.effect);
        // 9 is the length of "cellapp:2", which is replaced by this row's process id.
        line.replace(line.find("cellapp:2"), 9, proc);
        EXPECT_EQ(records.back().text, line);
        // With merged 0 there is no storm line, so the result line is the only [CONFIG_RELOAD]
        // record.
        EXPECT_EQ(logs_.count("[CONFIG_RELOAD]"), 1u);
    }
}

// Each rejection writes exactly two records: its own warning, then the REJECTED result line. The
// truncated file is a read failure; the file without whitelisted keys gets a warning that names
// the file and the whole whitelist; an explicit heavy budget of 11 over a total of 10 cannot be
// split.
TEST_F(ChannelUpdateReload, RejectionsWriteTheirOwnWarningFirst) {
    struct reject_case {
        std::string file;
        std::string warning;
    };
    const std::string absent = dir_.path() + "/absent.xml";
    const std::string file = dir_.path() + "/reload.xml";
    const reject_case cases[] = {
        {"<serverapp><general>", "V2.5-P01 channel_update 热重载: 配置文件读取或解析失败: "},
        {"<serverapp><general><component_name>cellapp</component_name></general></serverapp>",
         "V2.5-P01/P02/P03 热重载拒绝: 文件内未出现任何白名单键（NOT_IN_WHITELIST） 文件:" + file +
             " 白名单: channel_update_quota / channel_update_time_budget_ms / channel_update_observe_interval_ticks "
             "/serverapp.general.packet_str_hard_limit /serverapp.general.client_auto_ban_enabled "
             "/serverapp.general.client_auto_ban_threshold / dual_fifo.enabled / dual_fifo.ratio / "
             "dual_fifo.light_budget_ms / dual_fifo.heavy_budget_ms / dual_fifo.count_ratio_warn / "
             "dual_fifo.heavy_backlog_warn / dual_fifo.cmd / dual_fifo.learn_enabled / dual_fifo.learn_theta_ms / "
             "dual_fifo.learn_epsilon_bp / dual_fifo.learn_window / dual_fifo.learn_hyst_x / "
             "dual_fifo.learn_log_interval_ticks ⇒ 三键与分档/学习配置均保持旧值；请确认改的是目标进程的 "
             "serverapp.general 段。"},
        {"<serverapp><general><channel_update_time_budget_ms>10</channel_update_time_budget_ms><dual_fifo>"
         "<heavy_budget_ms>11</heavy_budget_ms></dual_fifo></general></serverapp>",
         "V2.5-P02 分档配置重载拒绝: 显式 heavy_budget_ms 已超过 total（= channel_update_time_budget_ms），无合法切分"
         "（合同 §三-C12：total 是每拍唯一上限） 文件:" +
             file +
             " ⇒ 三键与分档配置**全部保持旧值**（本次 SIGHUP 不生效）。 处置: 二选一 —— 只给 ratio（由 total "
             "自动切分），或只给 light_budget_ms/heavy_budget_ms（显式优先）。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        logs_.clear();
        reload_file(write(c.file));
        const auto records = logs_.records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].level, warning);
        // rfind with start 0 matches only at position 0, so this is a prefix check; the
        // read-failure text continues with the parser's own message.
        EXPECT_EQ(records[0].text.rfind(c.warning, 0), 0u) << records[0].text;
        EXPECT_NE(records[1].text.find("result=REJECTED"), std::string::npos);
    }

    // An unreadable file: the failure text names it.
    logs_.clear();
    // For an unreadable path the warning contains the path itself and a note that the old values
    // are kept.
    reload_file(absent);
    const auto records = logs_.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].text.find(absent), std::string::npos);
    EXPECT_NE(records[0].text.find(" ⇒ 三键保持旧值（last-good-value）"), std::string::npos);
}

// One reload that writes every kind of line: they come in this order.
TEST_F(ChannelUpdateReload, LinesComeInTheirOrder) {
    // With a 1000-byte inner read buffer, the string limit of 2000 needs 2009 bytes and so
    // provokes the fit warning.
    cfg_.s_handler_pool_param_.inner_read_buffer_size = 1000;
    // Budget 96 and limit 2000 are in range. The other four scalar keys and both learner keys are
    // out of range, and merged 3 adds a storm line. Each kind of line appears once.
    const channel_update_reload_result r = reload_general(
        "<channel_update_quota>65</channel_update_quota>"
        "<channel_update_time_budget_ms>96</channel_update_time_budget_ms>"
        "<channel_update_observe_interval_ticks>70000</channel_update_observe_interval_ticks>"
        "<packet_str_hard_limit>2000</packet_str_hard_limit>"
        "<client_auto_ban_enabled>5</client_auto_ban_enabled>"
        "<client_auto_ban_threshold>500</client_auto_ban_threshold>"
        "<dual_fifo><learn_window>1</learn_window><learn_hyst_x>3</learn_hyst_x></dual_fifo>",
        3);
    ASSERT_TRUE(r.ok_);
    // A default-constructed set holds the defaults, so only the two in-range values need setting.
    channel_update_params after;
    after.budget_ms_ = 96;
    after.packet_str_hard_limit_ = 2000;
    // The order is storm line; per-key warnings in key order; quota note (the fallback quota 4 is
    // below 32 while a budget is set); read-buffer warning; guardrail note; guardrail failure;
    // learner fallback line; result line. Budget 96 gives 96000 + 6500 = 102500 us per channel,
    // more than the 101850 us period, so C* is 0. Window 1 falls back to 200 and hyst 3 to 2.
    const std::vector<std::string> expected = {
        "W [CONFIG_RELOAD] file=" + file_ +
            " proc=cellapp:2 quota=7→7 budget=30→30 observe=5→5 result=REJECTED reason=STORM_BLOCKED count=3 "
            "effect_at=none",
        "W serverapp.general.channel_update_quota 非法值:65 允许范围[0,64] 回落默认值:4（本次 SIGHUP 重载）",
        "W serverapp.general.channel_update_observe_interval_ticks 非法值:70000 允许范围[0,60000] "
        "回落默认值:0（本次 SIGHUP 重载）",
        "W serverapp.general.client_auto_ban_enabled 非法值:5 允许范围[0,1] 回落默认值:1"
        "（本次 SIGHUP 重载；1 = 启用自动封禁面，0 = 仅停该面）",
        "W serverapp.general.client_auto_ban_threshold 非法值:500 允许范围[1,100] 回落默认值:3"
        "（本次 SIGHUP 重载；口径 = 窗口内按事件（帧）计数）",
        "W V2.1-P06 配置提示（本次 SIGHUP 重载）: 已启用时间预算(channel_update_time_budget_ms=96) 但 "
        "channel_update_quota=4 仍是收紧值 < 32。本次仍按配置值生效。",
        "W [Packet] packet_str_hard_limit does not fit read_buffer_size, risk of no_buffer_space disconnects. "
        "X:2000 inner_read_buffer_size:1000 need(X+9):2009 at:reload -- incompressible payloads >= 1000 bytes "
        "will be closed with no_buffer_space (no strike, no bad-packet line)",
        "N V2.4-P04 整拍护栏判据（本次 SIGHUP 重载）: 现值: T(budget_ms)=96 E[S](us)=6500 周期(us)=101850 => "
        "break-even 通道数 C*=0",
        "W V2.4-P04 整拍护栏判据不满足（配置侧，本次 SIGHUP 重载）: 即使**只有 1 个通道**，1 x (96ms + 6500us) "
        "也已超过实测周期 101850us ⇒ 必然超期。现值: budget_ms=96 E[S]=6500us 周期=101850us C*=0。 处置: "
        "**不拒绝生效**；请下调 channel_update_time_budget_ms。",
        "W V2.5-P03 学习键越界回落（本次重载**不拒绝**，只回落）: [★ learn_window 收到:1 越界 ⇒ 生效:200] "
        "[★ learn_hyst_x 收到:3(只接受 2 或 4) 越界 ⇒ 生效:2(只接受 2 或 4)]  —— 其余键照常生效；"
        "若需修正请改后再发 SIGHUP。",
        "N " + result_line(before_values(), after, "OK", "OUT_OF_RANGE", "next_tick"),
    };
    EXPECT_EQ(lines(), expected);
    // The guardrail failure sets the latch.
    EXPECT_TRUE(s_channel_guardrail_config_warn_latch);
}

// The guardrail note is written only when the budget is non-zero. C* is the period divided by
// (budget in us + 6500) and rounded down: budget 20 gives 101850 / 26500 = 3.8, shown as 3; budget
// 1 gives 13; budget 95 gives 101850 / 101500, shown as 1. The quota note appears only when a
// budget is set and the effective quota is below 32 (31 yes, 32 no).
TEST_F(ChannelUpdateReload, QuotaAndGuardrailLinesInTheirReloadForm) {
    struct guard_case {
        const char* quota;
        const char* budget;
        std::uint32_t eff_quota;
        std::vector<std::string> lines;  // everything before the result line
    };
    const guard_case cases[] = {
        {"0", "0", 4,
         {"W V2.1-P06 配置兜底（本次 SIGHUP 重载）: channel_update_quota=0 且 channel_update_time_budget_ms=0 ⇒ "
          "生效值: 配额=4（出厂默认 CHANNEL_UPDATE_QUOTA_DEFAULT） 预算=0（不变）。服务继续运行。"}},
        {"0", "20", 32,
         {"W V2.1-P06 配置兜底（本次 SIGHUP 重载）: channel_update_quota=0 但 channel_update_time_budget_ms=20 已启用 "
          "⇒ 生效值: 配额=32（合同推荐保险丝档 CHANNEL_UPDATE_RECOMMENDED_FUSE_QUOTA） 预算=20（不变）。服务继续运行。",
          "N V2.4-P04 整拍护栏判据（本次 SIGHUP 重载）: 现值: T(budget_ms)=20 E[S](us)=6500 周期(us)=101850 => "
          "break-even 通道数 C*=3"}},
        {"31", "1", 31,
         {"W V2.1-P06 配置提示（本次 SIGHUP 重载）: 已启用时间预算(channel_update_time_budget_ms=1) 但 "
          "channel_update_quota=31 仍是收紧值 < 32。本次仍按配置值生效。",
          "N V2.4-P04 整拍护栏判据（本次 SIGHUP 重载）: 现值: T(budget_ms)=1 E[S](us)=6500 周期(us)=101850 => "
          "break-even 通道数 C*=13"}},
        {"32", "95", 32,
         {"N V2.4-P04 整拍护栏判据（本次 SIGHUP 重载）: 现值: T(budget_ms)=95 E[S](us)=6500 周期(us)=101850 => "
          "break-even 通道数 C*=1"}},
        {"5", "0", 5, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.quota) + "/" + c.budget);
        logs_.clear();
        // Set beforehand so that each row shows the reload clearing it, including the rows with
        // budget 0 that write no guardrail line.
        s_channel_guardrail_config_warn_latch = true;
        const channel_update_reload_result r = reload_general(
            std::string("<channel_update_quota>") + c.quota + "</channel_update_quota><channel_update_time_budget_ms>" +
            c.budget + "</channel_update_time_budget_ms>");
        ASSERT_TRUE(r.ok_);
        EXPECT_EQ(r.reason_, CHANNEL_UPDATE_REASON_NONE);
        EXPECT_EQ(r.eff_quota_, c.eff_quota);
        EXPECT_EQ(r.new_.quota_, c.eff_quota);
        EXPECT_EQ(cfg_.general_param_.channel_update_quota_.load(), c.eff_quota);
        std::vector<std::string> got = lines();
        ASSERT_FALSE(got.empty());
        EXPECT_NE(got.back().find("eff=quota=" + std::to_string(c.eff_quota) + ",budget=" + c.budget + " "),
                  std::string::npos);
        // The result line is checked on its own above, so only the lines before it are compared
        // with the row.
        got.pop_back();
        EXPECT_EQ(got, c.lines);
        // Every reload that reaches the guardrail step clears the latch.
        EXPECT_FALSE(s_channel_guardrail_config_warn_latch);
    }

    // Budget 96 warns on every reload, not once.
    for (int i = 0; i < 2; ++i) {
        logs_.clear();
        reload_general("<channel_update_time_budget_ms>96</channel_update_time_budget_ms>");
        EXPECT_EQ(logs_.count("V2.4-P04 整拍护栏判据不满足（配置侧，本次 SIGHUP 重载）"), 1u);
        EXPECT_TRUE(s_channel_guardrail_config_warn_latch);
    }
}

// The string limit read is in force for every writer right after the reload.
TEST_F(ChannelUpdateReload, LoweredStringLimitRefusesLongerStrings) {
    // Before the reload the fixture's limit is 1000, so 200 bytes are written.
    const std::string text(200, 'x');
    {
        byte_buffer b;
        b.write(text.data(), text.size());
        EXPECT_FALSE(b.str_write_refused());
    }
    ASSERT_TRUE(reload_general("<packet_str_hard_limit>100</packet_str_hard_limit>").ok_);
    EXPECT_EQ(cfg_.general_param_.packet_str_hard_limit_.load(), 100u);
    byte_buffer refused;
    refused.write(text.data(), text.size());
    // A refused write leaves the buffer empty (wpos 0) rather than writing part of the string;
    // exactly 100 bytes are still accepted, so the limit is inclusive.
    EXPECT_TRUE(refused.str_write_refused());
    EXPECT_EQ(refused.wpos(), 0u);
    byte_buffer fits;
    fits.write(text.data(), 100);
    EXPECT_FALSE(fits.str_write_refused());

    // A limit of 0 lifts it.
    ASSERT_TRUE(reload_general("<packet_str_hard_limit>0</packet_str_hard_limit>").ok_);
    byte_buffer unlimited;
    unlimited.write(text.data(), text.size());
    EXPECT_FALSE(unlimited.str_write_refused());
}

TEST_F(ChannelUpdateReload, DualQueueFollowsTheFileAndIsOffWithoutItsKeys) {
    // With total 50 and ratio 4 the split is light 50 / (4 + 1) = 10 and heavy 40. The
    // count_ratio_warn of 300 is published as 255.
    channel_update_reload_result r = reload_general(
        "<channel_update_time_budget_ms>50</channel_update_time_budget_ms>"
        "<dual_fifo><enabled>1</enabled><ratio>4</ratio><count_ratio_warn>300</count_ratio_warn>"
        "<heavy_backlog_warn>7</heavy_backlog_warn></dual_fifo>");
    ASSERT_TRUE(r.ok_);
    EXPECT_TRUE(r.dual_fifo_enabled_);
    EXPECT_EQ(r.dual_fifo_ratio_, 4u);
    EXPECT_EQ(r.dual_fifo_light_ms_, 10u);
    EXPECT_EQ(r.dual_fifo_heavy_ms_, 40u);
    dual_fifo_runtime_config live = dual_fifo_current();
    EXPECT_EQ(live.enabled_, 1u);
    EXPECT_EQ(live.ratio_, 4u);
    EXPECT_EQ(live.light_budget_ms_, 10u);
    EXPECT_EQ(live.heavy_budget_ms_, 40u);
    EXPECT_EQ(live.count_ratio_warn_, 255u);
    EXPECT_EQ(live.heavy_backlog_warn_, 7u);

    // A file without dual_fifo keys publishes the defaults, not the previous values: off, ratio
    // 10, light 50 / 11 = 4 rounded down, heavy 46, count_ratio_warn 0.
    r = reload_general("<channel_update_time_budget_ms>50</channel_update_time_budget_ms>");
    ASSERT_TRUE(r.ok_);
    EXPECT_FALSE(r.dual_fifo_enabled_);
    EXPECT_EQ(r.dual_fifo_ratio_, 10u);
    live = dual_fifo_current();
    EXPECT_EQ(live.enabled_, 0u);
    EXPECT_EQ(live.ratio_, 10u);
    EXPECT_EQ(live.light_budget_ms_, 4u);
    EXPECT_EQ(live.heavy_budget_ms_, 46u);
    EXPECT_EQ(live.count_ratio_warn_, 0u);
}

// A file with only cmd elements: accepted, the six keys at their defaults, the dual queue off,
// the commands pinned and the learner untouched.
TEST_F(ChannelUpdateReload, OnlyPinnedCommands) {
    const std::uint64_t learn_word = ccd::learn_param_slot().load();
    const std::uint32_t epoch = ccd::learn_epoch_slot().load();
    const std::size_t retired_before = ccd::retired().tables_.size();
    // The empty cmd element is dropped, and the duplicate "move" stays in the stored list, but the
    // published count is 2, the distinct commands.
    const channel_update_reload_result r =
        reload_general("<dual_fifo><cmd>move</cmd><cmd></cmd><cmd>chat</cmd><cmd>move</cmd></dual_fifo>");
    ASSERT_TRUE(r.ok_);
    EXPECT_EQ(r.reason_, CHANNEL_UPDATE_REASON_NONE);
    channel_update_params defaults;
    EXPECT_TRUE(equal(in_effect(cfg_), defaults));
    EXPECT_EQ(dual_fifo_current().enabled_, 0u);
    EXPECT_EQ(ccd::published_pin_count(), 2u);
    EXPECT_EQ(ccd::pins().pins_, (std::vector<std::string>{"move", "chat", "move"}));
    // The list is marked clean once it has been published.
    EXPECT_FALSE(ccd::pins().dirty_);
    EXPECT_EQ(ccd::learn_param_slot().load(), learn_word);
    EXPECT_EQ(ccd::learn_epoch_slot().load(), epoch);
    EXPECT_FALSE(r.learn_enabled_);
    // With no learner keys the result reports epoch 0 and learning off, while the published
    // learner word and epoch stay as they were.
    EXPECT_EQ(r.learn_epoch_, 0u);
    EXPECT_NE(logs_.matching("[CONFIG_RELOAD]").back().text.find(" pin_count=2"), std::string::npos);

    // A later reload without cmd keeps the list and installs nothing.
    const std::size_t retired_after = ccd::retired().tables_.size();
    // Publishing the pin list may add retired tables. The next reload without cmd adds none and
    // keeps the count at 2.
    EXPECT_GE(retired_after, retired_before);
    ASSERT_TRUE(reload_general("<channel_update_quota>5</channel_update_quota>").ok_);
    EXPECT_EQ(ccd::retired().tables_.size(), retired_after);
    EXPECT_EQ(ccd::published_pin_count(), 2u);
}

// Learner parameters are published only by a file with learning keys; the epoch moves only when
// a compared setting changes.
TEST_F(ChannelUpdateReload, LearnerPublication) {
    const std::uint32_t epoch = ccd::learn_epoch_slot().load();
    // Learner keys are read both directly under dual_fifo (learn_enabled, learn_theta_ms) and
    // inside a learn element. Theta is given in ms and published in us: 7 becomes 7000.
    channel_update_reload_result r = reload_general(
        "<dual_fifo><learn_enabled>1</learn_enabled><learn_theta_ms>7</learn_theta_ms>"
        "<learn><epsilon_bp>300</epsilon_bp><window>64</window><hyst_x>4</hyst_x>"
        "<log_interval_ticks>50</log_interval_ticks></learn></dual_fifo>");
    ASSERT_TRUE(r.ok_);
    EXPECT_TRUE(r.learn_enabled_);
    EXPECT_EQ(r.learn_theta_us_, 7000u);
    EXPECT_EQ(r.learn_epsilon_bp_, 300u);
    EXPECT_EQ(r.learn_window_, 64u);
    EXPECT_EQ(r.learn_epoch_, epoch + 1);
    EXPECT_EQ(ccd::learn_gate_slot().load(), 1u);
    EXPECT_NE(logs_.matching("[CONFIG_RELOAD]").back().text.find(
                  " learn_enabled=1 learn_theta_us=7000 learn_epsilon_bp=300 learn_window=64 learn_hyst_x=4 "
                  "learn_log_interval_ticks=50 learn_epoch=" +
                  std::to_string(epoch + 1) + " "),
              std::string::npos);
    // No fallback line is written when every learner key is in range.
    EXPECT_EQ(logs_.count("V2.5-P03"), 0u);

    // Only the log interval changes: published, same epoch.
    r = reload_general(
        "<dual_fifo><learn_enabled>1</learn_enabled><learn_theta_ms>7</learn_theta_ms>"
        "<learn><epsilon_bp>300</epsilon_bp><window>64</window><hyst_x>4</hyst_x>"
        "<log_interval_ticks>9</log_interval_ticks></learn></dual_fifo>");
    // Changing only the log interval republishes the word but keeps the epoch at epoch + 1.
    EXPECT_EQ(r.learn_epoch_, epoch + 1);
    EXPECT_EQ(ccd::learn_packed::unpack(ccd::learn_param_slot().load()).log_interval_ticks_, 9u);

    // Without learning keys the learner stays as published.
    const std::uint64_t word = ccd::learn_param_slot().load();
    r = reload_general("<channel_update_quota>8</channel_update_quota>");
    // A file without learner keys reports epoch 0 and leaves the published word and epoch alone.
    EXPECT_EQ(r.learn_epoch_, 0u);
    EXPECT_EQ(ccd::learn_param_slot().load(), word);
    EXPECT_EQ(ccd::learn_epoch_slot().load(), epoch + 1);

    // The learner switched off: a new epoch.
    r = reload_general("<dual_fifo><learn_enabled>0</learn_enabled></dual_fifo>");
    EXPECT_FALSE(r.learn_enabled_);
    // Switching learning off is a compared change, so the epoch moves to epoch + 2 and the gate
    // slot drops to 0.
    EXPECT_EQ(r.learn_epoch_, epoch + 2);
    EXPECT_EQ(ccd::learn_gate_slot().load(), 0u);
}

TEST_F(ChannelUpdateReload, ObserveFlipIsAnyChange) {
    // The old interval is 5. Unparsable text falls back to 0, so "abc" counts as a change, just as
    // "0" does.
    const std::pair<const char*, bool> cases[] = {{"5", false}, {"6", true}, {"0", true}, {"abc", true}};
    for (const auto& c : cases) {
        reset();
        const channel_update_reload_result r = reload_general(std::string("<channel_update_observe_interval_ticks>") +
                                                              c.first + "</channel_update_observe_interval_ticks>");
        EXPECT_EQ(r.observe_flipped_, c.second) << c.first;
    }
}

// Storm report: the merged count goes first, whatever the reload itself does.
TEST_F(ChannelUpdateReload, StormLineThenTheReloadItself) {
    // The storm line comes first even though the reload itself then fails on the missing file. It
    // carries the old values on both sides and effect_at=none.
    const channel_update_reload_result r = reload_file(dir_.path() + "/absent.xml", 3);
    EXPECT_FALSE(r.ok_);
    EXPECT_EQ(r.reason_, CHANNEL_UPDATE_REASON_FILE_ERROR);
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "W [CONFIG_RELOAD] file=" + file_ +
                          " proc=cellapp:2 quota=7→7 budget=30→30 observe=5→5 result=REJECTED "
                          "reason=STORM_BLOCKED count=3 effect_at=none");
    EXPECT_EQ(got[1].rfind("W V2.5-P01 channel_update 热重载: 配置文件读取或解析失败: ", 0), 0u);
    EXPECT_EQ(got[2], "W " + result_line(before_values(), before_values(), "REJECTED", "FILE_ERROR", "none"));

    logs_.clear();
    // An accepted file with merged 1 writes three lines: kAllSix's budget 20 gives the guardrail
    // note, quota 40 is not below 32, and limit 300 fits the buffer.
    ASSERT_TRUE(reload_general(kAllSix, 1).ok_);
    ASSERT_EQ(logs_.records().size(), 3u);  // storm line, guardrail note, result line
    EXPECT_NE(logs_.records()[0].text.find("reason=STORM_BLOCKED count=1 "), std::string::npos);
}

// The retire-list warning comes once per process, before the first result line written while
// 512 or more tables are retired.
TEST_F(ChannelUpdateReload, RetiredTableWarningOnlyOnce) {
    while (ccd::retired().tables_.size() + 1 < RETIRED_TABLE_WARN_COUNT) ccd::learn_set_pins({"a"});
    // The loop stops one table short of the threshold, so this reload's pin publication retires
    // the 512th table.
    reload_general("<dual_fifo><cmd>b</cmd></dual_fifo>");
    EXPECT_EQ(ccd::retired().tables_.size(), RETIRED_TABLE_WARN_COUNT);
    std::vector<std::string> got = lines();
    ASSERT_GE(got.size(), 2u);
    const std::string warn = "W V2.5-P02 分类表 retire 张数超过 512（当前 512，累计 " +
                             std::to_string(ccd::retired().bytes_) +
                             " 字节）。★ 语义 = 有人在**热循环里发 SIGHUP**（运维异常，非设计缺陷）："
                             "旧表永不释放是为了消除读侧 use-after-free（合同 §三-C11），代价是每次装载留一份旧表 ⇒ "
                             "请检查是否有脚本高频重载配置。本告警**只报一次**。";
    // The warning is the line just before the result line, and it reports the accumulated retired
    // bytes.
    EXPECT_EQ(got[got.size() - 2], warn);
    EXPECT_NE(got.back().find(" retired_tables=512 "), std::string::npos);

    logs_.clear();
    // Both later reloads pass the threshold again, one with a new pin list and one rejected, yet
    // the warning does not come back and is no longer due.
    reload_general("<dual_fifo><cmd>c</cmd></dual_fifo>");
    reload_file(dir_.path() + "/absent.xml");
    EXPECT_EQ(logs_.count("V2.5-P02 分类表 retire"), 0u);
    EXPECT_FALSE(retired_table_warn_due());
}
