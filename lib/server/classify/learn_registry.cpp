/*
 * A tick-thread-only learner that keeps one record per command in an ordered map, plus an LRU list
 * of views into the map's keys, capped at LEARN_LRU_MAX. learn_observe admits the command, pushes
 * the sample into its window, and may graduate it at once, queuing the change. learn_tick
 * re-evaluates every record with new samples and flips tiers with hysteresis. Both set
 * tier_dirty_, and publish_capped and learn_publish_tick then build a fresh tier table from all
 * light records, swap it into the shared slot, and keep the old table on a retire list. An epoch
 * change restarts every window.
 */
#include "server/classify/learn_registry.h"

#include <algorithm>
#include <cstring>

#include "helper/boost_logger.h"

namespace vorn {
namespace channel_classify_detail {

std::atomic<std::uint64_t>& learn_tick_tid_slot() {
    // A value of 0 means no tick thread is recorded yet. Thread ids start at 1, so 0 never matches
    // a real thread.
    static std::atomic<std::uint64_t> slot{0};
    return slot;
}

std::uint64_t learn_thread_id() {
    static std::atomic<std::uint64_t> next{0};
    thread_local std::uint64_t id = 0;  // constant-initialised: no guard on every call
    // A thread's first call takes the next counter value plus one; the first thread gets 1, the
    // second gets 2.
    if (id == 0) id = next.fetch_add(1, std::memory_order_relaxed) + 1;
    return id;
}

learn_packed learn_registry::params() {
    // All parameters come from one atomic word, so one call never mixes fields from two
    // configurations.
    return learn_packed::unpack(learn_param_slot().load(std::memory_order_acquire));
}

std::uint32_t learn_registry::window_of(const learn_packed& p) {
    // Keeps the window within 2 to the ring capacity; for example, 300 becomes 256 and 1 becomes
    // 2.
    return std::clamp<std::uint32_t>(p.window(), 2, static_cast<std::uint32_t>(LEARN_RING_CAPACITY));
}

learn_registry& learn_registry::instance() {
    // Never destroyed: the tick thread may still report while the process exits.
    static learn_registry& registry = *new learn_registry();
    return registry;
}

void learn_registry::report_foreign_thread() {
    // exchange lets exactly one caller log, even when several foreign threads arrive at once.
    if (foreign_warned_.exchange(true)) return;
    VORN_LOG(error) << "V2.5-P03 学习态被非 tick 线程访问 ⇒ 已丢弃本次操作。"
                    << "无锁前提 = 只有 tick 线程访问它 ⇒ 若本行出现，请回到红线 9 "
                    << "重新论证并为登记表引入同步。本告警**只报一次**。";
}

bool learn_registry::learn_tick_thread_ok() {
    const std::uint64_t tick = learn_tick_tid_slot().load(std::memory_order_acquire);
    // Until a publication step records a tick thread, any thread passes this check.
    if (tick == 0 || tick == learn_thread_id()) return true;
    report_foreign_thread();
    return false;
}

bool learn_registry::claim_tick_thread() {
    const std::uint64_t me = learn_thread_id();
    std::uint64_t tick = 0;
    // The compare-exchange records this thread only when the slot is 0. If it fails, tick holds
    // the recorded id, and a match still counts as success.
    if (learn_tick_tid_slot().compare_exchange_strong(tick, me, std::memory_order_acq_rel) || tick == me) return true;
    report_foreign_thread();
    return false;
}

void learn_registry::sync_epoch(std::uint32_t epoch) {
    // The first epoch seen is only recorded. A later change restarts windows and decision points
    // but keeps each command's current tier.
    if (epoch_seen_ && epoch != last_epoch_) {
        for (auto& entry : recs_) {
            cmd_record& rec = entry.second;
            rec.win_.restart();
            rec.next_decide_idx_ = LEARN_MIN_SAMPLES;
            rec.last_stats_idx_ = 0;
        }
    }
    epoch_seen_ = true;
    last_epoch_ = epoch;
}

void learn_registry::evict_oldest() {
    // Called only when the map is full, so lru_ is not empty. Its back entry is the command
    // observed least recently.
    const auto it = recs_.find(lru_.back());
    lru_.pop_back();
    bytes_ -= it->first.size() + sizeof(cmd_record) + LEARN_PER_RECORD_OVERHEAD;
    // A light command that is evicted must vanish from the next published table.
    if (it->second.light_) tier_dirty_ = true;
    recs_.erase(it);
    ++evict_total_;
}

cmd_record& learn_registry::admit(std::string_view key) {
    const auto found = recs_.find(key);
    if (found != recs_.end()) {
        cmd_record& rec = found->second;
        // splice moves the list node to the front without invalidating the iterator held in
        // lru_pos_.
        lru_.splice(lru_.begin(), lru_, rec.lru_pos_);
        return rec;
    }
    // Evicting before inserting keeps the map at no more than LEARN_LRU_MAX records.
    if (recs_.size() >= LEARN_LRU_MAX) evict_oldest();
    const auto it = recs_.emplace(std::string(key), cmd_record()).first;
    cmd_record& rec = it->second;
    // This relies on learn_observe having rejected keys longer than LEARN_KEY_MAX. key_ has no
    // terminator, so key_len_ bounds it.
    std::memcpy(rec.key_, key.data(), key.size());
    rec.key_len_ = static_cast<std::uint8_t>(key.size());
    rec.key_hash_ = command_tag(key.data(), key.size());
    // The view points at the key stored in the map node, which keeps its address until the node is
    // erased.
    lru_.push_front(it->first);
    rec.lru_pos_ = lru_.begin();
    bytes_ += key.size() + sizeof(cmd_record) + LEARN_PER_RECORD_OVERHEAD;
    return rec;
}

tier_change learn_registry::change_of(const cmd_record& rec, std::uint8_t rule, const window_stats& st) const {
    tier_change c;
    c.light_ = rec.light_;
    c.rule_ = rule;
    c.idx_ = rec.win_.idx_;
    c.n_ = st.n_;
    c.mean_us_ = st.mean_us_;
    c.max_us_ = st.max_us_;
    c.slow_ = st.slow_;
    c.slow_bp_ = st.slow_bp_;
    std::memcpy(c.cmd_, rec.key_, rec.key_len_);
    // cmd_ has one byte more than LEARN_KEY_MAX, which leaves room for the terminator.
    c.cmd_[rec.key_len_] = '\0';
    c.cmd_len_ = rec.key_len_;
    return c;
}

void learn_registry::learn_observe(const char* key, std::size_t key_len, std::uint64_t us) {
    if (key == nullptr || key_len == 0) return;
    const learn_packed p = params();
    if (p.enabled_ == 0 || !learn_tick_thread_ok()) return;
    // The epoch is published after the parameter word: a window is never judged by the
    // parameters of a later epoch than the one it was restarted for.
    sync_epoch(learn_epoch_slot().load(std::memory_order_acquire));
    // Overlong keys are only counted and are never admitted, so they take no record.
    if (key_len > LEARN_KEY_MAX) {
        ++long_key_;
        return;
    }

    cmd_record& rec = admit(std::string_view(key, key_len));
    const std::uint32_t w = window_of(p);
    rec.win_.push(us, w);
    ++sample_total_;

    // Only heavy commands with a full window that have reached their decision point are judged
    // here; demotion is left to learn_tick.
    if (rec.light_ || rec.win_.n_ < w || rec.win_.idx_ < rec.next_decide_idx_) return;
    const window_stats st = rec.win_.stats(w, p.theta_us_);
    // For example, with theta 500 and epsilon 100 bp, a mean of 420 µs with 0 slow samples out of
    // 64 (0 bp) graduates.
    if (st.mean_us_ < p.theta_us_ && st.slow_bp_ < p.epsilon_bp_) {
        rec.light_ = true;
        // The next decision waits half a window, for example 32 more samples when w is 64.
        rec.next_decide_idx_ = rec.win_.idx_ + w / 2;
        tier_dirty_ = true;
        learn_pending_push(change_of(rec, 1, st));
    }
    // Recording this index makes learn_tick skip the record until another sample arrives.
    rec.last_stats_idx_ = rec.win_.idx_;
}

void learn_registry::learn_pending_push(const pending_chg& chg) {
    if (!learn_tick_thread_ok()) return;
    pending_chg& slot = pending_[pending_head_];
    slot = chg;
    // The length is clamped so the terminator's index stays inside cmd_.
    slot.cmd_len_ = static_cast<std::uint8_t>(std::min<std::size_t>(chg.cmd_len_, LEARN_KEY_MAX));
    slot.cmd_[slot.cmd_len_] = '\0';
    // The head always advances. When the queue is full, the slot just written held the oldest
    // entry, so the count stays and the loss is counted in pending_drop_.
    pending_head_ = (pending_head_ + 1) % LEARN_PENDING_CAP;
    if (pending_count_ == LEARN_PENDING_CAP)
        ++pending_drop_;
    else
        ++pending_count_;
}

void learn_registry::learn_tick(learn_verdict* out, std::size_t capacity, std::size_t& out_n) {
    out_n = 0;
    const learn_packed p = params();
    if (p.enabled_ == 0 || !learn_tick_thread_ok()) return;
    sync_epoch(learn_epoch_slot().load(std::memory_order_acquire));

    const std::uint32_t w = window_of(p);
    // For w of 64 or more, min_samples is half the window (w = 256 gives 128); below that it is
    // 32, and needed caps it at w (w = 16 gives 16).
    const std::uint32_t min_samples = w < 64 ? LEARN_MIN_SAMPLES : w / 2;
    // A window smaller than min_samples is judged once it is full: it never holds more.
    const std::uint32_t needed = std::min(min_samples, w);
    // Demotion uses looser limits than graduation; for example, theta 500 with a hysteresis factor
    // of 2 demotes only above 1000 µs.
    const std::uint64_t demote_mean = std::uint64_t{p.theta_us_} * p.hyst_factor();
    const std::uint64_t demote_slow_bp = std::uint64_t{p.epsilon_bp_} * p.hyst_factor();
    std::size_t changes = 0;
    for (auto& entry : recs_) {
        cmd_record& rec = entry.second;
        const std::uint64_t idx = rec.win_.idx_;
        // A record is skipped when its window is too thin, it has no new sample since the last
        // check, or it has not reached its next decision point.
        if (rec.win_.n_ < needed || idx == rec.last_stats_idx_ || idx < rec.next_decide_idx_) continue;
        const window_stats st = rec.win_.stats(w, p.theta_us_);
        rec.last_stats_idx_ = idx;
        std::uint8_t rule = 0;
        if (rec.light_) {
            if (st.mean_us_ > demote_mean || st.slow_bp_ > demote_slow_bp) rule = 2;
        } else if (st.mean_us_ < p.theta_us_ && st.n_ >= w && st.slow_bp_ < p.epsilon_bp_) {
            rule = 1;
        }
        if (rule == 0) continue;
        rec.light_ = !rec.light_;
        // The next decision comes min_samples later; for example, idx 300 with 128 gives 428.
        rec.next_decide_idx_ = idx + min_samples;
        tier_dirty_ = true;
        // Changes beyond capacity are still applied and counted; only their rows are dropped.
        if (changes < capacity) {
            learn_verdict& row = out[changes];
            static_cast<tier_change&>(row) = change_of(rec, rule, st);
            row.valid_ = true;
        }
        ++changes;
    }
    // Publishes at once, within the cap, instead of waiting for the throttled step.
    publish_capped();
    out_n = changes;
}

void learn_registry::learn_publish_tick() {
    // The claim comes first, so the first publication step records the tick thread even when
    // nothing is dirty.
    if (!claim_tick_thread() || !tier_dirty_) return;
    tier_dirty_ = false;
    auto* table = new tier_table();
    for (const auto& entry : recs_) {
        // At most LEARN_LRU_MAX (512) records fit into a table of TIER_TABLE_CAP (1024) slots, so
        // insert_light never finds it full.
        if (entry.second.light_) table->insert_light(entry.second.key_hash_);
    }
    // Readers see either the old table or the new one. The old one is kept, not freed, because a
    // reader may still hold it.
    const tier_table* old = tier_table_slot().exchange(table, std::memory_order_acq_rel);
    if (old != nullptr) {
        retire_.tables_.push_back(old);
        retire_.bytes_ += TIER_TABLE_BYTES;
    }
    ++publish_count_;
    tier_retired_tables_ = retire_.tables_.size();
    tier_retired_bytes_ = retire_.bytes_;
}

void learn_registry::publish_capped() {
    // Nothing changed: nothing to publish, and nothing held back by the cap.
    if (!tier_dirty_) return;
    // With a cap of 1024, publishing goes on while fewer than 1023 tables are retired. The retire
    // list never shrinks and tier_dirty_ stays set, so once capped every later call lands below.
    if (retire_.tables_.size() < LEARN_TIER_TABLE_HARD_CAP - 1) {
        learn_publish_tick();
        return;
    }
    publish_capped_ = true;
    if (publish_cap_warned_) return;
    publish_cap_warned_ = true;
    VORN_LOG(warning) << "V2.5-P03 档位快照表达硬上限 " << LEARN_TIER_TABLE_HARD_CAP << "（已退役 "
                      << retire_.tables_.size() << " 张、" << retire_.bytes_ << " 字节）⇒ **已停止发布**。"
                      << "**档位已冻结：后续档位变更（毕业/开除）不再生效**，"
                      << "分类按冻结那一刻的档位路由（不崩溃）。"
                      << "级别为 WARNING 而非 ERROR：这是**容量安全阀带来的功能降级**，不是故障。"
                      << "★ 后续请以 **C4 行的 `tier_publish_capped:` 字段**持续观测。"
                      << "若需恢复：检查 θ/ε/滞回是否过紧导致档位反复抖动。本告警**只报一次**。";
}

void learn_registry::learn_publish_tick_if_due() {
    if (!claim_tick_thread()) return;
    // Publishes on every LEARN_PUBLISH_THROTTLE_TICKS-th call, that is calls 8, 16 and so on;
    // calls in between only count.
    if (++publish_ticks_since_ < LEARN_PUBLISH_THROTTLE_TICKS) return;
    publish_ticks_since_ = 0;
    publish_capped();
}

const cmd_record* learn_registry::find(std::string_view cmd) const {
    const auto it = recs_.find(cmd);
    // The pointer stays valid only until that record is evicted.
    return it == recs_.end() ? nullptr : &it->second;
}

learn_registry::snapshot learn_registry::counters() const {
    snapshot s;
    s.cmds_ = recs_.size();
    for (const auto& entry : recs_) s.light_ += entry.second.light_ ? 1 : 0;
    s.samples_ = sample_total_;
    s.evictions_ = evict_total_;
    s.long_keys_ = long_key_;
    // Memory includes retired tables, since they are never freed.
    s.mem_bytes_ = bytes_ + tier_retired_bytes_;
    s.pending_dropped_ = pending_drop_;
    s.retired_tables_ = tier_retired_tables_;
    s.retired_bytes_ = tier_retired_bytes_;
    s.publish_capped_ = publish_capped_;
    s.publish_count_ = publish_count_;
    return s;
}

void learn_observe(const char* key, std::size_t key_len, std::uint64_t us) {
    // Uses the process-wide learner.
    learn_registry::instance().learn_observe(key, key_len, us);
}

void learn_log_step() { learn_registry::instance().learn_log_step(); }

}  // namespace channel_classify_detail
}  // namespace vorn
