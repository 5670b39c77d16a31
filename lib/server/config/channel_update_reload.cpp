/*
 * Carries out a SIGHUP reload of the six channel-update keys together with the dual-queue and
 * learning settings, and writes one "[CONFIG_RELOAD]" summary line per outcome.
 * reload_channel_update snapshots the values in effect, then loads and parses the file. It rejects
 * the whole reload on a file error, on a file with no whitelisted key, or on a failed dual-queue
 * build. Only after those checks does it log per-key fallbacks, apply the quota-0 rule, store the
 * new values into general_param and hand the dual-queue and learning settings to their own apply
 * and publish steps. Each return is preceded by exactly one channel_update_broadcast, and a
 * process-wide latch limits the retired-table warning to a single report.
 */
#include "server/config/channel_update_reload.h"

#include <exception>
#include <vector>

#include <fmt/format.h>

#include "helper/boost_logger.h"
#include "server/classify/channel_classify_state.h"
#include "server/channel/channel_tick_guardrail.h"
#include "server/config/config_tree.h"
#include "server/config/dual_fifo_config.h"
#include "server/config/server_config.h"
#include "shared/byte_buffer.h"
#include "shared/common.h"

namespace vorn {

namespace {

// Positional arguments repeat each old value on both sides of the arrow, so this line always shows
// quota, budget and observe unchanged; count is the merged_count argument.
const char* const kStormLine =
    "[CONFIG_RELOAD] file={0} proc={1} quota={2}→{2} budget={3}→{3} observe={4}→{4} "
    "result=REJECTED reason=STORM_BLOCKED count={5} effect_at=none";

// Twenty-nine placeholders filled strictly in order by channel_update_broadcast; a new field must
// be added at the same position in both this text and the argument list.
const char* const kResultLine =
    "[CONFIG_RELOAD] file={} proc={} quota={}→{} budget={}→{} observe={}→{} pkt_limit={}→{} "
    "auto_ban={}→{} ban_thr={}→{} eff=quota={},budget={} result={} reason={} effect_at={} "
    "retired_tables={} retired_bytes={} learn_enabled={} learn_theta_us={} learn_epsilon_bp={} "
    "learn_window={} learn_hyst_x={} learn_log_interval_ticks={} learn_epoch={} pin_count={}";

const char* const kFileError =
    "V2.5-P01 channel_update 热重载: 配置文件读取或解析失败: {0} 文件:{1} "
    "⇒ 三键保持旧值（last-good-value）";

const char* const kNotInWhitelist =
    "V2.5-P01/P02/P03 热重载拒绝: 文件内未出现任何白名单键（NOT_IN_WHITELIST） 文件:{0} "
    "白名单: channel_update_quota / channel_update_time_budget_ms / "
    "channel_update_observe_interval_ticks /serverapp.general.packet_str_hard_limit "
    "/serverapp.general.client_auto_ban_enabled /serverapp.general.client_auto_ban_threshold / "
    "dual_fifo.enabled / dual_fifo.ratio / dual_fifo.light_budget_ms / dual_fifo.heavy_budget_ms / "
    "dual_fifo.count_ratio_warn / dual_fifo.heavy_backlog_warn / dual_fifo.cmd / "
    "dual_fifo.learn_enabled / dual_fifo.learn_theta_ms / dual_fifo.learn_epsilon_bp / "
    "dual_fifo.learn_window / dual_fifo.learn_hyst_x / dual_fifo.learn_log_interval_ticks "
    "⇒ 三键与分档/学习配置均保持旧值；请确认改的是目标进程的 serverapp.general 段。";

const char* const kSplitRejected =
    "V2.5-P02 分档配置重载拒绝: {0} 文件:{1} ⇒ 三键与分档配置**全部保持旧值**（本次 SIGHUP "
    "不生效）。 处置: 二选一 —— 只给 ratio（由 total 自动切分），或只给 "
    "light_budget_ms/heavy_budget_ms（显式优先）。";

const char* const kFallback1B =
    "V2.1-P06 配置兜底（本次 SIGHUP 重载）: channel_update_quota=0 但 "
    "channel_update_time_budget_ms={0} 已启用 ⇒ 生效值: 配额=32（合同推荐保险丝档 "
    "CHANNEL_UPDATE_RECOMMENDED_FUSE_QUOTA） 预算={0}（不变）。服务继续运行。";

const char* const kFallback1A =
    "V2.1-P06 配置兜底（本次 SIGHUP 重载）: channel_update_quota=0 且 "
    "channel_update_time_budget_ms=0 ⇒ 生效值: 配额=4（出厂默认 CHANNEL_UPDATE_QUOTA_DEFAULT） "
    "预算=0（不变）。服务继续运行。";

const char* const kQuotaHint =
    "V2.1-P06 配置提示（本次 SIGHUP 重载）: 已启用时间预算(channel_update_time_budget_ms={0}) 但 "
    "channel_update_quota={1} 仍是收紧值 < 32。本次仍按配置值生效。";

const char* const kGuardrailNote =
    "V2.4-P04 整拍护栏判据（本次 SIGHUP 重载）: 现值: T(budget_ms)={0} E[S](us)=6500 "
    "周期(us)=101850 => break-even 通道数 C*={1}";

const char* const kGuardrailWarning =
    "V2.4-P04 整拍护栏判据不满足（配置侧，本次 SIGHUP 重载）: 即使**只有 1 个通道**，1 x ({0}ms "
    "+ 6500us) 也已超过实测周期 101850us ⇒ 必然超期。现值: budget_ms={0} E[S]=6500us "
    "周期=101850us C*=0。 处置: **不拒绝生效**；请下调 channel_update_time_budget_ms。";

const char* const kLearnFallback =
    "V2.5-P03 学习键越界回落（本次重载**不拒绝**，只回落）: {0} —— 其余键照常生效；"
    "若需修正请改后再发 SIGHUP。";

const char* const kRetiredTables =
    "V2.5-P02 分类表 retire 张数超过 512（当前 {0}，累计 {1} 字节）。★ 语义 = 有人在**热循环里发 "
    "SIGHUP**（运维异常，非设计缺陷）：旧表永不释放是为了消除读侧 use-after-free（合同 §三-C11），"
    "代价是每次装载留一份旧表 ⇒ 请检查是否有脚本高频重载配置。本告警**只报一次**。";

const char* const kEffectNone = "none";

// Once-only latch for the retired-table warning: set on the first report, never cleared, touched
// by the main thread only.
bool s_retired_table_warned = false;

// Each of the six atomics is loaded separately, so this is a per-field read, not one atomic
// snapshot; the reload uses it as both the old and the provisional new values.
channel_update_params values_in_effect(const general_param& g) {
    channel_update_params p;
    p.quota_ = g.channel_update_quota_.load();
    p.budget_ms_ = g.channel_update_time_budget_ms_.load();
    p.observe_interval_ticks_ = g.channel_update_observe_interval_ticks_.load();
    p.packet_str_hard_limit_ = g.packet_str_hard_limit_.load();
    p.client_auto_ban_enabled_ = g.client_auto_ban_enabled_.load();
    p.client_auto_ban_threshold_ = g.client_auto_ban_threshold_.load();
    return p;
}

// Accepted remark: OUT_OF_RANGE over PARSE_ERROR over none.
channel_update_reject_reason remark_of(const channel_update_parse_result& keys) {
    // Any OUT_OF_RANGE wins at once; otherwise any PARSE_ERROR gives PARSE_ERROR, else NONE. E.g.
    // statuses OK, PARSE_ERROR, OUT_OF_RANGE give OUT_OF_RANGE. The reload uses this only as a
    // remark on an accepted reload, never to reject.
    const channel_update_key_status statuses[] = {
        keys.quota_status_,
        keys.budget_status_,
        keys.observe_status_,
        keys.packet_str_hard_limit_status_,
        keys.client_auto_ban_enabled_status_,
        keys.client_auto_ban_threshold_status_,
    };
    bool parse_error = false;
    for (channel_update_key_status s : statuses) {
        if (s == CHANNEL_UPDATE_KEY_OUT_OF_RANGE) return CHANNEL_UPDATE_REASON_OUT_OF_RANGE;
        parse_error = parse_error || s == CHANNEL_UPDATE_KEY_PARSE_ERROR;
    }
    return parse_error ? CHANNEL_UPDATE_REASON_PARSE_ERROR : CHANNEL_UPDATE_REASON_NONE;
}

}  // namespace

// NONE and any value outside the enum fall through to "-".
const char* channel_update_reason_name(channel_update_reject_reason reason) {
    switch (reason) {
    case CHANNEL_UPDATE_REASON_FILE_ERROR:
        return "FILE_ERROR";
    case CHANNEL_UPDATE_REASON_PARSE_ERROR:
        return "PARSE_ERROR";
    case CHANNEL_UPDATE_REASON_BAD_TYPE:
        return "BAD_TYPE";
    case CHANNEL_UPDATE_REASON_OUT_OF_RANGE:
        return "OUT_OF_RANGE";
    case CHANNEL_UPDATE_REASON_NOT_IN_WHITELIST:
        return "NOT_IN_WHITELIST";
    case CHANNEL_UPDATE_REASON_STORM_BLOCKED:
        return "STORM_BLOCKED";
    case CHANNEL_UPDATE_REASON_NONE:
        break;
    }
    return "-";
}

std::string channel_update_proc_id(COMPONENT_TYPE type, std::uint32_t component_id) {
    return std::string(COMPONENT_NAME_EX(type)) + ":" + std::to_string(component_id);
}

// Below RETIRED_TABLE_WARN_COUNT it returns false without setting the latch, so the check repeats
// on every broadcast until the threshold is first reached.
bool retired_table_warn_due() {
    if (s_retired_table_warned) return false;
    if (channel_classify_detail::retired().tables_.size() < RETIRED_TABLE_WARN_COUNT) return false;
    s_retired_table_warned = true;
    return true;
}

void channel_update_broadcast(const std::string& file, const std::string& proc, const channel_update_params& old_values,
                              const channel_update_params& new_values, std::uint32_t eff_quota,
                              std::uint32_t eff_budget_ms, bool ok, channel_update_reject_reason reason,
                              const char* effect_at) {
    // The same retire list feeds both the one-time warning, logged before the result line, and the
    // table and byte counts in the line itself.
    const channel_classify_detail::retire_list& retired = channel_classify_detail::retired();
    if (retired_table_warn_due()) {
        VORN_LOG(warning) << fmt::format(kRetiredTables, retired.tables_.size(), retired.bytes_);
    }
    // The learner settings travel packed in one word; one acquire load and unpack gives a
    // consistent set of learner fields, while epoch and pin count are read separately.
    const channel_classify_detail::learn_packed learn = channel_classify_detail::learn_packed::unpack(
        channel_classify_detail::learn_param_slot().load(std::memory_order_acquire));
    const std::string line = fmt::format(
        kResultLine, file, proc, old_values.quota_, new_values.quota_, old_values.budget_ms_, new_values.budget_ms_,
        old_values.observe_interval_ticks_, new_values.observe_interval_ticks_, old_values.packet_str_hard_limit_,
        new_values.packet_str_hard_limit_, old_values.client_auto_ban_enabled_, new_values.client_auto_ban_enabled_,
        old_values.client_auto_ban_threshold_, new_values.client_auto_ban_threshold_, eff_quota, eff_budget_ms,
        ok ? "OK" : "REJECTED", channel_update_reason_name(reason), effect_at, retired.tables_.size(),
        retired.bytes_, learn.enabled_, learn.theta_us_, learn.epsilon_bp_, learn.window(), learn.hyst_factor(),
        learn.log_interval_ticks_, channel_classify_detail::learn_epoch_slot().load(std::memory_order_acquire),
        channel_classify_detail::published_pin_count());
    // Accepted reloads log at normal level and rejected ones at warning level, so a rejection
    // stands out in the log.
    if (ok) {
        VORN_LOG(normal) << line;
    } else {
        VORN_LOG(warning) << line;
    }
}

channel_update_reload_result server_config::reload_channel_update(const std::string& config_file,
                                                                  std::uint32_t merged_count) {
    general_param& g = general_param_;
    const std::string proc = channel_update_proc_id(g.component_type_, g.component_id_);

    channel_update_reload_result result;
    result.p09_relevant_ = g.component_type_ == CELLAPP_TYPE;
    // new_ and the effective quota and budget start equal to the old values, so any rejection
    // reports that nothing changed.
    result.old_ = values_in_effect(g);
    result.new_ = result.old_;
    result.eff_quota_ = result.old_.quota_;
    result.eff_budget_ms_ = result.old_.budget_ms_;

    // Records the reason, writes the rejection line with effect_at "none" and returns a copy of
    // the result; the stores further down are never reached.
    auto reject = [&](channel_update_reject_reason reason) {
        result.reason_ = reason;
        channel_update_broadcast(config_file, proc, result.old_, result.new_, result.eff_quota_,
                                 result.eff_budget_ms_, false, reason, kEffectNone);
        return result;
    };

    // A nonzero merged_count only adds the storm line; the reload then carries on with the file as
    // usual.
    if (merged_count != 0) {
        VORN_LOG(warning) << fmt::format(kStormLine, config_file, proc, result.old_.quota_, result.old_.budget_ms_,
                                         result.old_.observe_interval_ticks_, merged_count);
    }

    config_tree::tree tree;
    // Any exception while loading or parsing the file rejects with FILE_ERROR before any key is
    // read.
    try {
        tree = config_tree::load(config_file);
    } catch (const std::exception& e) {
        VORN_LOG(warning) << fmt::format(kFileError, e.what(), config_file);
        return reject(CHANNEL_UPDATE_REASON_FILE_ERROR);
    }

    const channel_update_parse_result keys = parse_channel_update_params(tree);
    // Per-key fallbacks never reject; this remark is carried into the accepted result line.
    const channel_update_reject_reason remark = remark_of(keys);

    // Rejects only when none of the six elements and no dual-queue key exist; keys that are
    // present but invalid pass this check.
    if (keys.present_keys_ == 0 && !dual_fifo_key_present(tree)) {
        VORN_LOG(warning) << fmt::format(kNotInWhitelist, config_file);
        return reject(CHANNEL_UPDATE_REASON_NOT_IN_WHITELIST);
    }

    // The dual-queue split is built against the budget as parsed (already the default if it was
    // invalid); the quota-0 rule below never changes the budget.
    const std::uint32_t budget = keys.budget_ms_;
    dual_fifo_runtime_config dual;
    std::vector<std::string> cmds;
    std::string detail;
    // A failed build rejects everything, the six keys included, and is reported as OUT_OF_RANGE.
    // On success, detail may still hold learn-key fallback text that is logged further down.
    if (!dual_fifo_build_config(tree, budget, dual, cmds, detail)) {
        VORN_LOG(warning) << fmt::format(kSplitRejected, detail, config_file);
        return reject(CHANNEL_UPDATE_REASON_OUT_OF_RANGE);
    }

    // Accepted from here on.
    for (std::size_t i = 0; i < CHANNEL_UPDATE_KEY_COUNT; ++i) {
        // Walks keys by numeric index, relying on channel_update_key values 0 to 5 being
        // contiguous.
        const auto key = static_cast<channel_update_key>(i);
        const std::string text = channel_update_key_reload_warning(key, keys.key(key));
        if (!text.empty()) VORN_LOG(warning) << text;
    }

    // Keys that fell back already hold their defaults here.
    channel_update_params fresh;
    fresh.quota_ = keys.quota_;
    fresh.budget_ms_ = budget;
    fresh.observe_interval_ticks_ = keys.observe_interval_ticks_;
    fresh.packet_str_hard_limit_ = keys.packet_str_hard_limit_;
    fresh.client_auto_ban_enabled_ = keys.client_auto_ban_enabled_;
    fresh.client_auto_ban_threshold_ = keys.client_auto_ban_threshold_;
    // 1B and 1A always warn. With no fallback, a nonzero budget with a quota under 32 only warns
    // and the configured quota still applies, e.g. budget 10 with quota 8.
    switch (channel_update_validate_apply(fresh)) {
    case CHANNEL_UPDATE_FALLBACK_1B:
        VORN_LOG(warning) << fmt::format(kFallback1B, budget);
        break;
    case CHANNEL_UPDATE_FALLBACK_1A:
        VORN_LOG(warning) << kFallback1A;
        break;
    case CHANNEL_UPDATE_FALLBACK_NONE:
        if (budget != 0 && fresh.quota_ < CHANNEL_UPDATE_RECOMMENDED_FUSE_QUOTA) {
            VORN_LOG(warning) << fmt::format(kQuotaHint, budget, fresh.quota_);
        }
        break;
    }

    // Checks the new hard limit against the configured inner read buffer size, tagged as a reload.
    log_read_buffer_size_guard(fresh.packet_str_hard_limit_, s_handler_pool_param_.inner_read_buffer_size, "reload");

    // Cleared on every accepted reload and set again only when the guardrail allows zero channels;
    // a budget of 0 skips the check and leaves it cleared.
    s_channel_guardrail_config_warn_latch = false;
    if (budget != 0) {
        const std::uint64_t max_channels = channel_guardrail_max_channels(
            budget, channel_guardrail_e_s_us(g.component_type_), CHANNEL_UPDATE_MEASURED_TICK_PERIOD_US);
        VORN_LOG(normal) << fmt::format(kGuardrailNote, budget, max_channels);
        if (max_channels == 0) {
            s_channel_guardrail_config_warn_latch = true;
            VORN_LOG(warning) << fmt::format(kGuardrailWarning, budget);
        }
    }

    // Stores come only after every rejection check, so a rejected reload never changes any of the
    // six keys. The byte_buffer limit is set before its general_param copy.
    g.channel_update_quota_.store(fresh.quota_);
    g.channel_update_time_budget_ms_.store(fresh.budget_ms_);
    g.channel_update_observe_interval_ticks_.store(fresh.observe_interval_ticks_);
    byte_buffer::set_str_hard_limit(fresh.packet_str_hard_limit_);
    g.packet_str_hard_limit_.store(fresh.packet_str_hard_limit_);
    g.client_auto_ban_enabled_.store(fresh.client_auto_ban_enabled_);
    g.client_auto_ban_threshold_.store(fresh.client_auto_ban_threshold_);

    // Dual-queue settings and pinned commands are applied after the six keys are stored.
    dual_fifo_apply_reload(dual, cmds);

    // Learning values are published and reported only when the file carried learning keys;
    // otherwise the result's learn fields stay false and zero.
    if (dual.learn_present_) {
        const learn_publication learn = learn_publish(dual);
        result.learn_enabled_ = learn.enabled_ != 0;
        result.learn_theta_us_ = learn.theta_us_;
        result.learn_epsilon_bp_ = learn.epsilon_bp_;
        result.learn_window_ = learn.window_;
        result.learn_epoch_ = learn.epoch_;
        if (!detail.empty()) VORN_LOG(warning) << fmt::format(kLearnFallback, detail);
    }

    result.ok_ = true;
    result.reason_ = remark;
    // Compared against the values captured at entry, not against what the file asked for.
    result.observe_flipped_ = fresh.observe_interval_ticks_ != result.old_.observe_interval_ticks_;
    result.new_ = fresh;
    result.eff_quota_ = fresh.quota_;
    result.eff_budget_ms_ = fresh.budget_ms_;
    result.dual_fifo_enabled_ = dual.enabled_ != 0;
    result.dual_fifo_light_ms_ = dual.light_budget_ms_;
    result.dual_fifo_heavy_ms_ = dual.heavy_budget_ms_;
    result.dual_fifo_ratio_ = dual.ratio_;
    // routerapp reports the change as "immediate", every other process type as "next_tick".
    channel_update_broadcast(config_file, proc, result.old_, result.new_, result.eff_quota_, result.eff_budget_ms_,
                             true, remark, g.component_type_ == ROUTERAPP_TYPE ? "immediate" : "next_tick");
    return result;
}

}  // namespace vorn
