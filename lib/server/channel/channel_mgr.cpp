/*
 * Keeps every channel in one of two maps: master, router and cell channels in one, the rest in the
 * other. Each map has its own shared_mutex and ready list. Registering joins a channel to its
 * map's ready list. Each update selects the listed channels with work, sorts them by how long they
 * have waited, rotates the starting point and reaps the closed ones. It then drains each candidate
 * under one settings snapshot, timing the drain on observed ticks. Every change to either map
 * bumps generation_.
 */
#include "server/channel/channel_mgr.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <utility>

#include <time.h>

#include "helper/boost_logger.h"
#include "server/classify/learn_registry.h"
#include "server/config/server_config.h"
#include "server/registry/components.h"
#include "shared/common.h"

namespace vorn {

namespace {

// Thread CPU clock in nanoseconds; false when it cannot be read.
bool thread_cpu_ns(std::uint64_t& ns) {
    // seconds times 1e9 plus nanoseconds gives the thread's CPU time as one count.
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return false;
    ns = static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
    return true;
}

// How many channels ahead the selection and the drain start loading a channel.
constexpr std::size_t kPrefetchAhead = 4;

// Written once per process: the thread CPU clock failed or ran ahead of the wall clock.
std::atomic<bool> s_cpu_clock_warned{false};

}  // namespace

// One manager per process, built on first use.
channel_mgr& channel_mgr::instance() {
    static channel_mgr mgr;
    return mgr;
}

// find_channel and remove_channel choose the map from the key, while register_channel chooses it
// from the channel's component type. A channel is therefore found only when its key names the same
// kind.
bool channel_mgr::is_internal_key(const std::string& key) {
    return channel::is_same_component_type(key, MASTERAPP_TYPE) ||
           channel::is_same_component_type(key, ROUTERAPP_TYPE) ||
           channel::is_same_component_type(key, CELLAPP_TYPE);
}

// A channel already under the same key is taken off its ready list and replaced. Because
// `replaced` is declared before the lock, it is destroyed after the lock is released. Registering
// the same channel again still rejoins it, and join_ready erases its old listing.
void channel_mgr::register_channel(const channel_ptr& ch) {
    if (!ch) return;
    const COMPONENT_TYPE type = ch->get_component_type();
    const bool internal = type == MASTERAPP_TYPE || type == ROUTERAPP_TYPE || type == CELLAPP_TYPE;
    std::shared_mutex& mutex = internal ? internal_mutex_ : s_mutex_;
    channel_map& map = internal ? internal_channels_ : channels_;
    channel_ready_list& ready = internal ? internal_ready_ : ready_;
    channel_ptr replaced;  // released after the lock
    std::unique_lock<std::shared_mutex> lock(mutex);
    channel_ptr& slot = map[ch->get_channel_key()];
    if (slot && slot != ch) slot->leave_ready(&ready);
    replaced = std::move(slot);
    slot = ch;
    ch->join_ready(&ready, ch);
    generation_.fetch_add(1, std::memory_order_release);
}

// Returns a shared copy under the shared lock, or null when the key is absent.
channel_mgr::channel_ptr channel_mgr::find_channel(const std::string& key) {
    const bool internal = is_internal_key(key);
    std::shared_lock<std::shared_mutex> lock(internal ? internal_mutex_ : s_mutex_);
    const channel_map& map = internal ? internal_channels_ : channels_;
    const auto it = map.find(key);
    return it == map.end() ? channel_ptr() : it->second;
}

// The two maps are counted one after the other, so the sum is not one snapshot of both.
std::size_t channel_mgr::size() {
    std::size_t count = 0;
    {
        std::shared_lock<std::shared_mutex> lock(internal_mutex_);
        count += internal_channels_.size();
    }
    std::shared_lock<std::shared_mutex> lock(s_mutex_);
    return count + channels_.size();
}

// Erases under the exclusive lock and takes the channel off its ready list. The last reference may
// go once `removed` leaves scope after the lock.
void channel_mgr::remove_channel(const std::string& key) {
    const bool internal = is_internal_key(key);
    channel_ptr removed;  // released after the lock
    std::unique_lock<std::shared_mutex> lock(internal ? internal_mutex_ : s_mutex_);
    channel_map& map = internal ? internal_channels_ : channels_;
    const auto it = map.find(key);
    if (it == map.end()) return;
    removed = std::move(it->second);
    map.erase(it);
    removed->leave_ready(internal ? &internal_ready_ : &ready_);
    generation_.fetch_add(1, std::memory_order_release);
}

// Sockets are closed and listings dropped under each lock. The maps are swapped out and destroyed
// only after the lock is released. The ready lists are cleared last, after both maps are empty.
void channel_mgr::stop() {
    channel_map released;  // destroyed after the locks
    {
        std::unique_lock<std::shared_mutex> lock(s_mutex_);
        for (auto& entry : channels_) {
            entry.second->close_socket();
            entry.second->leave_ready(&ready_);
        }
        released.swap(channels_);
        generation_.fetch_add(1, std::memory_order_release);
    }
    released.clear();
    {
        std::unique_lock<std::shared_mutex> lock(internal_mutex_);
        for (auto& entry : internal_channels_) {
            entry.second->close_socket();
            entry.second->leave_ready(&internal_ready_);
        }
        released.swap(internal_channels_);
        generation_.fetch_add(1, std::memory_order_release);
    }
    released.clear();
    ready_.clear();
    internal_ready_.clear();
}

// Returns how many channels had their arrival timestamps dropped.
std::uint32_t channel_mgr::resync_observe_ts() {
    std::uint32_t count = 0;
    {
        std::shared_lock<std::shared_mutex> lock(s_mutex_);
        for (auto& entry : channels_) {
            entry.second->clear_enqueue_ts();
            ++count;
        }
    }
    {
        std::shared_lock<std::shared_mutex> lock(internal_mutex_);
        for (auto& entry : internal_channels_) {
            entry.second->clear_enqueue_ts();
            ++count;
        }
    }
    return count;
}

// Compacts the collected entries in place. An entry is kept when its channel is a candidate, is
// closed, or still wants a tick. Stale entries and channels that became idle are dropped. Order 0,
// never numbered, becomes the largest value so those channels sort last. `visit`, the candidate's
// index, breaks ties in listing order.
void channel_mgr::select(channel_ready_list& ready, std::vector<channel_ptr>& closed) {
    std::vector<channel_ready_list::entry>& listed = ready.collect();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (i + kPrefetchAhead < listed.size()) listed[i + kPrefetchAhead].ch->prefetch_receive_side();
        channel_ready_list::entry& entry = listed[i];
        channel& ch = *entry.ch;
        // A ticket differs once the channel was unlisted, left the list or was listed again; the
        // newer entry stands for it.
        if (ch.ready_ticket() != entry.ticket) continue;  // stale: unlisted, left or listed again
        if (ch.drainable() && ch.need_update()) {
            const std::uint64_t order = ch.get_pending_order();
            candidates_.push_back(
                {order == 0 ? std::numeric_limits<std::uint64_t>::max() : order, candidates_.size(), &ch});
        } else if (ch.get_state() == channel::Closed) {
            closed.push_back(entry.ch);
        } else if (ch.unlist_if_idle(entry.ticket)) {
            continue;
        }
        // Moved only when earlier entries were dropped, so positions differ.
        if (&listed[kept] != &entry) listed[kept] = std::move(entry);
        ++kept;
    }
    listed.resize(kept);
}

// Each channel is checked again under the exclusive lock, since the selection ran under a shared
// one. An internal channel is also removed from the component registry.
void channel_mgr::reap(std::vector<channel_ptr>& closed, bool internal) {
    std::unique_lock<std::shared_mutex> lock(internal ? internal_mutex_ : s_mutex_);
    channel_map& map = internal ? internal_channels_ : channels_;
    for (const channel_ptr& ch : closed) {
        const auto it = map.find(ch->get_channel_key());
        // A channel registered under the same key since the selection stays, and so does a
        // channel bound to a connection again since.
        if (it == map.end() || it->second != ch || ch->get_state() != channel::Closed) continue;
        ch->leave_ready(internal ? &internal_ready_ : &ready_);
        map.erase(it);
        generation_.fetch_add(1, std::memory_order_release);
        if (internal) components::instance().remove_component(ch->get_channel_key());
    }
}

// Reaps a single closed channel outside the tick, from the map its key names.
void channel_mgr::remove_closed_channel(const channel_ptr& ch) {
    if (!ch) return;
    std::vector<channel_ptr> closed{ch};
    reap(closed, is_internal_key(ch->get_channel_key()));
}

// Selects under shared locks, sorts, rotates, reaps under exclusive locks, then drains. The drain
// runs with no map lock held.
void channel_mgr::update() {
    candidates_.clear();
    {
        std::shared_lock<std::shared_mutex> lock(s_mutex_);
        select(ready_, closed_clients_);
    }
    {
        std::shared_lock<std::shared_mutex> lock(internal_mutex_);
        select(internal_ready_, closed_internal_);
    }

    // Longest waiting first; equal orders (never numbered) keep their listing order. Channels
    // that keep their traffic keep their place, so the list is often in order already.
    const auto earlier = [](const drain_candidate& a, const drain_candidate& b) {
        // Orders 5, never numbered and 3 sort as 3, 5, never numbered.
        return a.order != b.order ? a.order < b.order : a.visit < b.visit;
    };
    if (!std::is_sorted(candidates_.begin(), candidates_.end(), earlier))
        std::sort(candidates_.begin(), candidates_.end(), earlier);

    channel_classify_detail::learn_log_step();  // nothing while the learner's gate is off

    const std::size_t n = candidates_.size();
    if (n >= 2) {
        // With 4 candidates and serve_rotation_ at 6, r is 2 and a, b, c, d become c, d, a, b. The
        // channel drained first moves along from tick to tick.
        const std::size_t r = static_cast<std::size_t>(serve_rotation_ % n);
        if (r != 0) std::rotate(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(r),
                                candidates_.end());
        ++serve_rotation_;
    }

    const bool reaped_clients = !closed_clients_.empty();
    const bool reaped_internal = !closed_internal_.empty();
    // Closed channels are never candidates, so reaping them before the drain takes nothing from
    // it.
    if (reaped_clients) reap(closed_clients_, false);
    if (reaped_internal) reap(closed_internal_, true);
    closed_clients_.clear();
    closed_internal_.clear();

    // One snapshot for the whole tick; an observe interval of 0 turns timing off.
    const channel::drain_settings settings = channel::drain_settings::read();
    const std::uint32_t interval = settings.observe_interval;
    if (interval == 0) {
        drain_candidates(0, settings);
    } else {
        observed_drain(settings);
    }
    candidates_.clear();
    // The reaped channels are let go once the drain list is done with.
    if (reaped_clients) ready_.drop_stale();
    if (reaped_internal) internal_ready_.drop_stale();
}

void channel_mgr::drain_candidates(std::uint64_t seq, const channel::drain_settings& settings) {
    const std::size_t n = candidates_.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Loads the channel four places ahead while this one drains.
        if (i + kPrefetchAhead < n) candidates_[i + kPrefetchAhead].ch->prefetch_receive_side();
        candidates_[i].ch->update(seq, settings);
    }
}

// A new tick number goes to every channel, so get_update_stat can match each channel's statistics
// to this tick. The drain's wall time and thread CPU time are both measured.
void channel_mgr::observed_drain(const channel::drain_settings& settings) {
    const std::uint32_t interval = settings.observe_interval;
    ++observe_tick_seq_;
    const auto wall_start = std::chrono::steady_clock::now();
    std::uint64_t cpu_start = 0;
    const bool cpu_start_ok = thread_cpu_ns(cpu_start);
    drain_candidates(observe_tick_seq_, settings);
    // The CPU clock is read before the wall clock, so that its interval lies within the wall one.
    std::uint64_t cpu_end = 0;
    const bool cpu_end_ok = cpu_start_ok && thread_cpu_ns(cpu_end);
    const std::uint64_t wall_ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wall_start).count());
    const std::uint64_t drain_us = wall_ns / 1000;

    std::uint64_t drain_cpu_us = 0;
    // A CPU end reading below its start counts as 0.
    const std::uint64_t cpu_ns = cpu_end_ok && cpu_end >= cpu_start ? cpu_end - cpu_start : 0;
    // A wall time of 2,000,000 ns and CPU time of 1,500,000 ns record 1500 us. CPU time of
    // 2,100,000 ns records 0 and warns.
    if (cpu_end_ok && cpu_ns <= wall_ns) {
        drain_cpu_us = cpu_ns / 1000;
    } else if (!s_cpu_clock_warned.exchange(true)) {
        VORN_LOG(warning) << "V2.4-P07 CLOCK_THREAD_CPUTIME_ID 不可用，或（ns 口径）取值越界：" << " cpu_start_ok="
                          << (cpu_start_ok ? 1 : 0) << " cpu_end_ok=" << (cpu_end_ok ? 1 : 0)
                          << " cpu_delta_ns=" << cpu_ns << " wall_delta_ns=" << wall_ns << " drain_us=" << drain_us
                          << " ⇒ 本拍及后续 drain_cpu_us 记为 0；本告警**只报一次**。";
    }

    record_tick_stat(drain_us, drain_cpu_us, interval);
}

}  // namespace vorn
