// Holds the threads of I/O services back: each held service's thread waits in a handler of the
// stall until the stall is released (or ends), so that what other threads post there meanwhile
// runs only afterwards, in the order it was posted.
// Threads: hold and release from the test's thread; the handlers run on the held services.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace vorn_test {

class service_stall {
public:
    service_stall() = default;
    ~service_stall() { release(); }
    service_stall(const service_stall&) = delete;
    service_stall& operator=(const service_stall&) = delete;

    // Holds the thread of `service` once it has run what was posted before; false when it did
    // not get there within the limit.
    bool hold(boost::asio::io_service& service, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const std::shared_ptr<state> s = state_;
        std::unique_lock<std::mutex> lock(s->mutex);
        const int before = s->holding;
        boost::asio::post(service, [s] {
            std::unique_lock<std::mutex> held(s->mutex);
            ++s->holding;
            s->cv.notify_all();
            s->cv.wait(held, [&] { return s->released; });
        });
        return s->cv.wait_for(lock, limit, [&] { return s->holding > before; });
    }

    // Holds every service of a pool (anything with size() and service_at(i)); false when one
    // was not held.
    template <class Pool>
    bool hold_every(Pool& pool) {
        for (std::size_t i = 0; i < pool.size(); ++i) {
            if (!hold(pool.service_at(i))) return false;
        }
        return true;
    }

    // Lets every held thread go on; later holds do not hold.
    void release() {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->released = true;
        }
        state_->cv.notify_all();
    }

private:
    struct state {
        std::mutex mutex;
        std::condition_variable cv;
        int holding = 0;
        bool released = false;
    };
    std::shared_ptr<state> state_ = std::make_shared<state>();
};

}  // namespace vorn_test
