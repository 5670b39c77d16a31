// The process-wide table of channels (one logical link to a peer component, a client or a
// console). Every program has one (created before main runs).
//
// update() runs on the tick thread only; stop() on the main thread, after the tick thread has
// been joined.
#pragma once

namespace vorn {

class channel_mgr {
public:
    static channel_mgr& instance();

    channel_mgr(const channel_mgr&) = delete;
    channel_mgr& operator=(const channel_mgr&) = delete;

    // One scheduler tick: drains the queued packets of the connected channels and reaps the
    // closed ones.
    void update();

    // Closes the connection of every registered channel and empties the tables; a second call
    // finds them empty and does nothing.
    void stop();

private:
    channel_mgr() = default;
};

}  // namespace vorn
