// Pool of idle http_client_handler objects, lent as shared references.
//
// A lent reference's deleter gives the handler back to the pool (and holds the pool alive
// until then); a handler that comes back while the pool is stopped, or while pool_high
// handlers are already idle, is destroyed. The pool must itself be owned by a
// std::shared_ptr; uninit() stops it and breaks the references its idle handlers hold on it.
//
// Threads: every member may be called from any thread; one recursive mutex guards the free
// list, the counts and the started flag. A lent handler serves one borrower at a time.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include <boost/noncopyable.hpp>

#include "http/http_client_handler.h"

namespace vorn {
namespace http {

using http_client_handler_ptr = std::shared_ptr<http_client_handler>;

class http_client_handler_pool : public std::enable_shared_from_this<http_client_handler_pool>,
                                 private boost::noncopyable {
public:
    using mutex_t = std::recursive_mutex;

    http_client_handler_pool() = default;
    virtual ~http_client_handler_pool();

    // Starts the pool, stores the sizes and makes pool_init handlers. connect_timeout and the
    // buffer sizes are only stored (handlers ignore the sizes). Always true.
    bool init(size_t connect_timeout, size_t pool_init, size_t pool_low, size_t pool_high, size_t pool_inc,
              size_t pool_max, size_t read_buffer_size, size_t write_buffer_size);

    // Lends the front idle handler, after making pool_inc more when pool_low or fewer are idle
    // and fewer than pool_max exist. Empty when stopped or none is idle.
    http_client_handler_ptr grab();

    // Stops lending and destroys the idle handlers; lent ones are destroyed when they come
    // back. Harmless when repeated.
    void uninit();

    // Handlers made and not yet destroyed (idle and lent).
    size_t count() const;
    // Handlers idle in the free list.
    size_t idle_count() const;

private:
    // The deleter's target: takes the handler back, or destroys it and lowers the count.
    void release(http_client_handler* tc);
    // Appends the handler to the free list when started and fewer than pool_high are idle;
    // otherwise destroys it and returns false.
    bool push(std::unique_ptr<http_client_handler> tc);
    // Makes `count` handlers and pushes them; each accepted one is counted (lock held).
    void create(size_t count);
    std::unique_ptr<http_client_handler> make() const;
    // Drops every idle handler (lock held, pool stopped).
    void clear();

    mutable mutex_t mutex_;
    std::list<http_client_handler_ptr> http_client_handler_list_;
    size_t pool_count_ = 0;
    size_t pool_low_ = 0;
    size_t pool_high_ = 0;
    size_t pool_inc_ = 0;
    size_t pool_max_ = 0;
    size_t connect_timeout_ = 0;
    size_t read_buffer_size_ = 0;
    size_t write_buffer_size_ = 0;
    bool start_ = false;
};

using http_client_handler_pool_ptr = std::shared_ptr<http_client_handler_pool>;

}  // namespace http
}  // namespace vorn
