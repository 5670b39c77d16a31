// Hand-offs to the thread of one I/O service, batched: the steps other threads queue run on
// that thread in the order queued, many from one posted handler. A step queued while that
// handler is pending or running joins its batch, so a busy thread takes a whole burst of
// hand-offs with one wake-up instead of one per step.
//
// One queue per I/O service, made on first use (boost::asio::use_service). A step holds a
// shared reference to its owner until it has run; steps still queued when the service shuts
// down are dropped with their references.
//
// Threads: push from any thread; the steps run on the thread that runs the service. The queue
// has no bound of its own: a connection queues one step per work step (its read and write
// requests) and one close, and a work step needs a read or write completion before the next.
#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_service.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vorn {
namespace network {

class handoff_queue : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;

    // A step: run(owner, a, b) on the service's thread.
    using step_fn = void (*)(void* owner, std::uint64_t a, std::uint64_t b);

    explicit handoff_queue(boost::asio::io_service& io);

    // Any thread.
    void push(std::shared_ptr<void> owner, step_fn run, std::uint64_t a = 0, std::uint64_t b = 0);

private:
    struct step {
        std::shared_ptr<void> owner;
        step_fn run;
        std::uint64_t a;
        std::uint64_t b;
    };

    void shutdown() override;
    // The service's thread: runs the steps queued so far; the ones queued meanwhile follow in
    // a handler of their own.
    void drain();

    boost::asio::io_service& io_;
    std::mutex mutex_;
    std::vector<step> pending_;  // guarded by mutex_
    bool scheduled_ = false;     // guarded by mutex_: a drain is posted or running
    std::vector<step> running_;  // the service's thread
};

}  // namespace network
}  // namespace vorn
