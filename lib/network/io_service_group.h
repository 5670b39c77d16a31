// The two I/O service pools of one listening server: index io_pool (socket reads and writes,
// timers) and index work_pool (frame decoding and message handling).
//
// Threads: start, stop and the destructor are called by one controlling thread (the main
// thread), never from one of the pools' threads; get and started from any thread.
#pragma once

#include "network/io_service_pool.h"

#include <boost/noncopyable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vorn {
namespace network {

class io_service_group : private boost::noncopyable {
public:
    enum index_t { io_pool = 0, work_pool = 1 };

    // group_size pools, each of one service (high watermark 1, thread load 0); with
    // force_stop the pools are stopped by force instead of gracefully.
    io_service_group(std::size_t group_size, bool force_stop);
    ~io_service_group();

    io_service_pool& get(std::size_t index) { return *io_service_pools_.at(index); }
    bool started() const { return started_; }

    // Starts every pool not blocking, last to first. Nothing when already started.
    void start();
    // Stops every pool, last to first (the work pool before the I/O pool). Nothing when the
    // group is not started.
    void stop();

    // "service_group.work_pool" for index 1, "service_group.io_pool" otherwise.
    static std::string pool_name(std::size_t index);

    // On a stopped group: destroys the handlers still queued on every pool's services (see
    // io_service_pool::shutdown_services).
    void shutdown_services();

private:
    bool all_idle() const;
    bool any_forced() const;

    std::vector<std::shared_ptr<io_service_pool>> io_service_pools_;
    std::atomic<bool> started_{false};
    bool force_stop_;
};

}  // namespace network
}  // namespace vorn
