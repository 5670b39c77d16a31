/*
 * Builds the router's player listener in plain or TLS form through one template. Both forms share
 * the same handler pool and endpoint settings and differ only in handler type and allocator.
 */
#include "server/router/player_listener.h"

#include <utility>

namespace vorn {

namespace {

template <class Listener, class Allocator>
std::shared_ptr<Listener> make_player_listener(const server_config& config, std::shared_ptr<Allocator> allocator) {
    // The pool gets the allocator plus the buffer sizes, time-outs and growth bounds from
    // serverapp.work_handler_pool, in the order its constructor takes them.
    const server_handler_pool_param& p = config.s_handler_pool_param_;
    auto pool = std::make_shared<typename Listener::pool_type>(
        std::move(allocator), p.handler_pool_init, p.read_buffer_size, p.write_buffer_size, p.session_timeout,
        p.io_timeout, p.handler_pool_low, p.handler_pool_high, p.handler_pool_inc, p.handler_pool_max);
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(config.s_param_.listen_ip_),
                                                  config.s_param_.port_);
    // Two I/O threads and four work threads, never more; the configured backlog.
    return std::make_shared<Listener>(std::move(pool), endpoint, p.accept_queue_length, 2, 4, 32, 0,
                                      p.listen_backlog);
}

}  // namespace

std::shared_ptr<router_listener> make_router_listener(const server_config& config) {
    return make_player_listener<router_listener>(config, std::make_shared<router_handler_allocator>());
}

std::shared_ptr<ssl_router_listener> make_ssl_router_listener(const server_config& config, const std::string& crt_file,
                                                              const std::string& key_file) {
    // The allocator is built before the listener, so a certificate or key that OpenSSL refuses
    // throws before any pool or listener exists.
    return make_player_listener<ssl_router_listener>(config,
                                                     std::make_shared<ssl_work_handler_allocator>(crt_file, key_file));
}

}  // namespace vorn
