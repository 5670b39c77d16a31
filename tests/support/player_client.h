// A blocking game client for tests of the router's player listener: plain TCP or TLS, each with
// or without a WebSocket upgrade, every wait bounded. Payloads are the client messages
// (client_message.h); the client frames them with the real frame codec and, on WebSocket, wraps
// each frame in one masked binary frame (and unwraps the router's unmasked ones).
//
// TLS uses OpenSSL's client side without verifying the server; it can offer one protocol version
// only, at security level 0 (to see an old version refused by the server, not by the client).
//
// One thread drives a client; clients are independent of each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/expected_within.h"

namespace vorn_test {

class player_client {
public:
    enum class transport { plain, tls };

    struct options {
        transport over = transport::plain;
        bool websocket = false;
        // TLS: the only protocol version offered (an OpenSSL version constant), at security level 0;
        // 0 = the library's range and level.
        int tls_max_version = 0;
        // Receive buffer of the socket, set before connecting; 0 leaves the system's.
        int receive_buffer = 0;
        // The loopback address the client connects from ("127.0.0.2", ...); "" leaves it to the
        // system.
        std::string from;
    };

    // Connects to 127.0.0.1:port, makes the TLS handshake and the WebSocket upgrade as asked.
    // Throws std::runtime_error when one fails (see handshake_error for TLS).
    explicit player_client(std::uint16_t port);
    player_client(std::uint16_t port, const options& opts);
    ~player_client();
    player_client(const player_client&) = delete;
    player_client& operator=(const player_client&) = delete;

    // Sends one payload as a frame (inside a WebSocket binary frame on WebSocket).
    void send_payload(const std::string& payload);
    // Sends bytes as they are (after the TLS layer).
    void send_raw(const std::string& bytes);
    // The next payload; empty with timed_out set when none came in time, or with closed set when
    // the connection ended first.
    std::string read_payload(std::chrono::milliseconds limit = vorn::test::kExpectedWithin);
    // True once the router has closed the connection within the limit; payloads that arrive
    // meanwhile are kept for read_payload.
    bool wait_closed(std::chrono::milliseconds limit = vorn::test::kExpectedWithin);
    void close();

    // The local port of the connection (the port in the router's channel key).
    std::uint16_t local_port() const { return local_port_; }
    // The router's reply to the WebSocket upgrade request.
    const std::string& upgrade_reply() const { return upgrade_reply_; }

    bool timed_out = false;
    bool closed = false;

    // The client messages: a heartbeat, a login, and a game frame of `role_id` carrying `content`
    // (a {"Cmd":...} text); source and destination types and the destination id as a client sends
    // them.
    static std::string heartbeat();
    static std::string login(const std::string& role_id, std::uint16_t command = 2);
    static std::string game(const std::string& role_id, const std::string& content);

    // What a client sends for one payload: the frame, inside a masked binary WebSocket frame when
    // `websocket`; and the WebSocket upgrade request that opens such a connection.
    static std::string wire_bytes(const std::string& payload, bool websocket);
    // The same with the payload compressed whatever its size, declaring `declared` bytes (a
    // hostile client's frame: the reader sizes its decoding by the declared size).
    static std::string compressed_wire_bytes(const std::string& payload, std::uint32_t declared, bool websocket);
    static const char* upgrade_request();
    // A masked WebSocket frame as a client sends it: its first byte (FIN and opcode: 0x82 binary,
    // 0x89 ping, ...) and its payload.
    static std::string websocket_frame(std::uint8_t first_byte, const std::string& payload);

    // The error reply's JSON text ({"Code":n}) of a payload, or "" when it is not one.
    static std::string error_code_text(const std::string& payload);
    // Whether a payload is the login answer "ok".
    static bool is_login_ok(const std::string& payload);

private:
    class stream;

    void upgrade();
    // Appends what arrives before the deadline; false on time-out or close.
    bool receive_some(std::chrono::steady_clock::time_point deadline);
    // Moves the payloads of complete WebSocket frames from raw_ to frames_.
    void unwrap_websocket();

    options options_;
    std::unique_ptr<stream> stream_;
    std::uint16_t local_port_ = 0;
    std::string upgrade_reply_;
    std::string raw_;     // bytes received, not yet taken apart
    std::string frames_;  // the frame stream (after WebSocket unwrapping)
};

// Role ids a router refuses at login with {"Code":106}: empty, "0" and "-1" (destination ids of
// their own), over 64 bytes, control characters, and the names of the system's own Redis keys.
const std::vector<std::string>& refused_role_ids();

}  // namespace vorn_test
