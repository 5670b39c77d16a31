// The summary of an observed tick: statistics, the latched dual-queue warnings, the guardrail
// and the "[P06_TICK]" report (tick thread).
#include <atomic>

#include "helper/boost_logger.h"
#include "server/channel/channel_log_gate.h"
#include "server/channel/channel_mgr.h"
#include "server/channel/channel_tick_guardrail.h"
#include "server/config/dual_fifo_config.h"
#include "server/config/server_config.h"

namespace vorn {

namespace {

// Latched until the next reload.
std::atomic<bool> s_heavy_backlog_warn_latch{false};
// Each latch is set with exchange, so only the call that flips it from false writes the warning;
// the per-tick flags in tick_stat are still set every tick.
std::atomic<bool> s_count_ratio_warn_latch{false};
// Written once per process.
std::atomic<bool> s_guardrail_warned{false};

int flag(bool b) { return b ? 1 : 0; }

}  // namespace

// Only the two dual-queue latches are re-armed; s_guardrail_warned stays set for the life of the
// process.
void channel_mgr::reset_warn_latches_for_reload() {
    s_heavy_backlog_warn_latch.store(false);
    s_count_ratio_warn_latch.store(false);
}

void channel_mgr::record_tick_stat(std::uint64_t drain_us, std::uint64_t drain_cpu_us, std::uint32_t interval) {
    tick_stat t;
    bool any_dual = false;
    for (const drain_candidate& c : candidates_) {
        channel::update_stat s;
        // Only channels holding a stat for this observation number count; the rest are reported
        // below as skipped.
        if (!c.ch->get_update_stat(observe_tick_seq_, s)) continue;
        ++t.channel_count_;
        t.all_.processed_ += s.processed_;
        t.all_.elapsed_us_ += s.elapsed_us_;
        if (s.budget_stopped_) ++t.budget_stopped_channels_;
        if (s.quota_limited_) ++t.quota_limited_channels_;
        if (s.dual_fifo_on_) {
            any_dual = true;
            t.light_processed_ += s.light_processed_;
            t.heavy_processed_ += s.heavy_processed_;
            t.light_depth_ += s.light_depth_;
            t.heavy_depth_ += s.heavy_depth_;
        }
    }
    const std::uint32_t listed = static_cast<std::uint32_t>(candidates_.size());
    // channel_count_ grows at most once per candidate, so it never exceeds listed; the check only
    // keeps the subtraction from wrapping.
    t.skipped_channels_ = listed > t.channel_count_ ? listed - t.channel_count_ : 0;
    const general_param& general = server_config::instance().general_param_;
    // Read from the live configuration, so a reload between ticks shows up in the next report.
    t.budget_ms_ = general.channel_update_time_budget_ms_.load(std::memory_order_relaxed);

    const dual_fifo_runtime_config dual = dual_fifo_current();
    // The dual-queue summary needs both the configuration switch and at least one drained channel
    // that ran with dual queues.
    if (dual.enabled_ != 0 && any_dual) {
        t.dual_fifo_on_ = true;
        t.light_budget_ms_ = dual.light_budget_ms_;
        t.heavy_budget_ms_ = dual.heavy_budget_ms_;
        t.ratio_ = dual.ratio_;
        const std::uint32_t backlog = dual.heavy_backlog_warn_;
        // A threshold of 0 turns this warning off; the compared depth is the sum of the heavy
        // depths over all counted channels.
        if (backlog != 0 && t.heavy_depth_ >= backlog) {
            t.heavy_backlog_warn_ = true;
            if (!s_heavy_backlog_warn_latch.exchange(true)) {
                VORN_LOG(warning) << "V2.5-P02 前置1 重队列积压: heavy_depth=" << t.heavy_depth_
                                  << " >= 阈值 heavy_backlog_warn=" << backlog << " light_depth=" << t.light_depth_
                                  << " 本拍 heavy_processed=" << t.heavy_processed_
                                  << " light_processed=" << t.light_processed_
                                  << "。★ 本告警**只报事实、不做任何自动调整**（批次 1 无自调）；"
                                  << "本告警**只报一次**。判读建议：重档积压持续升高说明重档预算不足，"
                                  << "由运维经 SIGHUP 调整 heavy_budget_ms / ratio（下一拍生效）。";
            }
        }
        const std::uint32_t u = dual.count_ratio_warn_;
        // Warns when light <= heavy / u. Example: u = 3 and heavy = 9 give a limit of 4, so light
        // = 3 warns and light = 4 does not; below u heavy packets it never warns.
        if (u != 0 && t.heavy_processed_ >= u && t.light_processed_ < t.heavy_processed_ / u + 1) {
            t.count_ratio_warn_ = true;
            if (!s_count_ratio_warn_latch.exchange(true)) {
                VORN_LOG(warning) << "V2.5-P02 前置3 比例偏离: 本拍按档出队条数 light=" << t.light_processed_
                                  << " heavy=" << t.heavy_processed_ << "，实际比 heavy:light 高于基准 count_ratio_warn="
                                  << u << ":1" << "（基准 = **出队条数比**，与预算切分比 ratio=" << t.ratio_
                                  << " 是**两个量**，勿混用）。"
                                  << "★ 本告警**只报事实、不做任何自动调整**（批次 1 无自调）；"
                                  << "本告警**只报一次**。";
            }
        }
    }

    const std::uint64_t channels = t.channel_count_;
    // Multiplied in 64 bits; for example 11 channels at 10 ms make 110 > 100 and count as overrun.
    t.budget_overrun_ = t.budget_ms_ != 0 && channels * t.budget_ms_ > kOverrunBudgetMs;
    t.wall_.elapsed_us_ = drain_us;
    // Stored before the report is thinned out, so get_last_tick_stat sees every observed tick,
    // logged or not.
    last_tick_stat_ = t;

    const std::uint64_t e_s_us = channel_guardrail_e_s_us(general.component_type_);
    // Checked against the measured period, while the report line quotes the nominal one.
    const bool guardrail =
        channel_tick_guardrail_overrun(channels, t.budget_ms_, e_s_us, CHANNEL_UPDATE_MEASURED_TICK_PERIOD_US);
    if (guardrail && !s_guardrail_warned.exchange(true)) {
        VORN_LOG(warning) << "V2.4-P04 整拍护栏判据不满足: C x (T + E[S]) > 实测周期。" << " 现值: C(通道数)=" << channels
                          << " T(budget_ms)=" << t.budget_ms_ << " E[S](us)=" << e_s_us
                          << " 周期(us)=" << CHANNEL_UPDATE_MEASURED_TICK_PERIOD_US
                          << " ⇒ C x (T + E[S]) = " << channels * (static_cast<std::uint64_t>(t.budget_ms_) * 1000 + e_s_us)
                          << "us > " << CHANNEL_UPDATE_MEASURED_TICK_PERIOD_US << "us。"
                          << " 本告警**只报一次**、且**不拒绝启动**；请下调 channel_update_time_budget_ms "
                          << "或减少同时接入的通道数。（★ 极值 S_max 属已知且接受的尾部，不参与本判据。）";
    }

    // The statistics and warnings above run on every observed tick; only the report lines are
    // limited to each interval-th tick and to what the log gate lets through.
    if (observe_tick_seq_ % interval != 0 || !p06_tick_log_gate().allow()) return;
    // tick_used_us is the drain time plus the nominal period, not a measured tick length.
    VORN_LOG(normal) << "[P06_TICK] seq:" << observe_tick_seq_
                     << " tick_used_us:" << drain_us + CHANNEL_UPDATE_NOMINAL_TICK_PERIOD_US
                     << " tick_period_us:" << CHANNEL_UPDATE_NOMINAL_TICK_PERIOD_US << " drain_us:" << drain_us
                     << " channels:" << t.channel_count_ << " skipped:" << t.skipped_channels_
                     << " packets:" << t.all_.processed_ << " per_channel_us:" << t.all_.elapsed_us_
                     << " budget_ms:" << t.budget_ms_ << " budget_stopped:" << t.budget_stopped_channels_
                     << " quota_limited:" << t.quota_limited_channels_ << " overrun:" << flag(t.budget_overrun_)
                     << " lua_update_us:" << lua_update_us_ << " guardrail_overrun:" << flag(guardrail)
                     << " drain_cpu_us:" << drain_cpu_us << " dual_fifo_on:" << flag(t.dual_fifo_on_)
                     << " light_ms:" << t.light_budget_ms_ << " heavy_ms:" << t.heavy_budget_ms_
                     << " ratio:" << t.ratio_ << " light_depth:" << t.light_depth_
                     << " heavy_depth:" << t.heavy_depth_ << " light_out:" << t.light_processed_
                     << " heavy_out:" << t.heavy_processed_ << " backlog_warn:" << flag(t.heavy_backlog_warn_)
                     << " count_ratio_warn:" << flag(t.count_ratio_warn_);
    log_tick_detail(t.channel_count_);
}

void channel_mgr::log_tick_detail(std::uint32_t drained) {
    std::size_t rows = 0;
    for (const drain_candidate& c : candidates_) {
        channel::update_stat s;
        if (!c.ch->get_update_stat(observe_tick_seq_, s)) continue;
        // Rows go to the first kReportDetailRows channels holding a stat; the next such channel
        // writes the line with the total instead and ends the loop, so with exactly that many
        // channels no total line is written.
        if (rows == kReportDetailRows) {
            VORN_LOG(normal) << "[P06_TICK] ... 其余通道明细省略 (共 " << drained << " 个)";
            return;
        }
        ++rows;
        VORN_LOG(normal) << "[P06_TICK]   ch:" << c.ch->get_channel_key() << " packets:" << s.processed_
                         << " elapsed_us:" << s.elapsed_us_ << " budget_stopped:" << flag(s.budget_stopped_)
                         << " quota_limited:" << flag(s.quota_limited_) << " light_depth:" << s.light_depth_
                         << " heavy_depth:" << s.heavy_depth_ << " light_out:" << s.light_processed_
                         << " heavy_out:" << s.heavy_processed_;
    }
}

}  // namespace vorn
