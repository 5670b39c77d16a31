/*
 * Keeps the router's pending logins in one map from bind ticket to entry, guarded by one mutex,
 * with atomic counters of their outcomes. add inserts or replaces an entry, pushing out the one
 * with the smallest insertion number when the map is full. take, take_raw and erase_key remove an
 * entry and clear in_use_ once the map empties, so later lookups return without locking until the
 * next add. Entries that leave are moved into locals and handed out or destroyed only after the
 * mutex is released. The file also holds the process-wide registry and the maker of bind tickets.
 */
#include "server/router/router_pending_registry.h"

#include <cstdio>
#include <random>
#include <utility>

#include <boost/asio/post.hpp>

#include "server/channel/channel.h"

namespace vorn {

namespace {

// Serialises every make_bind_ticket's use of its one random device.
std::mutex g_ticket_mutex;

}  // namespace

// Moving the entry out before the erase keeps it for the caller; clearing in_use_ on the last
// removal lets idle() skip the mutex until add sets it again.
router_pending_registry::entry router_pending_registry::remove_locked(entry_map::iterator it) {
    entry removed = std::move(it->second);
    map_.erase(it);
    if (map_.empty()) in_use_.store(false, std::memory_order_release);
    return removed;
}

router_pending_registry::add_result router_pending_registry::add(const std::string& ticket, const std::string& role_id,
                                                                 channel_ptr ch, timer_ptr timer) {
    add_result result;
    entry replaced;  // released after the lock
    entry evicted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counts every add, replacements included.
        ++n_added_;
        in_use_.store(true, std::memory_order_release);
        auto it = map_.find(ticket);
        // Eviction happens only for a new ticket, since a replacement keeps the count. The map is
        // ordered by ticket, not age, so a full scan finds the smallest seq: entries with seq 5, 2
        // and 9 lose the one with seq 2, and the map stays at kMaxEntries after the insert.
        if (it == map_.end() && map_.size() >= kMaxEntries) {
            auto oldest = map_.begin();
            for (auto e = map_.begin(); e != map_.end(); ++e) {
                if (e->second.seq < oldest->second.seq) oldest = e;
            }
            evicted = std::move(oldest->second);
            map_.erase(oldest);
            ++n_evicted_;
        }
        // The entry gets the next insertion number and no chosen cell, also when it replaces one.
        entry fresh{role_id, std::move(ch), ++next_seq_, std::move(timer), 0};
        if (it == map_.end()) {
            map_.emplace(ticket, std::move(fresh));
        } else {
            // The old entry goes to `replaced`, so its channel and timer are released only after
            // the lock.
            replaced = std::exchange(it->second, std::move(fresh));
        }
    }
    // Only the evicted channel is returned, and the caller closes it outside the lock.
    result.evicted = std::move(evicted.ch);
    return result;
}

bool router_pending_registry::take(const std::string& ticket, const std::string& role_id, entry& out) {
    // Without the mutex when nothing is pending, and counted as ignored like an unknown ticket.
    if (idle()) {
        ++n_ignored_;
        return false;
    }
    entry taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = map_.find(ticket);
        if (it == map_.end()) {
            ++n_ignored_;
            return false;
        }
        // A mismatched role leaves the entry pending, so its time-out or a later matching take
        // still removes it.
        if (it->second.role_id != role_id) {
            ++n_role_mismatch_;
            return false;
        }
        taken = remove_locked(it);
        ++n_taken_;
    }
    // Assigned after the lock, so whatever `out` held before is released outside it.
    out = std::move(taken);
    return true;
}

bool router_pending_registry::take_raw(const std::string& ticket, entry& out) {
    if (idle()) return false;
    entry taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = map_.find(ticket);
        if (it == map_.end()) return false;
        taken = remove_locked(it);
    }
    out = std::move(taken);
    return true;
}

bool router_pending_registry::target_of(const std::string& ticket, uint32_t& component_id) {
    // Zeroed first, so every false return leaves 0.
    component_id = 0;
    if (idle()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = map_.find(ticket);
    if (it == map_.end()) return false;
    component_id = it->second.target_component_id;
    return true;
}

bool router_pending_registry::set_target(const std::string& ticket, uint32_t component_id, uint32_t& winner) {
    winner = 0;
    if (component_id == 0 || idle()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = map_.find(ticket);
    if (it == map_.end()) return false;
    // The first non-zero choice wins: set_target(t, 7) then set_target(t, 9) both return true with
    // winner 7.
    if (it->second.target_component_id == 0) it->second.target_component_id = component_id;
    winner = it->second.target_component_id;
    return true;
}

bool router_pending_registry::alive(const std::string& ticket) {
    if (idle()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return map_.count(ticket) != 0;
}

bool router_pending_registry::erase_key(const std::string& key) {
    if (idle()) return false;
    entry erased;  // released after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    // The map is keyed by ticket, so a channel key needs a linear scan, and the first match in
    // ticket order is removed.
    for (auto it = map_.begin(); it != map_.end(); ++it) {
        if (it->second.ch && it->second.ch->get_channel_key() == key) {
            erased = remove_locked(it);
            return true;
        }
    }
    return false;
}

std::size_t router_pending_registry::size() {
    if (idle()) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    return map_.size();
}

void router_pending_registry::cancel_timeout(const entry& e) {
    if (!e.timer) return;
    // The lambda holds its own copy of the timer, which keeps it alive until the cancel runs. The
    // cancelled wait completes with an error, so start_timeout's handler returns without taking
    // the entry.
    boost::asio::post(e.timer->get_executor(), [timer = e.timer] { timer->cancel(); });
}

router_pending_registry::counter& router_pending_registry::login_fail_counter(int32_t reason) {
    switch (reason) {
        case 0: return n_fail_auth_;
        case 1: return n_fail_no_role_;
        case 2: return n_fail_banned_;
        default: return n_fail_other_;
    }
}

router_pending_registry& pending_registry() {
    // A function-local static, built once on first call (thread-safe since C++11) and shared by
    // every caller.
    static router_pending_registry registry;
    return registry;
}

std::string make_bind_ticket() {
    uint64_t a = 0;
    uint64_t b = 0;
    {
        std::lock_guard<std::mutex> lock(g_ticket_mutex);
        // Built on the first call, inside the lock, and shared by every later ticket.
        static std::random_device device("default");
        a = device();
        b = device();
    }
    char text[17];
    // a is shifted into the high half and b is masked to the low half, so draws 1 and 2 give
    // "0000000100000002". text holds the 16 digits and the terminator.
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>((a << 32) | (b & 0xFFFFFFFFu)));
    return text;
}

}  // namespace vorn
