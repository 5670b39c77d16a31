/*
 * Runs each Asio service on a thread of its own, held open by a work guard so run() does not
 * return on an empty queue. start() sizes the service list to pool_init_size and launches the
 * threads; stop() releases the guards, then stops every service or waits up to kGracefulWaitMs for
 * the threads before escalating. Each thread records whether it ran any handler, which idle()
 * reports afterwards.
 */
#include "network/io_service_pool.h"

#include "helper/boost_logger.h"
#include "network/log_rate_limit.h"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace vorn {
namespace network {

io_service_pool::io_service_pool(std::uint64_t pool_init_size, std::uint64_t pool_high_watermark,
                                 std::uint64_t pool_thread_load)
    : pool_init_size_(pool_init_size),
      pool_high_watermark_(pool_high_watermark),
      pool_thread_load_(pool_thread_load) {
    for (std::uint64_t i = 0; i < pool_init_size_; ++i)
        io_services_.push_back(std::make_shared<owned_service>());
}

io_service_pool::~io_service_pool() {
    // Graceful stop, then join and destroy queued handlers while the pool's members still exist.
    stop(false, "io_service_pool");
    wait();
    shutdown_services();
}

void io_service_pool::shutdown_services() {
    std::vector<io_service_ptr> services;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Refuses while guards or unjoined threads remain, so no handler is destroyed under a
        // running thread.
        if (!work_.empty() || !threads_.empty()) return;
        services = io_services_;
    }
    for (const auto& service : services) service->destroy_handlers();
}

io_service_pool::io_service& io_service_pool::service_at(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return *io_services_.at(index);
}

io_service_pool& io_service_pool::set(std::uint64_t pool_init_size,
                                      std::uint64_t pool_high_watermark,
                                      std::uint64_t pool_thread_load) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (threads_.empty()) {
        pool_init_size_ = pool_init_size;
        pool_high_watermark_ = pool_high_watermark;
        pool_thread_load_ = pool_thread_load;
    }
    return *this;
}

void io_service_pool::start_thread_locked(const io_service_ptr& service) {
    // restart() clears the stopped state a previous stop left; without it run() would return at
    // once.
    service->restart();
    // The guard keeps run() from returning on an empty queue; stop() drops it so threads end once
    // drained.
    work_.push_back(std::make_shared<work_guard>(service->get_executor()));
    threads_.push_back(std::make_shared<std::thread>([this, service] { run_service(service); }));
}

void io_service_pool::start(bool blocked) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!threads_.empty()) return;
    }
    {
        std::lock_guard<std::mutex> lock(exit_mutex_);
        // Reset before threads start, so a graceful stop counts only this run's exits.
        exited_threads_ = 0;
    }
    forced_ = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        blocked_ = blocked;
        while (io_services_.size() < pool_init_size_)
            io_services_.push_back(std::make_shared<owned_service>());
        // Trims services get_io_service(load) added in the previous run back to pool_init_size.
        if (io_services_.size() > pool_init_size_) io_services_.resize(pool_init_size_);
        // Reset per start; a thread that ran any handler clears it when it ends.
        idle_ = true;
        for (const auto& service : io_services_) start_thread_locked(service);
    }
    if (blocked) wait();
}

void io_service_pool::run_service(io_service_ptr service) {
    bool ran_handler = false;
    for (;;) {
        try {
            boost::system::error_code ec;
            // A handler's exception escapes run(ec) into the catches below; a service error is
            // rethrown to share that logging.
            if (service->run(ec) > 0) ran_handler = true;
            if (ec) throw boost::system::system_error(ec);
            // run() returned normally: the service was stopped or ran out of work with its guard
            // gone.
            break;
        } catch (const std::exception& e) {
            ran_handler = true;
            log_callback_exc(callback_exc_run_service(), "run_service", e.what(),
                             "io_thread_resume_run");
        } catch (...) {
            ran_handler = true;
            log_callback_exc(callback_exc_run_service(), "run_service", "non-std-exception",
                             "io_thread_resume_run");
        }
        // A stopped service has nothing left to serve; otherwise run it again.
        if (service->stopped()) break;
    }
    // Only a thread that ran something clears idle_, so an untouched pool stays idle after
    // stopping.
    if (ran_handler) {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_ = false;
    }
    {
        std::lock_guard<std::mutex> lock(exit_mutex_);
        ++exited_threads_;
    }
    exit_cv_.notify_all();
}

void io_service_pool::stop_services() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& service : io_services_) service->stop();
}

void io_service_pool::stop(bool force, const std::string& pool_name) {
    std::size_t thread_count;
    bool blocked;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (work_.empty()) return;
        // Dropping the guards lets each run() return once its queue is empty.
        work_.clear();
        thread_count = threads_.size();
        blocked = blocked_;
    }
    if (force) {
        // Queued handlers are dropped; a blocked pool is joined by its own start(true) caller
        // instead.
        stop_services();
        if (!blocked) wait();
        return;
    }
    if (blocked) return;
    if (thread_count == 0) {
        wait();
        return;
    }
    bool all_ended;
    {
        std::unique_lock<std::mutex> lock(exit_mutex_);
        // Example: two threads, one still busy after 5000 ms: exited_threads_ is 1, the predicate
        // fails and the pool escalates.
        all_ended = exit_cv_.wait_for(lock, std::chrono::milliseconds(kGracefulWaitMs),
                                      [&] { return exited_threads_ >= thread_count; });
    }
    if (all_ended)
        wait();
    else
        escalate(pool_name, "graceful_wait_timeout");
}

void io_service_pool::escalate(const std::string& pool_name, const std::string& reason) {
    forced_ = true;
    std::size_t thread_count;
    bool blocked;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        thread_count = threads_.size();
        blocked = blocked_;
    }
    VORN_LOG(warning) << "[Stop] graceful stop gave up, escalating to force_stop() fallback"
                      << " -- pool:" << pool_name << " reason:" << reason
                      << " timeout_ms:" << kGracefulWaitMs << " threads:" << thread_count
                      << " (in-flight handlers may be dropped; process WILL still exit) at:stop";
    stop_services();
    if (!blocked) wait();
}

void io_service_pool::wait() {
    std::vector<std::shared_ptr<std::thread>> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threads = threads_;
    }
    // Joined without mutex_ held, since an ending thread locks it in run_service to clear idle_.
    for (auto it = threads.rbegin(); it != threads.rend(); ++it)
        if ((*it)->joinable()) (*it)->join();
    std::lock_guard<std::mutex> lock(mutex_);
    // Removes only the joined threads; one added meanwhile by get_io_service(load) stays.
    for (const auto& joined : threads)
        threads_.erase(std::remove(threads_.begin(), threads_.end(), joined), threads_.end());
}

io_service_pool::io_service& io_service_pool::get_io_service() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (work_.empty() || threads_.empty() || io_services_.empty())
        throw std::logic_error("io_service_pool: no running service to hand out");
    // Round robin: with three services the calls return 0, 1, 2, then wrap to 0 with the next
    // index set to 1.
    if (next_io_service_ >= io_services_.size()) {
        next_io_service_ = 1;
        return *io_services_[0];
    }
    return *io_services_[next_io_service_++];
}

io_service_pool::io_service& io_service_pool::get_io_service(std::uint64_t load) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pool_thread_load_ != 0 && !blocked_ && !work_.empty() && !threads_.empty()) {
            const std::uint64_t n = io_services_.size();
            // Example: thread load 100, two services, watermark 4: load 250 gives 2 < 2, no
            // growth; load 300 gives 2 < 3, a third service starts.
            if (n < load / pool_thread_load_ && n < pool_high_watermark_) {
                auto service = std::make_shared<owned_service>();
                io_services_.push_back(service);
                start_thread_locked(service);
                // The new service is the one handed out next.
                next_io_service_ = n;
            }
        }
    }
    return get_io_service();
}

bool io_service_pool::idle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_;
}

bool io_service_pool::was_force_stopped() const { return forced_; }

bool io_service_pool::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !work_.empty() && !threads_.empty();
}

std::size_t io_service_pool::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return io_services_.size();
}

std::size_t io_service_pool::thread_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
}

}  // namespace network
}  // namespace vorn
