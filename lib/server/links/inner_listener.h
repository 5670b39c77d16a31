// The inner listener of the cell and the master: routers, cells and operator consoles connect
// to it, each connection served by a channel_work_handler.
// Threads: built, started and stopped by the main thread (network::server's rules).
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "network/server.h"
#include "server/config/server_config.h"
#include "server/links/channel_work_handler.h"

namespace vorn {

using inner_listener =
    network::server<channel_work_handler, channel_work_handler_allocator, boost::asio::ip::tcp::socket>;

// Built from serverapp.server (listen address and port; the ssl flag is not used) and
// serverapp.work_handler_pool (accept queue, handler pool sizes, inner_read_buffer_size as every
// connection's read buffer, write buffer, session and I/O time-outs, listen backlog); nothing is
// bound yet. Throws when the listen address is not an IP address literal.
std::shared_ptr<inner_listener> make_inner_listener(const server_config& config);

}  // namespace vorn
