// The command tier learner: decides from measured service times which game commands are
// cheap enough to be served from the light queue, and publishes its decisions as immutable
// tier tables that classify() reads (channel_tier_table.h).
//
// The channel drain reports every timed packet that carries a command (learn_observe). A
// command whose window of recent samples is full, with a mean below theta and a share of
// slow samples (above theta) below epsilon, graduates to light; a light command whose mean
// or slow share exceeds hysteresis times those limits is demoted again on re-evaluation.
// Parameters, switch and epoch are the atomic slots of channel_classify_state.h, written by
// the configuration; a changed epoch restarts every command's window.
//
// Threads: all learner state belongs to the tick thread and has no lock. Every entry point
// first checks its caller against the recorded tick thread (learn_tick_tid_slot, recorded by
// the first publication step); a call from another thread is dropped, with one error line
// per registry. The tier table slot is the only learner state other threads read.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/channel/channel_log_gate.h"
#include "server/classify/channel_classify.h"
#include "server/classify/channel_classify_state.h"
#include "server/classify/channel_tier_table.h"
#include "server/classify/learn_sample_window.h"

namespace vorn {
namespace channel_classify_detail {

constexpr std::size_t LEARN_LRU_MAX = 512;                // commands held at most
constexpr std::uint32_t LEARN_MIN_SAMPLES = 32;           // first decision point of a new command
constexpr std::uint32_t LEARN_PUBLISH_THROTTLE_TICKS = 8; // ticks between due publication checks
constexpr std::size_t LEARN_TIER_TABLE_HARD_CAP = 1024;   // tier tables published at most
constexpr std::size_t TIER_RETIRE_WARN_COUNT = 512;       // retired tables that make the report warn
constexpr std::size_t LEARN_LOG_DETAIL_MAX_ROWS = 8;      // change rows per log step
constexpr std::size_t LEARN_PER_RECORD_OVERHEAD = 96;     // accounted bytes per command beyond its record
constexpr std::size_t LEARN_PENDING_CAP = 8;              // queued graduations
constexpr std::size_t TIER_TABLE_BYTES = TIER_TABLE_CAP * sizeof(std::uint64_t);

// Id of the tick thread, 0 until a publication step records it.
std::atomic<std::uint64_t>& learn_tick_tid_slot();
// A non-zero id of the calling thread, unique in the process.
std::uint64_t learn_thread_id();

// One tier change. rule_ 1 graduates to light, 2 demotes to heavy; idx_ and the statistics
// are those of the window the decision was taken on; cmd_ holds up to LEARN_KEY_MAX command
// bytes and a terminating zero.
struct tier_change {
    bool light_ = false;
    std::uint8_t rule_ = 0;
    std::uint64_t idx_ = 0;
    std::uint32_t n_ = 0;
    std::uint64_t mean_us_ = 0;
    std::uint64_t max_us_ = 0;
    std::uint32_t slow_ = 0;
    std::uint32_t slow_bp_ = 0;
    char cmd_[LEARN_KEY_MAX + 1] = {};
    std::uint8_t cmd_len_ = 0;
};

// A row of learn_tick's output.
struct learn_verdict : tier_change {
    bool valid_ = false;
};

struct cmd_record {
    char key_[LEARN_KEY_MAX] = {};
    std::uint8_t key_len_ = 0;
    std::uint64_t key_hash_ = 0;  // command_tag of the key
    sample_window win_;
    bool light_ = false;
    std::uint64_t next_decide_idx_ = LEARN_MIN_SAMPLES;  // first sample count allowing a decision
    std::uint64_t last_stats_idx_ = 0;                   // sample count at the last decision check
    std::list<std::string_view>::iterator lru_pos_;      // place in the registry's lru_
};

// Tier tables replaced by later publications; never freed.
struct tier_retire_list {
    std::vector<const tier_table*> tables_;
    std::size_t bytes_ = 0;
};

class learn_registry {
public:
    using pending_chg = tier_change;

    // Counters of the learner's summary line.
    struct snapshot {
        std::size_t cmds_ = 0;
        std::size_t light_ = 0;
        std::uint64_t samples_ = 0;
        std::uint64_t evictions_ = 0;
        std::uint64_t long_keys_ = 0;
        std::size_t mem_bytes_ = 0;  // records plus retired tier tables
        std::uint64_t pending_dropped_ = 0;
        std::size_t retired_tables_ = 0;
        std::size_t retired_bytes_ = 0;
        bool publish_capped_ = false;
        std::uint64_t publish_count_ = 0;
    };

    // The process's learner (created on first use, never destroyed).
    static learn_registry& instance();

    // A learner of its own (tests); it publishes into the process's tier table slot.
    learn_registry() = default;
    learn_registry(const learn_registry&) = delete;
    learn_registry& operator=(const learn_registry&) = delete;

    // True when no tick thread is recorded yet or the caller is that thread; otherwise false,
    // with the error line the first time.
    bool learn_tick_thread_ok();

    // One timed execution of a command (us: its handling time in microseconds). Ignored for a
    // null or empty key, while the learner is off, or off the tick thread; a key longer than
    // LEARN_KEY_MAX only counts as long. May graduate the command (queued for the log step).
    void learn_observe(const char* key, std::size_t key_len, std::uint64_t us);

    // Re-evaluates every command with new samples, publishes when a tier changed (unless
    // capped), and reports in out_n the number of changes; the first min(out_n, capacity)
    // of them, in command order, fill `out`.
    void learn_tick(learn_verdict* out, std::size_t capacity, std::size_t& out_n);

    // Publication steps record the calling thread as the tick thread when none is recorded
    // yet; once one is, calls from any other thread are dropped like every other entry point.
    //
    // Publishes a new tier table when a tier changed since the last publication, retiring the
    // table it replaces.
    void learn_publish_tick();
    // The per-tick publication step: every LEARN_PUBLISH_THROTTLE_TICKS calls, publishes when a
    // tier changed and fewer than LEARN_TIER_TABLE_HARD_CAP - 1 tables are retired; at the
    // cap stops publishing for good, with a one-time warning.
    void learn_publish_tick_if_due();

    // Queues a graduation for the log step; the 9th unreported one overwrites the oldest.
    void learn_pending_push(const pending_chg& chg);

    // One tick of the channel manager while the learn gate is on (nothing while it is off):
    // the due publication, then every log_interval_ticks ticks, when the learner's report gate
    // lets it pass, a re-evaluation and the "[P03_LEARN]" summary and change lines. The gate
    // reads the wall clock, or `now_s` (whole seconds) when given.
    void learn_log_step(std::optional<std::int64_t> now_s = std::nullopt);

    // The record of a command, null when not held (tick thread; reports and tests).
    const cmd_record* find(std::string_view cmd) const;
    snapshot counters() const;
    const tier_retire_list& tier_retired() const { return retire_; }
    std::size_t pending_count() const { return pending_count_; }

private:
    using record_map = std::map<std::string, cmd_record, std::less<>>;

    // The published parameter word.
    static learn_packed params();
    // Its window, within what the ring holds (the configuration stores 2 to 256).
    static std::uint32_t window_of(const learn_packed& p);

    // Records the calling thread as the tick thread when none is recorded; false (with the
    // error line the first time) when another thread is recorded.
    bool claim_tick_thread();
    void report_foreign_thread();
    // Restarts every window when the published epoch changed since an earlier one was seen.
    void sync_epoch(std::uint32_t epoch);
    cmd_record& admit(std::string_view key);
    void evict_oldest();
    void publish_capped();
    tier_change change_of(const cmd_record& rec, std::uint8_t rule, const window_stats& st) const;

    // The report lines of one log step.
    void write_report(const learn_packed& p, std::uint32_t epoch, const learn_verdict* rows,
                      std::size_t filled, std::size_t changes);

    record_map recs_;
    std::list<std::string_view> lru_;  // keys of recs_, most recently observed first
    std::size_t bytes_ = 0;
    std::uint64_t sample_total_ = 0;
    std::uint64_t evict_total_ = 0;
    std::uint64_t long_key_ = 0;
    bool tier_dirty_ = false;

    std::array<pending_chg, LEARN_PENDING_CAP> pending_{};
    std::size_t pending_head_ = 0;
    std::size_t pending_count_ = 0;
    std::uint64_t pending_drop_ = 0;

    tier_retire_list retire_;
    std::size_t tier_retired_tables_ = 0;
    std::size_t tier_retired_bytes_ = 0;
    std::uint32_t publish_ticks_since_ = 0;
    bool publish_capped_ = false;
    bool publish_cap_warned_ = false;
    std::uint64_t publish_count_ = 0;

    bool epoch_seen_ = false;
    std::uint32_t last_epoch_ = 0;
    std::uint64_t tick_seq_ = 0;
    channel_log_gate log_gate_;
    bool retire_warned_ = false;
    std::atomic<bool> foreign_warned_{false};  // set by the foreign thread itself
};

// The process's learner, for the drain: learn_registry::instance().learn_observe(...).
void learn_observe(const char* key, std::size_t key_len, std::uint64_t us);
// The process's learner, for the channel manager's tick: the log step with the wall clock.
void learn_log_step();

}  // namespace channel_classify_detail
}  // namespace vorn
