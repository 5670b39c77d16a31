// The channels of one channel table that the tick has to look at: those with queued packets
// and those that have closed. A channel registered in the table is listed, once, whenever it
// has something for the tick while it is not listed (a packet arrives, its state changes, it
// is registered); the tick takes the newly listed channels and keeps looking at each listed
// one until it finds it with neither work nor a close to reap (channel::unlist_if_idle). So a
// tick costs nothing per idle channel, and a channel keeps its entry while it has traffic.
//
// Each listing has a ticket of its own, also held by the channel; an entry whose ticket the
// channel no longer holds (unlisted, removed from the table, registered again) is stale and
// is dropped by the tick.
//
// Threads: add and erase on any thread, under the list's own lock (the channel's
// packet_mutex_ is held around them); collect, the collected entries and clear: the tick
// thread (clear also after the tick thread has been joined).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vorn {

class channel;

class channel_ready_list {
public:
    struct entry {
        std::shared_ptr<channel> ch;
        std::uint64_t ticket = 0;
    };

    channel_ready_list() = default;
    channel_ready_list(const channel_ready_list&) = delete;
    channel_ready_list& operator=(const channel_ready_list&) = delete;

    // A new listing's ticket: never 0, unique in the process.
    static std::uint64_t next_ticket();
    // Lists the channel under `ticket`, which the channel holds already (an entry the tick
    // finds before its channel holds the ticket would be taken for stale).
    void add(std::shared_ptr<channel> ch, std::uint64_t ticket);
    // Drops the listing with this ticket while it waits to be collected (a channel that leaves
    // the table); a collected one turns stale instead.
    void erase(std::uint64_t ticket);
    // Tick thread: the entries listed so far, those of earlier ticks first, in listing order.
    // The caller removes what it drops (stale or unlisted entries) from the vector.
    std::vector<entry>& collect();
    // Tick thread: drops the collected entries that have turned stale (so that a channel
    // removed from the table is let go at once).
    void drop_stale();
    // Drops every entry.
    void clear();

private:
    std::mutex mutex_;
    std::vector<entry> incoming_;  // under mutex_
    std::vector<entry> listed_;    // tick thread
};

}  // namespace vorn
