// The router's player connection over TLS: router_handler_base on a TLS stream over a TCP
// socket. When the connection opens, the server side of the TLS handshake runs first (bounded by
// the connect timer); a failed handshake closes the connection before anything is read, a
// successful one goes on to admission and the first read. Channels bound to it record the
// handler type SSL.
//
// ssl_work_handler_allocator holds the listener's one TLS context, shared by every connection:
// TLS 1.2 at least, OpenSSL's default options and cipher list, no peer verification, the
// certificate chain and private key from PEM files.
//
// Threads: as router_handler_base; the handshake runs on the connection's I/O thread (where every
// operation on the stream runs) and its outcome is handed to the work thread.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "server/router/router_handler_base.h"

namespace vorn {

using ssl_socket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

class ssl_work_handler : public router_handler_base<ssl_work_handler, ssl_socket> {
public:
    static constexpr channel::AttachHandlerType kAttachType = channel::SSL;

    // Base open, then the server-side TLS handshake; its success starts admission and the first
    // read, its failure closes the connection.
    void on_open_impl(connection_type& connection, error_code& ec);

private:
    // Work thread, once the handshake has ended.
    void on_handshake(connection_type& connection, const error_code& ec);
};

// Makes TLS handlers and TLS streams on the listener's shared context.
class ssl_work_handler_allocator {
public:
    // Builds the context from the certificate chain file and the private key file (PEM). Throws
    // std::runtime_error "use_certificate_chain_file:<OpenSSL error>" or
    // "use_private_key_file:<OpenSSL error>" when OpenSSL refuses one (a key that does not match
    // the certificate included).
    ssl_work_handler_allocator(const std::string& crt_file, const std::string& key_file);

    ssl_work_handler* make_handler() { return new ssl_work_handler(); }
    ssl_socket* make_socket(boost::asio::io_service& io) { return new ssl_socket(io, *context_); }

    boost::asio::ssl::context& context() { return *context_; }

private:
    std::shared_ptr<boost::asio::ssl::context> context_;
};

}  // namespace vorn
