#include "http/http_client_handler_pool.h"

#include <utility>

namespace vorn {
namespace http {

http_client_handler_pool::~http_client_handler_pool() {
    // Idle entries hold the pool alive, so none is left here; this only closes the pool.
    std::lock_guard<mutex_t> lock(mutex_);
    start_ = false;
    clear();
}

bool http_client_handler_pool::init(size_t connect_timeout, size_t pool_init, size_t pool_low, size_t pool_high,
                                    size_t pool_inc, size_t pool_max, size_t read_buffer_size,
                                    size_t write_buffer_size) {
    std::lock_guard<mutex_t> lock(mutex_);
    start_ = true;
    connect_timeout_ = connect_timeout;
    pool_low_ = pool_low;
    pool_high_ = pool_high;
    pool_inc_ = pool_inc;
    pool_max_ = pool_max;
    read_buffer_size_ = read_buffer_size;
    write_buffer_size_ = write_buffer_size;
    create(pool_init);
    return true;
}

http_client_handler_ptr http_client_handler_pool::grab() {
    std::lock_guard<mutex_t> lock(mutex_);
    if (!start_) return {};
    if (http_client_handler_list_.size() <= pool_low_ && pool_count_ < pool_max_) create(pool_inc_);
    if (http_client_handler_list_.empty()) return {};
    http_client_handler_ptr tc = std::move(http_client_handler_list_.front());
    http_client_handler_list_.pop_front();
    return tc;
}

void http_client_handler_pool::uninit() {
    // An idle entry may hold the last reference to the pool: keep it alive to the end.
    const auto self = weak_from_this().lock();
    std::lock_guard<mutex_t> lock(mutex_);
    start_ = false;
    clear();
}

size_t http_client_handler_pool::count() const {
    std::lock_guard<mutex_t> lock(mutex_);
    return pool_count_;
}

size_t http_client_handler_pool::idle_count() const {
    std::lock_guard<mutex_t> lock(mutex_);
    return http_client_handler_list_.size();
}

void http_client_handler_pool::release(http_client_handler* tc) {
    std::lock_guard<mutex_t> lock(mutex_);
    // Lent handlers are still counted after uninit, so the count never goes below zero.
    if (!push(std::unique_ptr<http_client_handler>(tc)) && pool_count_ > 0) --pool_count_;
}

bool http_client_handler_pool::push(std::unique_ptr<http_client_handler> tc) {
    std::lock_guard<mutex_t> lock(mutex_);
    if (!tc) return false;
    auto self = weak_from_this().lock();
    if (!self || !start_ || http_client_handler_list_.size() >= pool_high_) return false;
    http_client_handler* raw = tc.release();
    http_client_handler_list_.emplace_back(raw, [self](http_client_handler* p) { self->release(p); });
    return true;
}

void http_client_handler_pool::create(size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (push(make())) ++pool_count_;
}

std::unique_ptr<http_client_handler> http_client_handler_pool::make() const {
    auto tc = std::make_unique<http_client_handler>(read_buffer_size_, write_buffer_size_);
    tc->init();
    return tc;
}

void http_client_handler_pool::clear() {
    // Each entry's deleter finds the pool stopped and destroys its handler.
    std::list<http_client_handler_ptr> idle;
    idle.swap(http_client_handler_list_);
    idle.clear();
}

}  // namespace http
}  // namespace vorn
