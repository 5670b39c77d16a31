#include "network/handoff_queue.h"

#include <boost/asio/post.hpp>

#include <iterator>
#include <utility>

namespace vorn {
namespace network {

boost::asio::execution_context::id handoff_queue::id;

handoff_queue::handoff_queue(boost::asio::io_service& io) : boost::asio::execution_context::service(io), io_(io) {}

void handoff_queue::push(std::shared_ptr<void> owner, step_fn run, std::uint64_t a, std::uint64_t b) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(step{std::move(owner), run, a, b});
        if (scheduled_) return;
        scheduled_ = true;
    }
    boost::asio::post(io_, [this] { drain(); });
}

void handoff_queue::drain() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_.swap(pending_);
    }
    std::size_t next = 0;
    try {
        for (; next < running_.size(); ++next) {
            step& s = running_[next];
            s.run(s.owner.get(), s.a, s.b);
            s.owner.reset();
        }
    } catch (...) {
        // The steps not run yet go first in the next batch; the exception goes on to the
        // thread's loop.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.insert(pending_.begin(), std::make_move_iterator(running_.begin() + next + 1),
                            std::make_move_iterator(running_.end()));
        }
        running_.clear();
        boost::asio::post(io_, [this] { drain(); });
        throw;
    }
    running_.clear();
    // What was queued meanwhile is the next batch, after the handlers already waiting.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_.empty()) {
            scheduled_ = false;
            return;
        }
    }
    boost::asio::post(io_, [this] { drain(); });
}

void handoff_queue::shutdown() {
    std::vector<step> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(pending_);
    }
    running_.clear();
}

}  // namespace network
}  // namespace vorn
