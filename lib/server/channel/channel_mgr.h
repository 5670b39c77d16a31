// The process-wide table of channels, keyed by channel key, and the tick scheduler that
// drains the connected channels with queued packets and removes the closed ones.
//
// Two maps: channels of component processes (master, router, cell) and every other channel
// (clients, consoles). Each map has its own reader-writer lock; the two are never held
// together. Lookups run on any thread under a shared lock; registration and removal take one
// map's exclusive lock.
//
// Each map has a ready list (channel_ready_list): a registered channel is listed there while
// it has queued packets or has closed, so that the tick looks only at those, never at the
// idle ones. A channel belongs to the ready list of the last table it was registered in.
//
// Threads: register_channel, find_channel, remove_channel, remove_closed_channel, size and
// resync_observe_ts: any thread.
// update(), set_lua_update_us() and get_last_tick_stat(): the tick thread only; the tick holds
// the shared locks only to select and the exclusive locks only to reap, and drains with no lock
// held.
// stop(): the main thread, after the tick thread has been joined.
// reset_warn_latches_for_reload(): any thread (the reload's main thread).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/channel/channel.h"
#include "server/channel/channel_ready_list.h"

namespace vorn {

class channel_mgr {
public:
    using channel_ptr = std::shared_ptr<channel>;

    // Rows of channel detail per tick report.
    static constexpr std::size_t kReportDetailRows = 8;
    // Summed budget above which a tick counts as overrun, in ms.
    static constexpr std::uint64_t kOverrunBudgetMs = 100;

    // Summary of the last observed tick.
    struct tick_stat {
        channel::update_stat all_;   // processed_ = packets taken, elapsed_us_ = sum over channels
        channel::update_stat wall_;  // elapsed_us_ = measured drain time
        std::uint32_t channel_count_ = 0;
        std::uint32_t skipped_channels_ = 0;
        std::uint32_t budget_stopped_channels_ = 0;
        std::uint32_t quota_limited_channels_ = 0;
        std::uint32_t budget_ms_ = 0;
        bool budget_overrun_ = false;
        bool dual_fifo_on_ = false;
        std::uint32_t light_processed_ = 0;
        std::uint32_t heavy_processed_ = 0;
        std::uint32_t light_depth_ = 0;
        std::uint32_t heavy_depth_ = 0;
        std::uint32_t light_budget_ms_ = 0;
        std::uint32_t heavy_budget_ms_ = 0;
        std::uint32_t ratio_ = 0;
        bool heavy_backlog_warn_ = false;
        bool count_ratio_warn_ = false;
    };

    // The process's table.
    static channel_mgr& instance();

    // A table of its own (tests and benchmarks); the process uses instance().
    channel_mgr() = default;
    channel_mgr(const channel_mgr&) = delete;
    channel_mgr& operator=(const channel_mgr&) = delete;

    // Inserts the channel under its key, replacing (not closing) a channel already there.
    void register_channel(const channel_ptr& ch);
    // The channel under key; empty when none.
    channel_ptr find_channel(const std::string& key);
    // Changes whenever a key is inserted, replaced or erased: a channel found under a key is
    // still the one under it while the generation read before the look-up is unchanged.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    // Erases the key; nothing when absent.
    void remove_channel(const std::string& key);
    // Erases a closed channel at once, as the tick's reaping would: only while the table still
    // holds that same channel and it is still Closed; with a component process's channel, its
    // component leaves the registry too.
    void remove_closed_channel(const channel_ptr& ch);
    // The number of registered channels (both maps, each read under its shared lock).
    std::size_t size();
    // Closes every channel's connection (after its queued output) and empties both maps; a
    // second call finds them empty.
    void stop();

    // One scheduler tick: select the connected channels with queued packets, order them by
    // arrival with rotation, reap the closed channels, drain each selected channel and, with
    // observation on, measure the drain and write the tick report.
    void update();

    // Forgets every channel's recorded arrival times; returns how many channels were reset.
    std::uint32_t resync_observe_ts();
    // Re-arms the heavy-backlog and count-ratio warnings (each SIGHUP reload).
    static void reset_warn_latches_for_reload();

    // Tick thread: the Lua host's last script update time in microseconds, written by the tick
    // report as " lua_update_us:"; 0 until set (a process that runs no scripts).
    void set_lua_update_us(std::uint64_t us) { lua_update_us_ = us; }

    const tick_stat& get_last_tick_stat() const { return last_tick_stat_; }
    std::uint64_t observe_tick_seq() const { return observe_tick_seq_; }

private:
    using channel_map = std::unordered_map<std::string, channel_ptr>;

    struct drain_candidate {
        std::uint64_t order;  // arrival order; never numbered = largest value
        std::size_t visit;    // position in the selection pass (keeps equal orders in listing order)
        channel* ch;          // held by its ready list's entry for the rest of the tick
    };

    // Whether the key names a master, router or cell channel.
    static bool is_internal_key(const std::string& key);
    // Selection of one map's listed channels into candidates_ and `closed`; stale entries and
    // channels with nothing for the tick leave the ready list. Caller holds the map's lock.
    void select(channel_ready_list& ready, std::vector<channel_ptr>& closed);
    // Erases each closed channel of `closed` while its map still holds that same channel and it
    // is still Closed, each map under its exclusive lock; an internal channel's component is
    // removed under the lock (the registry's lock comes after the map's).
    void reap(std::vector<channel_ptr>& closed, bool internal);
    // Drains the candidates in order; seq is the tick's observation number (0: not observed).
    void drain_candidates(std::uint64_t seq, const channel::drain_settings& settings);
    // Drain of an observed tick: timed, then summed up and reported.
    void observed_drain(const channel::drain_settings& settings);
    // Summary, latched warnings, guardrail and report of an observed tick.
    void record_tick_stat(std::uint64_t drain_us, std::uint64_t drain_cpu_us, std::uint32_t interval);
    // Detail rows of the report.
    void log_tick_detail(std::uint32_t drained);

    std::shared_mutex s_mutex_;
    channel_map channels_;
    channel_ready_list ready_;
    std::atomic<std::uint64_t> generation_{1};  // raised under a map's exclusive lock
    std::shared_mutex internal_mutex_;
    channel_map internal_channels_;
    channel_ready_list internal_ready_;
    std::uint64_t observe_tick_seq_ = 0;
    tick_stat last_tick_stat_;
    std::uint64_t serve_rotation_ = 0;
    std::uint64_t lua_update_us_ = 0;

    // Tick-thread scratch, kept between ticks so that a tick allocates nothing once warm.
    std::vector<drain_candidate> candidates_;
    std::vector<channel_ptr> closed_clients_;
    std::vector<channel_ptr> closed_internal_;
};

}  // namespace vorn
