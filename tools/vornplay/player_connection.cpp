/*
 * Keeps one blocking stream socket to a router and converts payloads to frames and back. connect
 * must come first: it opens fd_ and, for WebSocket, performs the upgrade, leaving any bytes after
 * the reply header in raw_. Outgoing payloads are framed by vornsocket_write and, after the
 * upgrade, wrapped in a masked WebSocket frame. Incoming bytes collect in raw_ and reach frames_
 * either directly or through unwrap_websocket; vornsocket_read then cuts one payload at a time off
 * the front of frames_.
 */
#include "vornplay/player_connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

#include "message/base_msg_filter.h"
#include "network/io_buffer.h"

namespace vorn {
namespace vornplay {

namespace {

constexpr const char* kUpgradeRequest =
    "GET / HTTP/1.1\r\n"
    "Host: vornplay\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dm9ybnBsYXkga2V5IDAxMg==\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n";

// A deadline that has passed gives 0, so poll returns at once instead of receiving a negative
// timeout, which it would treat as waiting forever.
int millis_until(player_connection::clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - player_connection::clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
}

// One masked binary WebSocket frame around `payload`.
std::string websocket_frame(const std::string& payload) {
    // 0x82 is the final-fragment bit plus the binary opcode.
    std::string out(1, static_cast<char>(0x82));
    const std::uint64_t n = payload.size();
    // A length under 126 fits in the second byte. For 300 bytes the second byte is 0x80|126,
    // followed by 0x01 0x2C. A length above 65535 uses 127 and eight bytes, most significant
    // first. 0x80 marks the frame as masked, as client frames must be.
    if (n < 126) {
        out.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
        out.push_back(static_cast<char>(0x80 | 126));
        for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    std::random_device random;
    char mask[4];
    for (char& m : mask) m = static_cast<char>(random() & 0xFF);
    out.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return out;
}

}  // namespace

player_connection::~player_connection() {
    if (fd_ >= 0) ::close(fd_);
}

void player_connection::connect(const std::string& host, std::uint16_t port, bool websocket,
                                clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string where = host + ":" + std::to_string(port);
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr)
        throw std::runtime_error("cannot resolve " + where);
    // Keeps a reason for the error message even when no address yields a socket; otherwise it
    // holds the errno of the last failed connect.
    int error = ECONNREFUSED;
    for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            fd_ = fd;
        } else {
            error = errno;
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) throw std::runtime_error("cannot connect to " + where + ": " + std::strerror(error));
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (!websocket) return;
    send_all(kUpgradeRequest, deadline);
    std::size_t end;
    // Reads until the blank line that ends the HTTP header; frame bytes after it stay in raw_ for
    // unwrap_websocket.
    while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
        if (!receive_some(deadline)) throw std::runtime_error("no reply to the WebSocket upgrade from " + where);
    }
    const std::string reply = raw_.substr(0, end);
    raw_.erase(0, end + 4);
    if (reply.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("WebSocket upgrade refused: " + reply);
    // Set only after the handshake, so the upgrade reply is never parsed as WebSocket frames.
    websocket_ = true;
}

void player_connection::send_payload(const std::string& payload, clock::time_point deadline) {
    network::io_buffer in(payload.size(), reinterpret_cast<const std::uint8_t*>(payload.data()));
    network::io_buffer out;
    if (base_msg_filter::vornsocket_write(in, out) != MSG_COMPLETE)
        throw std::runtime_error("payload of " + std::to_string(payload.size()) + " bytes cannot be framed");
    const std::string framed(reinterpret_cast<const char*>(out.data()), out.length());
    send_all(websocket_ ? websocket_frame(framed) : framed, deadline);
}

bool player_connection::read_payload(std::string& payload, clock::time_point deadline) {
    for (;;) {
        if (websocket_) unwrap_websocket();
        network::io_buffer received(frames_.size(), reinterpret_cast<const std::uint8_t*>(frames_.data()));
        network::io_buffer out;
        const network_message_status status = base_msg_filter::vornsocket_read(received, out);
        if (status == MSG_COMPLETE) {
            // received was advanced past the frame, so its remaining length is what to keep: with
            // 30 bytes buffered and a 20-byte frame, 10 remain and the first 20 are erased.
            frames_.erase(0, frames_.size() - received.length());
            payload.assign(reinterpret_cast<const char*>(out.data()), out.length());
            return true;
        }
        if (status != MSG_UNCOMPLETE) throw std::runtime_error("the router sent a bad frame");
        if (!receive_some(deadline)) return false;
        // Without WebSocket, the received bytes already belong to the frame stream.
        if (!websocket_) {
            frames_ += raw_;
            raw_.clear();
        }
    }
}

void player_connection::send_all(const std::string& bytes, clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        pollfd p{fd_, POLLOUT, 0};
        // A timed-out or failed poll throws. Partial sends loop, and EINTR or EAGAIN retry.
        if (::poll(&p, 1, millis_until(deadline)) <= 0) throw std::runtime_error("send timed out");
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EINTR && errno != EAGAIN) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        if (n > 0) sent += static_cast<std::size_t>(n);
    }
}

bool player_connection::receive_some(clock::time_point deadline) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, millis_until(deadline));
    if (ready <= 0) return false;
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    // 0 is an orderly close and a negative value is an error; both mark the connection closed.
    if (n <= 0) {
        closed_ = true;
        throw std::runtime_error("the router closed the connection");
    }
    raw_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

void player_connection::unwrap_websocket() {
    for (;;) {
        // Each pass takes one complete frame off raw_. An incomplete header or payload leaves raw_
        // untouched until more bytes arrive.
        if (raw_.size() < 2) return;
        const auto byte = [this](std::size_t i) { return static_cast<std::uint8_t>(raw_[i]); };
        std::uint64_t length = byte(1) & 0x7F;
        std::size_t header = 2;
        if (length == 126 || length == 127) {
            const std::size_t bytes = length == 126 ? 2 : 8;
            if (raw_.size() < 2 + bytes) return;
            length = 0;
            for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | byte(2 + i);
            header += bytes;
        }
        const bool masked = (byte(1) & 0x80) != 0;
        const std::size_t mask_at = header;
        if (masked) header += 4;
        // Written as a subtraction so that a huge 64-bit length cannot overflow header + length.
        if (raw_.size() < header || raw_.size() - header < length) return;
        std::string payload = raw_.substr(header, static_cast<std::size_t>(length));
        if (masked)
            for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ raw_[mask_at + i % 4]);
        const std::uint8_t opcode = byte(0) & 0x0F;
        raw_.erase(0, header + static_cast<std::size_t>(length));
        // The frame is erased before the close check, so raw_ is consistent when the exception
        // leaves.
        if (opcode == 0x8) {
            closed_ = true;
            throw std::runtime_error("the router closed the WebSocket");
        }
        // Binary and continuation payloads feed the frame stream; ping, text and other opcodes are
        // dropped.
        if (opcode == 0x0 || opcode == 0x2) frames_ += payload;
    }
}

}  // namespace vornplay
}  // namespace vorn
