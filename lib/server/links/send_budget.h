// The send budget of a connection: how many bytes its send side may hold before a send is
// refused, what it holds, and the warning a refusal writes.
//
// A work handler type chooses its budget and what a refusal does (base_work_handler's
// send_queue_limit_bytes and kCloseOverSendBudget): inner links and consoles keep
// serverapp.work_handler_pool.send_queue_limit_bytes and stay open; players take
// serverapp.general.client_send_queue_limit_bytes and are closed at once.
//
// What a connection holds: every payload handed to its work thread and not yet queued, counted
// as its unframed length plus the frame head (kFrameHead), and every frame queued and not yet
// taken into a write, counted as the frame's length. A sender reserves a payload's bytes on its
// own thread before it hands the payload over (so a send over the budget is refused before it is
// compressed or handed over); the work thread settles the reservation to the frame's length
// when it queues the frame, and releases the bytes of each frame a write takes.
//
// Readers may watch a connection: each is resumed (channel_link::resume_reading) once the held
// bytes have fallen below half the budget, or once the connection has closed. A reader whose
// payload does not fit then watches again; each later release below half resumes it again.
//
// Threads: any; the held bytes are one atomic, the watchers are under a mutex that a release
// takes only while someone watches.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace vorn {

class channel_link;

class send_budget {
public:
    // Bytes of the frame around a payload (length, flag and declared size).
    static constexpr std::uint64_t kFrameHead = 9;

    // Counts `bytes` unless the held bytes would then exceed `limit`: false, nothing counted.
    bool reserve(std::uint64_t bytes, std::uint64_t limit);
    // Counts `bytes` whatever the limit (the frame of a reservation that grew when framed).
    void add(std::uint64_t bytes) { held_.fetch_add(bytes, std::memory_order_seq_cst); }
    // Uncounts `bytes`; the watchers are resumed when the held bytes are then below half of
    // `limit`.
    void release(std::uint64_t bytes, std::uint64_t limit);
    // Uncounts `bytes` of a connection that is closing or done (no watcher is resumed here: the
    // close or the next connection's reopen deals with them).
    void discard(std::uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_seq_cst); }
    // A reservation of `reserved` bytes is now a queued frame of `queued` bytes (0: nothing
    // queued).
    void settle(std::uint64_t reserved, std::uint64_t queued, std::uint64_t limit) {
        if (queued >= reserved) {
            add(queued - reserved);
        } else {
            release(reserved - queued, limit);
        }
    }
    std::uint64_t held() const { return held_.load(std::memory_order_seq_cst); }

    enum class watching {
        kept,    // the reader is resumed later
        fits,    // nothing kept: the held bytes are below half of the limit and the payload fits
        closed,  // nothing kept: the connection has closed
    };
    // `reader`, whose payload of `bytes` did not fit, is resumed once the held bytes are below
    // half of `limit` or the connection has closed; nothing is kept when either is the case
    // already and the payload fits.
    watching watch(std::shared_ptr<channel_link> reader, std::uint64_t bytes, std::uint64_t limit);
    // The connection has closed: every watcher is resumed, and no new one is kept until
    // reopen.
    void close();
    // A new connection: nothing held, nobody watching.
    void reopen();

private:
    // Resumes every watcher (they are taken out under the lock).
    void wake();

    std::atomic<std::uint64_t> held_{0};
    std::atomic<bool> watched_{false};  // watchers_ is not empty
    std::mutex mutex_;
    bool closed_ = false;                                // under mutex_
    std::vector<std::shared_ptr<channel_link>> watchers_;  // under mutex_
};

// One "[SendBudget]" warning (at most 60 a minute in the process, then a summary of those
// left out) for a send of `frame` bytes refused with `queued` bytes already held.
void log_send_over_budget(std::uint64_t queued, std::uint64_t frame, std::uint64_t limit,
                          const boost::asio::ip::tcp::endpoint& peer, bool closing);

}  // namespace vorn
