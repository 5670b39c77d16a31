/*
 * Builds the inner listener's handler pool and endpoint from the server configuration and returns
 * the listener unbound.
 */
#include "server/links/inner_listener.h"

namespace vorn {

std::shared_ptr<inner_listener> make_inner_listener(const server_config& config) {
    const server_handler_pool_param& p = config.s_handler_pool_param_;
    // inner_read_buffer_size is each connection's read buffer; the pool sizes, buffer sizes and
    // time-outs follow in the order the pool constructor takes them.
    auto pool = std::make_shared<inner_listener::pool_type>(
        std::make_shared<channel_work_handler_allocator>(), p.handler_pool_init, p.inner_read_buffer_size,
        p.write_buffer_size, p.session_timeout, p.io_timeout, p.handler_pool_low, p.handler_pool_high,
        p.handler_pool_inc, p.handler_pool_max);
    // make_address throws on text that is not an IP literal, so a host name fails here, after the
    // pool is built.
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(config.s_param_.listen_ip_),
                                                  config.s_param_.port_);
    // Two I/O threads and four work threads, never more; the configured backlog.
    return std::make_shared<inner_listener>(std::move(pool), endpoint, p.accept_queue_length, 2, 4, 32, 0,
                                            p.listen_backlog);
}

}  // namespace vorn
