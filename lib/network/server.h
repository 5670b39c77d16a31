// The accepting side of the transport: one listening socket, a one-thread acceptor pool, and
// a group of two pools (I/O and work) that the accepted connections run on.
//
// The server keeps accept_queue_length accepts outstanding. Each accept step takes the next
// work service and the next I/O service in turn and a handler from the connection handler
// pool; an accepted connection keeps that pair for life and is started (session timer armed,
// open step posted to its work service). Without a handler the step is retried 3 s later; a
// failed accept is issued again (after the same 3 s on resource errors such as EMFILE, also
// when the step itself runs out of descriptors).
//
// Threads: the constructor, start, stop and the destructor are called from one controlling
// thread (the main thread). Accept steps, accept completions, retries and the acceptor close
// run on the acceptor thread.
//
// Teardown: the destructor closes the handler pool before it destroys the services, so every
// handler still bound to a connection is destroyed (not pooled again) while its services
// exist.
#pragma once

#include "helper/boost_logger.h"
#include "network/io_service_group.h"
#include "network/io_service_pool.h"
#include "network/listen_backlog.h"
#include "network/log_rate_limit.h"
#include "network/service_handler_pool.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>

namespace vorn {
namespace network {

template <class Work_Handler, class Work_Allocator, class Socket_Service>
class server : private boost::noncopyable {
public:
    using pool_type = service_handler_pool<Work_Handler, Work_Allocator, Socket_Service>;
    using pool_ptr = std::shared_ptr<pool_type>;
    using handler_ptr = typename pool_type::handler_ptr;
    using endpoint_type = boost::asio::ip::tcp::endpoint;
    using error_code = boost::system::error_code;

    static constexpr int kRetrySeconds = 3;

    // Takes the handler pool and opens it; builds the acceptor pool (one service) and the
    // group: io_pool_size I/O services, work_pool_init_size work services (growing up to
    // pool_high_watermark by pool_thread_load; 0 = never). The acceptor will listen with
    // listen_backlog pending connections (the kernel caps it at its somaxconn). Opens nothing,
    // starts no thread.
    server(pool_ptr service_handler_pool, const endpoint_type& local_endpoint,
           std::uint64_t accept_queue_length, std::uint64_t io_pool_size = 2,
           std::uint64_t work_pool_init_size = 4, std::uint64_t pool_high_watermark = 32,
           std::uint64_t pool_thread_load = 0, int listen_backlog = kernel_somaxconn())
        : service_handler_pool_(std::move(service_handler_pool)),
          endpoint_(local_endpoint),
          listen_backlog_(listen_backlog),
          service_group_(std::make_shared<io_service_group>(2, true)),
          acceptor_service_pool_(std::make_shared<io_service_pool>(1, 32, 0)),
          acceptor_(new boost::asio::ip::tcp::acceptor(acceptor_service_pool_->service_at(0))),
          timer_(new boost::asio::steady_timer(acceptor_service_pool_->service_at(0))),
          accept_queue_length_(accept_queue_length) {
        service_group_->get(io_service_group::io_pool)
            .set(io_pool_size, io_pool_size, pool_thread_load);
        service_group_->get(io_service_group::work_pool)
            .set(work_pool_init_size, pool_high_watermark, pool_thread_load);
        service_handler_pool_->init();
    }

    ~server() {
        stop();
        // The pool first: a handler released from here on is destroyed, not pooled again.
        service_handler_pool_->close();
        // Handlers still queued anywhere go while every service still exists.
        acceptor_service_pool_->shutdown_services();
        service_group_->shutdown_services();
        timer_.reset();
        acceptor_.reset();
        acceptor_service_pool_.reset();
        service_group_.reset();
        service_handler_pool_.reset();
    }

    // 0 when started (also when already started), -1 after the "Listen port fail. " line
    // when the acceptor cannot be opened, bound or set listening. With block, the call
    // returns only once another thread has stopped the server.
    int start(bool block) {
        if (started_) return 0;
        try {
            acceptor_->open(endpoint_.protocol());
            acceptor_->set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
            acceptor_->bind(endpoint_);
            acceptor_->listen(listen_backlog_);
            bound_endpoint_ = acceptor_->local_endpoint();
        } catch (const std::exception& e) {
            VORN_LOG(error) << "Listen port fail. " << e.what();
            error_code ignored;
            acceptor_->close(ignored);
            return -1;
        }
        for (std::uint64_t i = 0; i < accept_queue_length_; ++i) accept_one();
        service_group_->start();
        block_ = block;
        started_ = true;
        if (block) {
            acceptor_service_pool_->run();
            service_group_->stop();
            started_ = false;
            return 0;
        }
        acceptor_service_pool_->start(false);
        return 0;
    }

    // Closes the acceptor (outstanding accepts end with operation aborted) and cancels the
    // retry timer on the acceptor thread, stops the acceptor pool gracefully, then the group.
    // Nothing when not started; a second call does nothing. Final: a stopped server is not
    // started again (it would accept nothing), and its handler pool makes no more handlers.
    void stop() {
        if (!started_) return;
        // The accept steps still queued before the acceptor close, and a pool growth under
        // way, end at once instead of filling the pool for a listener about to close.
        stopping_ = true;
        service_handler_pool_->stop_growth();
        boost::asio::post(acceptor_service_pool_->service_at(0), [this] { close_acceptor(); });
        acceptor_service_pool_->stop(false, "server.acceptor_pool");
        if (!block_) {
            service_group_->stop();
            started_ = false;
        }
    }

    bool started() const { return started_; }
    int listen_backlog() const { return listen_backlog_; }
    // The endpoint the acceptor is bound to (its real port when port 0 was asked for);
    // valid after a successful start.
    endpoint_type local_endpoint() const { return bound_endpoint_; }
    io_service_group& service_group() { return *service_group_; }
    pool_type& handler_pool() { return *service_handler_pool_; }

private:
    void accept_one() {
        boost::asio::post(acceptor_service_pool_->service_at(0), [this] { accept_one_i(); });
    }

    // Acceptor thread.
    void accept_one_i() {
        try {
            if (stopping_ || !acceptor_->is_open()) return;
            const std::uint64_t load = service_handler_pool_->get_load();
            auto& work = service_group_->get(io_service_group::work_pool).get_io_service(load);
            auto& io = service_group_->get(io_service_group::io_pool).get_io_service();
            handler_ptr handler = service_handler_pool_->get_service_handler(io, work);
            if (!handler) {
                retry_accept_later();
                return;
            }
            acceptor_->async_accept(handler->socket().lowest_layer(),
                                    [this, handler](const error_code& ec) {
                                        handle_accept(ec, handler);
                                    });
        } catch (const boost::system::system_error& e) {
            // Out of descriptors or memory while making the connection's objects: try again
            // later rather than go deaf.
            const bool retry = is_resource_error(e.code());
            log_callback_exc(callback_exc_accept_one_i(), "accept_one_i", e.what(),
                             retry ? "retry_accept" : "stop_acceptor");
            if (retry)
                retry_accept_later();
            else
                stop_acceptor_on_exception();
        } catch (const std::exception& e) {
            log_callback_exc(callback_exc_accept_one_i(), "accept_one_i", e.what(),
                             "stop_acceptor");
            stop_acceptor_on_exception();
        } catch (...) {
            log_callback_exc(callback_exc_accept_one_i(), "accept_one_i", "non-std-exception",
                             "stop_acceptor");
            stop_acceptor_on_exception();
        }
    }

    void handle_accept(const error_code& ec, const handler_ptr& handler) {
        try {
            if (!ec) {
                handler->start();
                accept_one_i();
                return;
            }
            if (ec == boost::asio::error::operation_aborted) {
                handler->close();
                return;
            }
            VORN_LOG(warning) << "async accept 失败!!! " << ec.category().name() << ":"
                              << ec.value() << " " << ec.message();
            handler->close(ec);
            if (is_resource_error(ec))
                retry_accept_later();
            else
                accept_one_i();
        } catch (const std::exception& e) {
            log_callback_exc(callback_exc_handle_accept(), "handle_accept", e.what(),
                             "stop_acceptor");
            close_quietly(handler);
            stop_acceptor_on_exception();
        } catch (...) {
            log_callback_exc(callback_exc_handle_accept(), "handle_accept", "non-std-exception",
                             "stop_acceptor");
            close_quietly(handler);
            stop_acceptor_on_exception();
        }
    }

    // Every accept step that waits for a retry is issued again when the timer expires.
    void retry_accept_later() {
        if (!acceptor_->is_open()) return;
        if (pending_retries_++ > 0) return;
        timer_->expires_after(std::chrono::seconds(kRetrySeconds));
        timer_->async_wait([this](const error_code& ec) { handle_timeout(ec); });
    }

    void handle_timeout(const error_code& ec) {
        try {
            if (ec == boost::asio::error::operation_aborted) return;
            std::uint64_t retries = pending_retries_;
            pending_retries_ = 0;
            while (retries-- > 0) accept_one_i();
        } catch (const std::exception& e) {
            log_callback_exc(callback_exc_accept_timeout(), "server_handle_timeout", e.what(),
                             "stop_acceptor");
            stop_acceptor_on_exception();
        } catch (...) {
            log_callback_exc(callback_exc_accept_timeout(), "server_handle_timeout",
                             "non-std-exception", "stop_acceptor");
            stop_acceptor_on_exception();
        }
    }

    static bool is_resource_error(const error_code& ec) {
        if (ec.category() != boost::system::system_category()) return false;
        const int v = ec.value();
        return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
    }

    static void close_quietly(const handler_ptr& handler) {
        try {
            if (handler) handler->close();
        } catch (...) {
        }
    }

    void close_acceptor() {
        error_code ignored;
        acceptor_->close(ignored);
        timer_->cancel();
        pending_retries_ = 0;
    }

    void stop_acceptor_on_exception() {
        try {
            close_acceptor();
        } catch (...) {
        }
    }

    pool_ptr service_handler_pool_;
    endpoint_type endpoint_;
    int listen_backlog_;
    endpoint_type bound_endpoint_;
    std::shared_ptr<io_service_group> service_group_;
    std::shared_ptr<io_service_pool> acceptor_service_pool_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;  // acceptor thread once started
    std::unique_ptr<boost::asio::steady_timer> timer_;          // acceptor thread once started
    std::uint64_t pending_retries_ = 0;                         // acceptor thread
    std::uint64_t accept_queue_length_;
    std::atomic<bool> started_{false};
    std::atomic<bool> block_{false};
    std::atomic<bool> stopping_{false};
};

}  // namespace network
}  // namespace vorn
