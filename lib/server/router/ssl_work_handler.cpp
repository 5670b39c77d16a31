/*
 * Runs the server side of the TLS handshake for each router connection and builds the TLS context
 * the connections share. on_open_impl does the base open, arms the connect timer and starts the
 * handshake on the I/O service. The outcome is posted to the work service, where on_handshake
 * either starts reading or logs a rate-limited warning and closes the connection. The allocator
 * constructor sets up the context once and throws if the certificate chain or the key is refused.
 */
#include "server/router/ssl_work_handler.h"

#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "network/log_rate_limit.h"

namespace vorn {

namespace {

// The text of OpenSSL's oldest queued error (the queue is emptied).
std::string openssl_error_text() {
    // The oldest code is taken and the rest of the queue is dropped, so a later failure is not
    // reported with stale codes. A code of 0 means the queue was empty.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

network::log_rate_limit& handshake_fail_limit() {
    // One limiter for every handshake failure in the process, built on first use.
    static network::log_rate_limit limit(60, 60, 600);
    return limit;
}

}  // namespace

void ssl_work_handler::on_open_impl(connection_type& connection, error_code& ec) {
    base_work_handler::on_open_impl(connection, ec);
    // After a failed base open, no timer or handshake is started.
    if (ec) return;
    // A peer that never finishes the handshake is closed by the connect timer.
    start_client_connect_timer(connection);
    // Each lambda holds this shared_ptr, so the connection outlives the handshake until its
    // outcome reaches the work thread.
    std::shared_ptr<connection_type> held = connection.shared_from_this();
    boost::asio::dispatch(connection.io_service(), [this, held] {
        held->socket().async_handshake(boost::asio::ssl::stream_base::server, [this, held](const error_code& result) {
            // The result is captured by value because the completion's reference does not outlive
            // the post.
            boost::asio::post(held->work_service(), [this, held, result] { on_handshake(*held, result); });
        });
    });
}

void ssl_work_handler::on_handshake(connection_type& connection, const error_code& ec) {
    if (connection.stopped() || stopped_) return;
    if (!ec) {
        start_read(connection);
        return;
    }
    network::log_rate_limit& limit = handshake_fail_limit();
    if (limit.consume_rollover()) VORN_LOG(warning) << "[TlsHandshake] suppressed:" << limit.take_suppressed();
    if (limit.allow(true)) {
        VORN_LOG(warning) << "[TlsHandshake] handshake failed, closing -- ip:" << peer_address()
                          << " error:" << ec.message();
    }
    close(connection, true);
}

ssl_work_handler_allocator::ssl_work_handler_allocator(const std::string& crt_file, const std::string& key_file)
    : context_(std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server)) {
    SSL_CTX* ctx = context_->native_handle();
    // Stale errors are cleared so that openssl_error_text reports the failure of the calls below.
    ERR_clear_error();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx, crt_file.c_str()) != 1)
        throw std::runtime_error("use_certificate_chain_file:" + openssl_error_text());
    if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("use_private_key_file:" + openssl_error_text());
}

}  // namespace vorn
