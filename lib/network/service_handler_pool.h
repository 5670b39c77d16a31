// Makes, lends and recycles the connection handlers of one listener or outbound client.
//
// A handler is lent as a shared reference whose deleter gives it back to the pool when the last
// reference goes. The pool keeps at most pool_high_watermark idle handlers, grows by
// pool_increment (when no more than pool_low_watermark are idle) until pool_maximum handlers
// exist, destroys returns it cannot keep, and cuts back a write buffer that stayed oversized
// while little was written.
//
// Work_Allocator supplies the per-kind objects: make_handler() a new work handler and
// make_socket(io_service) a new stream on that service (raw pointer or smart pointer; the
// connection handler owns both).
//
// Threads: every operation may be called from any thread; mutex_ serialises them. The deleter
// runs on whichever thread releases the last reference to a handler.
#pragma once

#include "network/log_rate_limit.h"
#include "network/service_handler.h"

#include <boost/asio/io_service.hpp>
#include <boost/noncopyable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace vorn {
namespace network {

template <class Work_Handler, class Work_Allocator, class Socket_Service>
class service_handler_pool
    : public std::enable_shared_from_this<
          service_handler_pool<Work_Handler, Work_Allocator, Socket_Service>>,
      private boost::noncopyable {
public:
    using handler_type = service_handler<Work_Handler, Socket_Service>;
    using handler_ptr = std::shared_ptr<handler_type>;
    using allocator_ptr = std::shared_ptr<Work_Allocator>;

    // A write buffer longer than this is cut back to kShrunkWriteBuffer after more than
    // kIdleReturnsBeforeShrink returns in a row whose last write used at most that much.
    static constexpr std::size_t kOversizedWriteBuffer = 40960;
    static constexpr std::size_t kShrunkWriteBuffer = 4096;
    static constexpr std::uint64_t kIdleReturnsBeforeShrink = 7;

    // Stores the settings; the pool stays closed and empty until init.
    service_handler_pool(allocator_ptr work_allocator, std::uint64_t pool_init_size,
                         std::uint64_t read_buffer_size, std::uint64_t write_buffer_size,
                         std::uint32_t session_timeout, std::uint32_t io_timeout,
                         std::uint64_t pool_low_watermark, std::uint64_t pool_high_watermark,
                         std::uint64_t pool_increment, std::uint64_t pool_maximum)
        : work_allocator_(std::move(work_allocator)),
          pool_init_size_(pool_init_size),
          pool_low_watermark_(pool_low_watermark),
          pool_high_watermark_(pool_high_watermark),
          pool_increment_(pool_increment),
          pool_maximum_(pool_maximum),
          read_buffer_size_(read_buffer_size),
          write_buffer_size_(write_buffer_size),
          session_timeout_(session_timeout),
          io_timeout_(io_timeout) {}

    // Opens the pool and makes its initial handlers.
    void init() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        closed_ = false;
        growth_stopped_ = false;
        create_handler(pool_init_size_);
    }

    // Ends a growth in progress after the handler being made and makes no more handlers until
    // init; the handlers already pooled are still lent. Takes no lock, so the owner's stop
    // does not wait for a growth to finish.
    void stop_growth() { growth_stopped_ = true; }

    // A handler bound to the two services (new stream and timers, work handler reset), or
    // empty when the pool is closed or has nothing to give.
    handler_ptr get_service_handler(boost::asio::io_service& io_service,
                                    boost::asio::io_service& work_service) {
        handler_ptr handler = get_handler();
        if (handler) handler->bind(io_service, work_service, *work_allocator_);
        return handler;
    }

    // An idle handler, growing the pool first when it runs low; empty when none can be lent.
    handler_ptr get_handler() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (closed_) return nullptr;
        if (service_handlers_.size() <= pool_low_watermark_ && handler_count_ < pool_maximum_)
            create_handler(pool_increment_);
        if (service_handlers_.empty()) return nullptr;
        handler_ptr handler = std::move(service_handlers_.front());
        service_handlers_.pop_front();
        return handler;
    }

    // Handlers lent out and not yet returned.
    std::uint64_t get_load() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return handler_count_ - service_handlers_.size();
    }

    // Refuses further requests and destroys the idle handlers; handlers lent out are
    // destroyed as they come back.
    void close() {
        stop_growth();
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (closed_) return;
        closed_ = true;
        while (!service_handlers_.empty()) {
            handler_ptr handler = std::move(service_handlers_.front());
            service_handlers_.pop_front();
            handler.reset();  // the deleter finds the pool closed and destroys it
        }
    }

    std::uint64_t handler_count() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return handler_count_;
    }
    std::uint64_t idle_count() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return service_handlers_.size();
    }
    const allocator_ptr& work_allocator() const { return work_allocator_; }

private:
    handler_type* makeHandler() {
        return new handler_type(std::shared_ptr<Work_Handler>(work_allocator_->make_handler()),
                                read_buffer_size_, write_buffer_size_, session_timeout_,
                                io_timeout_);
    }

    // The deleter of every pooled or lent reference: gives the handler back to its pool.
    struct returner {
        std::shared_ptr<service_handler_pool> pool;
        void operator()(handler_type* handler) const { pool->put_handler(handler); }
    };

    // Caller holds the lock. Pools the handler (true) unless the pool is closed or already
    // holds pool_high_watermark idle handlers (false). Only a pooled handler is owned by a
    // reference; on false, or when growing the queue throws, the caller still owns it. The
    // queue's slot is made before the reference, so a failure leaves no second owner.
    bool push_handler(handler_type* handler) {
        if (handler == nullptr) return false;
        if (closed_ || service_handlers_.size() >= pool_high_watermark_) return false;
        returner back{this->shared_from_this()};
        service_handlers_.emplace_back();
        std::unique_ptr<handler_type, returner> owner(handler, std::move(back));
        try {
            service_handlers_.back() = handler_ptr(std::move(owner));
        } catch (...) {
            owner.release();  // a failed conversion leaves it to the unique_ptr: nobody deletes twice
            service_handlers_.pop_back();
            throw;
        }
        return true;
    }

    // Caller holds the lock. Stops early once stop_growth was called.
    void create_handler(std::uint64_t count) {
        for (std::uint64_t i = 0; i < count && !growth_stopped_; ++i) {
            std::unique_ptr<handler_type> made(makeHandler());
            if (!push_handler(made.get())) continue;
            made.release();
            ++handler_count_;
        }
    }

    void shrink_write_buffer_if_idle(handler_type& handler) {
        io_buffer& buffer = handler.write_buffer_;
        if (buffer.storage_size() <= kOversizedWriteBuffer) return;
        if (handler.last_write_used_ > kShrunkWriteBuffer) {
            handler.idle_returns_ = 0;
            return;
        }
        if (++handler.idle_returns_ > kIdleReturnsBeforeShrink) {
            buffer.shrink_to(kShrunkWriteBuffer);
            handler.idle_returns_ = 0;
        }
    }

    // The deleter of every lent or pooled reference. A handler that is not pooled again (the
    // pool is closed or full, or clearing or re-pooling it threw) is owned by no reference any
    // more: it is destroyed and counted out. Nothing propagates out of the deleter.
    void put_handler(handler_type* handler) noexcept {
        try {
            handler->clear();
            shrink_write_buffer_if_idle(*handler);
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            if (push_handler(handler)) return;
        } catch (...) {
            log_put_failure();
        }
        delete handler;
        try {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            --handler_count_;
        } catch (...) {
            log_put_failure();
        }
    }

    // Within a catch block of the deleter.
    static void log_put_failure() noexcept {
        try {
            throw;
        } catch (const std::exception& e) {
            log_callback_exc(callback_exc_put_handler(), "put_handler", e.what(),
                             "swallow_in_deleter");
        } catch (...) {
            log_callback_exc(callback_exc_put_handler(), "put_handler", "non-std-exception",
                             "swallow_in_deleter");
        }
    }

    std::recursive_mutex mutex_;
    std::uint64_t handler_count_ = 0;
    bool closed_ = true;
    std::atomic<bool> growth_stopped_{false};  // set without the lock
    std::deque<handler_ptr> service_handlers_;
    allocator_ptr work_allocator_;
    std::uint64_t pool_init_size_;
    std::uint64_t pool_low_watermark_;
    std::uint64_t pool_high_watermark_;
    std::uint64_t pool_increment_;
    std::uint64_t pool_maximum_;
    std::uint64_t read_buffer_size_;
    std::uint64_t write_buffer_size_;
    std::uint32_t session_timeout_;
    std::uint32_t io_timeout_;
};

}  // namespace network
}  // namespace vorn
