// A set of Asio I/O services, each run by exactly one thread of its own.
//
// Services are handed out in turn; the handlers of one service therefore run one at a time,
// in order, without strands or locks. The pool stops gracefully (a bounded wait for its threads
// to run out of work, then a forced stop) or by force.
//
// Threads: start, stop, escalate, wait and set are called by one controlling thread at a time,
// never from one of the pool's own threads. get_io_service, idle and was_force_stopped may be
// called from any thread.
//
// An exception that escapes a handler is logged ("[CallbackExc]", site "run_service") and the
// thread runs its service again, so every service handed out keeps a thread serving it.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/noncopyable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn {
namespace network {

class io_service_pool : private boost::noncopyable {
public:
    using io_service = boost::asio::io_service;

    // Longest wait of a graceful stop for the pool's threads to end, in milliseconds.
    static constexpr long kGracefulWaitMs = 5000;

    // Creates pool_init_size services and no thread. pool_thread_load is the number of
    // connections per thread above which get_io_service(load) adds a service (0 = never).
    io_service_pool(std::uint64_t pool_init_size, std::uint64_t pool_high_watermark,
                    std::uint64_t pool_thread_load);
    virtual ~io_service_pool();

    // Replaces the three sizes while the pool has no thread; changes nothing on a running pool.
    io_service_pool& set(std::uint64_t pool_init_size, std::uint64_t pool_high_watermark,
                         std::uint64_t pool_thread_load);

    // Starts one thread per service; nothing when threads exist. With blocked, the calling
    // thread waits until every pool thread has ended (another thread stops the pool).
    void start(bool blocked);
    void run() { start(true); }

    // Releases the work guards and ends the threads: by force (queued handlers are dropped),
    // or gracefully (at most kGracefulWaitMs, then escalate). Nothing on a stopped pool.
    void stop(bool force, const std::string& pool_name);

    // Turns a graceful stop into a forced one: the "[Stop] ..." warning line, every service
    // stopped, the threads joined (unless the pool was started blocking).
    void escalate(const std::string& pool_name, const std::string& reason);

    // Joins every thread of the pool, last to first, and forgets them.
    void wait();

    // The next service in turn. Throws std::logic_error when the pool is not running, so that
    // no service is handed out that no thread serves.
    io_service& get_io_service();
    // The same, after adding one service when load / pool_thread_load calls for it.
    io_service& get_io_service(std::uint64_t load);

    // The service at index, for an owner that places its own objects (an acceptor, a timer)
    // on a service of the pool before the pool starts.
    io_service& service_at(std::size_t index);

    // On a stopped pool: destroys every handler still queued on its services, so that what
    // they hold goes while every service of the process still exists. Owners of several pools
    // call it on all of them before destroying any. The pool is not started again afterwards.
    void shutdown_services();

    bool idle() const;
    bool was_force_stopped() const;
    bool running() const;
    std::size_t size() const;          // number of services
    std::size_t thread_count() const;  // number of threads started and not yet joined

private:
    // An I/O service whose queued handlers can be destroyed before the service itself.
    struct owned_service : io_service {
        void destroy_handlers() { shutdown(); }
    };
    using io_service_ptr = std::shared_ptr<owned_service>;
    using work_guard = boost::asio::executor_work_guard<io_service::executor_type>;

    void start_thread_locked(const io_service_ptr& service);
    void stop_services();
    void run_service(io_service_ptr service);

    mutable std::mutex mutex_;
    bool blocked_ = false;
    bool idle_ = true;
    std::vector<io_service_ptr> io_services_;
    std::vector<std::shared_ptr<std::thread>> threads_;
    std::vector<std::shared_ptr<work_guard>> work_;
    std::uint64_t pool_init_size_;
    std::uint64_t pool_high_watermark_;
    std::uint64_t pool_thread_load_;
    std::uint64_t next_io_service_ = 0;

    std::mutex exit_mutex_;
    std::condition_variable exit_cv_;
    std::uint64_t exited_threads_ = 0;
    std::atomic<bool> forced_{false};
};

}  // namespace network
}  // namespace vorn
