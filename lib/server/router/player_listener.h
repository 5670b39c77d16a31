// The router's player listener, plain TCP (router_handler) or TLS (ssl_work_handler), as the
// router builds it from its configuration.
// Threads: built, started and stopped by one controlling thread (network::server's rules).
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "network/server.h"
#include "server/config/server_config.h"
#include "server/router/router_handler.h"
#include "server/router/ssl_work_handler.h"

namespace vorn {

using router_listener = network::server<router_handler, router_handler_allocator, boost::asio::ip::tcp::socket>;
using ssl_router_listener = network::server<ssl_work_handler, ssl_work_handler_allocator, ssl_socket>;

// Built from serverapp.server (listen address and port; the ssl flag is the caller's choice) and
// serverapp.work_handler_pool (accept queue, handler pool sizes, read_buffer_size as every
// connection's read buffer, write buffer, session and I/O time-outs, listen backlog), with two
// I/O threads and four work threads; nothing is bound yet. Throws when the listen address is not
// an IP address literal; the TLS one also when OpenSSL refuses the certificate or the key
// (ssl_work_handler_allocator).
std::shared_ptr<router_listener> make_router_listener(const server_config& config);
std::shared_ptr<ssl_router_listener> make_ssl_router_listener(const server_config& config, const std::string& crt_file,
                                                              const std::string& key_file);

}  // namespace vorn
