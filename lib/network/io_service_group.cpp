/*
 * Builds the group's pools, each of one service and thus one thread, and starts and stops them
 * highest index first. After a graceful stop it checks idleness: if a pool's thread ran any
 * handler and no pool was forced, all pools are restarted and gracefully stopped once more; if
 * handlers ran again, every pool escalates to a forced stop. The destructor stops, then destroys
 * queued handlers.
 */
#include "network/io_service_group.h"

namespace vorn {
namespace network {

io_service_group::io_service_group(std::size_t group_size, bool force_stop)
    : force_stop_(force_stop) {
    // Each pool keeps exactly one service; thread load 0 means get_io_service(load) never adds
    // another.
    for (std::size_t i = 0; i < group_size; ++i)
        io_service_pools_.push_back(std::make_shared<io_service_pool>(1, 1, 0));
}

io_service_group::~io_service_group() {
    stop();
    shutdown_services();
}

void io_service_group::shutdown_services() {
    for (const auto& pool : io_service_pools_) pool->shutdown_services();
}

std::string io_service_group::pool_name(std::size_t index) {
    return index == work_pool ? "service_group.work_pool" : "service_group.io_pool";
}

void io_service_group::start() {
    if (started_) return;
    for (auto it = io_service_pools_.rbegin(); it != io_service_pools_.rend(); ++it)
        (*it)->start(false);
    started_ = true;
}

bool io_service_group::all_idle() const {
    for (const auto& pool : io_service_pools_)
        if (!pool->idle()) return false;
    return true;
}

bool io_service_group::any_forced() const {
    for (const auto& pool : io_service_pools_)
        if (pool->was_force_stopped()) return true;
    return false;
}

void io_service_group::stop() {
    if (!started_) return;
    const std::size_t n = io_service_pools_.size();
    for (std::size_t i = n; i-- > 0;) io_service_pools_[i]->stop(force_stop_, pool_name(i));
    if (!force_stop_) {
        // A pool that ran handlers during the stop gets one more start and graceful stop;
        // after that the stop escalates.
        for (int check = 0; check < 2; ++check) {
            if (all_idle() || any_forced()) break;
            if (check == 0) {
                for (std::size_t i = n; i-- > 0;) io_service_pools_[i]->start(false);
                for (std::size_t i = n; i-- > 0;)
                    io_service_pools_[i]->stop(false, pool_name(i));
            } else {
                for (std::size_t i = n; i-- > 0;)
                    io_service_pools_[i]->escalate(pool_name(i), "graceful_repeat_limit");
            }
        }
    }
    // Cleared whatever the outcome, so a later start() is not skipped.
    started_ = false;
}

}  // namespace network
}  // namespace vorn
