// The learner's step in the channel manager's tick: due publication, periodic re-evaluation
// and the "[P03_LEARN]" report lines (tick thread).
#include <algorithm>
#include <string>

#include "helper/boost_logger.h"
#include "helper/log_excerpt.h"
#include "server/classify/channel_classify_state.h"
#include "server/classify/learn_registry.h"
#include "server/config/dual_fifo_config.h"

namespace vorn {
namespace channel_classify_detail {

namespace {

// "%", "=" and every byte outside 0x21..0x7E as "%" and two upper-case hexadecimal digits.
std::string escape_command(const char* cmd, std::size_t n) {
    // Each escaped byte takes three characters, hence the n * 3 reservation; for example a space
    // (0x20) becomes "%20" and "=" becomes "%3D".
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(cmd[i]);
        if (b == '%' || b == '=' || b < 0x21 || b > 0x7E) {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

// Turns booleans into 0 or 1 so the report fields stay numeric.
int flag(bool b) { return b ? 1 : 0; }

}  // namespace

void learn_registry::learn_log_step(std::optional<std::int64_t> now_s) {
    // With the gate off, or on a thread other than the recorded tick thread, neither publishing
    // nor tick counting happens.
    if (learn_gate_slot().load(std::memory_order_relaxed) == 0 || !learn_tick_thread_ok()) return;
    // The due publication runs on every tick, even when no report is due on this one.
    learn_publish_tick_if_due();
    ++tick_seq_;
    const learn_packed p = params();
    // An interval of 0 turns reporting off. Otherwise only every log_interval_ticks-th tick
    // reaches re-evaluation; with 4, that is ticks 4, 8, 12 and so on.
    if (p.log_interval_ticks_ == 0 || tick_seq_ % p.log_interval_ticks_ != 0) return;
    // When the rate gate refuses, learn_tick is skipped too, so re-evaluation happens only on
    // ticks that are reported.
    if (!(now_s ? log_gate_.allow(*now_s) : log_gate_.allow())) return;

    learn_verdict rows[LEARN_LOG_DETAIL_MAX_ROWS];
    std::size_t changes = 0;
    learn_tick(rows, LEARN_LOG_DETAIL_MAX_ROWS, changes);
    // learn_tick counts every change but writes at most LEARN_LOG_DETAIL_MAX_ROWS rows.
    std::size_t filled = std::min(changes, LEARN_LOG_DETAIL_MAX_ROWS);
    // Queued graduations take the rows still free, oldest first; the others wait in order.
    while (filled < LEARN_LOG_DETAIL_MAX_ROWS && pending_count_ > 0) {
        // pending_head_ is the next write position, so the oldest entry sits pending_count_ slots
        // behind it. With head 2 and count 3, this is (2 + 8 - 3) % 8 = 7; after one is taken,
        // count 2 gives 0.
        const std::size_t oldest = (pending_head_ + LEARN_PENDING_CAP - pending_count_) % LEARN_PENDING_CAP;
        // Only the tier_change part is copied; valid_ is set on the next line.
        static_cast<tier_change&>(rows[filled]) = pending_[oldest];
        rows[filled].valid_ = true;
        --pending_count_;
        ++filled;
        // Graduations queued by learn_observe are added to the summary's tier_changes count, not
        // only shown as rows.
        ++changes;
    }
    write_report(p, learn_epoch_slot().load(std::memory_order_acquire), rows, filled, changes);
}

void learn_registry::write_report(const learn_packed& p, std::uint32_t epoch, const learn_verdict* rows,
                                  std::size_t filled, std::size_t changes) {
    // counters() walks all records to count the light ones.
    const snapshot s = counters();
    VORN_LOG(normal) << "[P03_LEARN]" << " seq:" << tick_seq_ << " tick:" << p.log_interval_ticks_
                     << " theta_us:" << p.theta_us_ << " epsilon_bp:" << p.epsilon_bp_
                     << " window_n:" << window_of(p) << " hyst_x:" << p.hyst_factor() << " epoch:" << epoch
                     << " cmds:" << s.cmds_ << " light:" << s.light_ << " samples:" << s.samples_
                     << " evict:" << s.evictions_ << " long_key:" << s.long_keys_ << " mem_bytes:" << s.mem_bytes_
                     << " pin:" << published_pin_count() << " dual_enabled:" << flag(dual_fifo_current().enabled_ != 0)
                     << " tier_changes:" << changes << " tier_retired_tables:" << s.retired_tables_
                     << " tier_retired_bytes:" << s.retired_bytes_ << " pending_dropped:" << s.pending_dropped_
                     << " tier_publish_capped:" << flag(s.publish_capped_) << " tier_publish_count:" << s.publish_count_;

    // Warns once per registry, the first time the retired table count reaches
    // TIER_RETIRE_WARN_COUNT; later reports only carry the numbers.
    if (s.retired_tables_ >= TIER_RETIRE_WARN_COUNT && !retire_warned_) {
        retire_warned_ = true;
        VORN_LOG(warning) << "V2.5-P03 档位快照表退役张数达到 " << TIER_RETIRE_WARN_COUNT << "（当前 "
                          << s.retired_tables_ << "，累计 " << s.retired_bytes_
                          << " 字节）。语义 = **档位在抖动**（反复毕业/开除）。"
                          << "旧表永不释放是为消除读侧 use-after-free（同 P02 §三-C11）⇒ "
                          << "请检查 θ/ε/滞回是否过紧。本告警**只报一次**。";
    }

    for (std::size_t i = 0; i < filled; ++i) {
        const learn_verdict& r = rows[i];
        // win_begin stops at 0 when the window holds more samples than were pushed. For example,
        // idx 100 and n 64 give 36, while idx 40 and n 64 give 0.
        VORN_LOG(normal) << "[P03_LEARN]" << "_CHG" << " seq:" << tick_seq_
                         << " cmd:" << log_excerpt{escape_command(r.cmd_, r.cmd_len_)} << " cmd_len:" << unsigned{r.cmd_len_}
                         << " rule:" << unsigned{r.rule_} << " tier:" << (r.light_ ? "light" : "heavy")
                         << " win_end:" << r.idx_ << " win_begin:" << (r.n_ > r.idx_ ? 0 : r.idx_ - r.n_)
                         << " n:" << r.n_ << " mean_us:" << r.mean_us_ << " max_us:" << r.max_us_
                         << " slow:" << r.slow_ << " slow_bp:" << r.slow_bp_ << " theta_us:" << p.theta_us_
                         << " epsilon_bp:" << p.epsilon_bp_ << " window_n:" << window_of(p)
                         << " hyst_x:" << p.hyst_factor() << " epoch:" << epoch;
    }
    // One extra line marks that rows were left out; the summary's tier_changes still holds the
    // full count.
    if (changes > LEARN_LOG_DETAIL_MAX_ROWS) {
        VORN_LOG(normal) << "[P03_LEARN]" << " ... 本轮档位变更明细已截断（上限 " << LEARN_LOG_DETAIL_MAX_ROWS
                         << " 条/次；汇总行的 tier_changes 是真实条数）";
    }
}

}  // namespace channel_classify_detail
}  // namespace vorn
