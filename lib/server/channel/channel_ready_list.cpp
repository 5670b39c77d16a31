/*
 * Keeps one table's listings in two vectors: add and erase work on incoming_ under mutex_ from any
 * thread, while collect moves incoming_ onto the tail of listed_, which only the tick thread reads
 * and trims. Because drop_stale compares each entry's ticket with the one its channel holds now,
 * erase only has to reach entries still waiting in incoming_; a collected entry simply goes stale.
 * Tickets come from one process-wide counter, so no two listings share one.
 */
#include "server/channel/channel_ready_list.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <utility>

#include "server/channel/channel.h"

namespace vorn {

namespace {

std::atomic<std::uint64_t> s_next_ticket{0};

}  // namespace

// The +1 makes the first ticket 1, so 0 never names a listing; relaxed order is enough because
// only uniqueness is needed.
std::uint64_t channel_ready_list::next_ticket() { return s_next_ticket.fetch_add(1, std::memory_order_relaxed) + 1; }

void channel_ready_list::add(std::shared_ptr<channel> ch, std::uint64_t ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    incoming_.push_back({std::move(ch), ticket});
}

void channel_ready_list::erase(std::uint64_t ticket) {
    // Declared before the lock so it is destroyed after the lock is released: if this was the
    // channel's last reference, its destructor runs outside mutex_.
    std::shared_ptr<channel> released;  // let go after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    // Tickets are unique, so at most one entry matches; std::next(it).base() turns the reverse
    // iterator into the forward iterator of that same element.
    for (auto it = incoming_.rbegin(); it != incoming_.rend(); ++it) {
        if (it->ticket != ticket) continue;
        released = std::move(it->ch);
        incoming_.erase(std::next(it).base());
        return;
    }
}

std::vector<channel_ready_list::entry>& channel_ready_list::collect() {
    std::lock_guard<std::mutex> lock(mutex_);
    // With nothing left from earlier ticks, the swap takes incoming_'s buffer whole and leaves
    // incoming_ with listed_'s empty one, so no entry is moved.
    if (listed_.empty()) {
        listed_.swap(incoming_);
    } else {
        listed_.insert(listed_.end(), std::make_move_iterator(incoming_.begin()),
                       std::make_move_iterator(incoming_.end()));
        incoming_.clear();
    }
    return listed_;
}

void channel_ready_list::drop_stale() {
    listed_.erase(std::remove_if(listed_.begin(), listed_.end(),
                                 [](const entry& e) { return e.ch->ready_ticket() != e.ticket; }),
                  listed_.end());
}

void channel_ready_list::clear() {
    std::vector<entry> released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The incoming entries are swapped out and released after the lock, so no channel's last
        // reference is dropped under mutex_.
        released.swap(incoming_);
    }
    released.clear();
    listed_.clear();
}

}  // namespace vorn
