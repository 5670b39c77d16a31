// The router's player connection over plain TCP: router_handler_base on a TCP socket, reading at
// once when the connection opens. Channels bound to it record the handler type Router.
// Threads: as router_handler_base.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/router/router_handler_base.h"

namespace vorn {

class router_handler : public router_handler_base<router_handler, boost::asio::ip::tcp::socket> {
public:
    static constexpr channel::AttachHandlerType kAttachType = channel::Router;

    // Base open, then admission and the first read.
    void on_open_impl(connection_type& connection, error_code& ec);
};

// Makes router handlers and plain TCP sockets for the player listener's handler pool.
class router_handler_allocator {
public:
    router_handler* make_handler() { return new router_handler(); }
    boost::asio::ip::tcp::socket* make_socket(boost::asio::io_service& io) {
        return new boost::asio::ip::tcp::socket(io);
    }
};

}  // namespace vorn
