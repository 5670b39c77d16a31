// The work handler of inner links: the inner listener of the cell and the master, and the
// cell's link to the master. Frames are queued on the link's channel for the tick; a link
// this process dialled finds its channel (registered before dialling, its key handed to
// set_data) when the connection opens and binds it.
// Threads: as base_work_handler.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "message/compose_msg_filter.h"
#include "server/links/base_work_handler.h"

namespace vorn {

class channel_work_handler
    : public base_work_handler<channel_work_handler, boost::asio::ip::tcp::socket, compose_msg_filter> {
public:
    static constexpr channel::AttachHandlerType kAttachType = channel::Default;

    // Base open, first read, then binds the channel named by get_data() to this connection.
    void on_open_impl(connection_type& connection, error_code& ec);
};

// Makes channel work handlers and plain TCP sockets for the transport's handler pools.
class channel_work_handler_allocator {
public:
    channel_work_handler* make_handler() { return new channel_work_handler(); }
    boost::asio::ip::tcp::socket* make_socket(boost::asio::io_service& io) {
        return new boost::asio::ip::tcp::socket(io);
    }
};

}  // namespace vorn
