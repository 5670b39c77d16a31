// The router's logins that wait for their player cell's bind confirmation (pending
// registration), each under a bind ticket, and the counters of what becomes of them.
//
// A pending login enters with `add` when the client's login frame is accepted and leaves
// exactly once: `take` on the cell's bind result, `take_raw` when its time-out fires
// (start_timeout), `erase_key` when its client channel is closed (channel::close_socket), or
// eviction by a later `add` once kMaxEntries are held (the oldest, by insertion number, goes;
// the caller closes its channel with channel::close_socket). An entry that left is never
// restored; an operation that finds none only counts.
//
// Threads: the client listener's work threads (login, routing, time-out, close) and the
// component registry's threads (bind results) use one registry at once. One mutex guards the
// map and the insertion number and is held only for the map work: no channel, timer or other
// lock is touched under it, and what leaves the map is released after it. `in_use_` lets every
// operation but `add` return at once without the mutex while nothing is pending. Counters are
// atomic. A timer is only ever set, waited on and cancelled on its own executor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace vorn {

class channel;

class router_pending_registry {
public:
    using channel_ptr = std::shared_ptr<channel>;
    using timer_ptr = std::shared_ptr<boost::asio::steady_timer>;

    // Most logins held at once.
    static constexpr std::size_t kMaxEntries = 4096;
    // How long a login waits for its confirmation.
    static constexpr std::chrono::seconds kTimeout{15};

    struct entry {
        std::string role_id;               // named by the login frame
        channel_ptr ch;                    // the client channel, not yet registered
        uint64_t seq = 0;                  // insertion number: 1 for the process's first add
        timer_ptr timer;                   // the login's time-out timer
        uint32_t target_component_id = 0;  // player cell chosen for the login; 0 = none yet
    };

    struct add_result {
        channel_ptr evicted;  // the client channel of the entry pushed out, or null
    };

    router_pending_registry() = default;
    router_pending_registry(const router_pending_registry&) = delete;
    router_pending_registry& operator=(const router_pending_registry&) = delete;

    // Inserts the entry of `ticket`, or replaces it whole (target back to 0, no eviction).
    // A new ticket while kMaxEntries or more are held first pushes out the entry with the
    // smallest insertion number.
    add_result add(const std::string& ticket, const std::string& role_id, channel_ptr ch, timer_ptr timer);
    // Removes and returns the entry of `ticket` when its role id is `role_id`. Counts taken,
    // ignored (nothing pending or no such ticket) or role mismatch (the entry stays).
    bool take(const std::string& ticket, const std::string& role_id, entry& out);
    // Removes and returns the entry of `ticket` whatever its role id; counts nothing.
    bool take_raw(const std::string& ticket, entry& out);
    // The entry's chosen player cell (0 when none yet); false, with 0, when the ticket is not
    // pending.
    bool target_of(const std::string& ticket, uint32_t& component_id);
    // Records `component_id` as the entry's player cell unless one is already recorded: the
    // first non-zero choice wins and `winner` receives it. False, with 0, for id 0 or a ticket
    // that is not pending.
    bool set_target(const std::string& ticket, uint32_t component_id, uint32_t& winner);
    // Whether the ticket is pending.
    bool alive(const std::string& ticket);
    // Removes the first entry, in ticket order, whose client channel has the key `key`.
    bool erase_key(const std::string& key);
    // Entries held.
    std::size_t size();

    // Starts the kTimeout wait of the login of `ticket` on `timer` (on the timer's executor,
    // which must be the caller's). When the wait ends without being cancelled and the ticket
    // is still pending, its entry is taken (take_raw), a time-out is counted and
    // `on_timeout(entry&)` runs on that executor; the caller closes the entry's channel there.
    // `on_timeout` holds what must outlive the wait (the client connection).
    template <class Timer, class OnTimeout>
    void start_timeout(const std::shared_ptr<Timer>& timer, const std::string& ticket, OnTimeout on_timeout);
    // Cancels the entry's time-out wait from any thread: the cancel runs on the timer's
    // executor. Nothing without a timer.
    static void cancel_timeout(const entry& e);

    // ---- counters (any thread) ----
    void note_timeout() { ++n_timeout_; }
    void note_rejected() { ++n_rejected_; }
    void note_no_cell() { ++n_no_cell_; }
    void note_deliver_fail() { ++n_deliver_fail_; }
    void note_target_missing() { ++n_target_missing_; }
    void note_target_lost() { ++n_target_lost_; }
    void note_bind_mismatch() { ++n_bind_mismatch_; }
    void note_route_reuse() { ++n_route_reuse_; }
    void note_105() { ++n_105_; }
    // Reason 0: a login command other than CMD_CLIENT_REGISTER; 1: no player cell at login
    // completion; 2: banned (no caller); any other: other (a refused bind passes 3).
    void note_login_fail(int32_t reason) { ++login_fail_counter(reason); }

    uint64_t n_added() const { return n_added_; }
    uint64_t n_evicted() const { return n_evicted_; }
    uint64_t n_taken() const { return n_taken_; }
    uint64_t n_ignored() const { return n_ignored_; }
    uint64_t n_role_mismatch() const { return n_role_mismatch_; }
    uint64_t n_rejected() const { return n_rejected_; }
    uint64_t n_timeout() const { return n_timeout_; }
    uint64_t n_no_cell() const { return n_no_cell_; }
    uint64_t n_deliver_fail() const { return n_deliver_fail_; }
    uint64_t n_target_missing() const { return n_target_missing_; }
    uint64_t n_target_lost() const { return n_target_lost_; }
    uint64_t n_bind_mismatch() const { return n_bind_mismatch_; }
    uint64_t n_route_reuse() const { return n_route_reuse_; }
    uint64_t n_105() const { return n_105_; }
    uint64_t n_login_fail(int32_t reason) { return login_fail_counter(reason); }

private:
    using entry_map = std::map<std::string, entry>;
    using counter = std::atomic<uint64_t>;

    bool idle() const { return !in_use_.load(std::memory_order_acquire); }
    // Under mutex_: moves the entry out of the map and clears in_use_ when the map is empty.
    entry remove_locked(entry_map::iterator it);
    counter& login_fail_counter(int32_t reason);

    std::mutex mutex_;
    entry_map map_;
    uint64_t next_seq_ = 0;
    std::atomic<bool> in_use_{false};

    counter n_added_{0};
    counter n_evicted_{0};
    counter n_taken_{0};
    counter n_ignored_{0};
    counter n_role_mismatch_{0};
    counter n_rejected_{0};
    counter n_timeout_{0};
    counter n_no_cell_{0};
    counter n_deliver_fail_{0};
    counter n_target_missing_{0};
    counter n_target_lost_{0};
    counter n_bind_mismatch_{0};
    counter n_route_reuse_{0};
    counter n_105_{0};
    counter n_fail_auth_{0};
    counter n_fail_no_role_{0};
    counter n_fail_banned_{0};
    counter n_fail_other_{0};
};

// The router's registry, built on first use.
router_pending_registry& pending_registry();

// A new bind ticket: 16 lowercase hexadecimal digits (two 32-bit draws of a random device,
// serialised by a mutex of its own). Any thread.
std::string make_bind_ticket();

template <class Timer, class OnTimeout>
void router_pending_registry::start_timeout(const std::shared_ptr<Timer>& timer, const std::string& ticket,
                                            OnTimeout on_timeout) {
    timer->expires_after(kTimeout);
    timer->async_wait(
        [this, timer, ticket, on_timeout = std::move(on_timeout)](const boost::system::error_code& ec) mutable {
            if (ec) return;
            entry e;
            if (!take_raw(ticket, e)) return;
            note_timeout();
            on_timeout(e);
        });
}

}  // namespace vorn
