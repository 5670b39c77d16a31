// A blocking loopback peer for transport tests: plain POSIX socket, frames built and cut with
// the real frame codec, every wait bounded. It dials a port itself, or adopts a socket that a
// listener of the test accepted; raw_peer is one with its own listener.
#pragma once

#include "message/base_msg_filter.h"
#include "network/io_buffer.h"
#include "shared/define.h"
#include "support/expected_within.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace vorn {
namespace test {

// A TCP socket not yet connected, for connect_loopback_socket; throws when none can be made.
inline int tcp_socket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    return fd;
}

// Connects `fd` (a tcp_socket, closed on failure) to 127.0.0.1:port as connect_loopback says.
inline int connect_loopback_socket(int fd, std::uint16_t port, int receive_buffer = 0, const std::string& from = "") {
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    if (!from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            const int e = errno;
            ::close(fd);
            throw std::runtime_error("bind " + from + ": " + std::strerror(e));
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int e = errno;
        ::close(fd);
        throw std::runtime_error(std::string("connect: ") + std::strerror(e));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// A socket connected to 127.0.0.1:port with TCP_NODELAY, its receive buffer set first when
// `receive_buffer` is not 0, from the loopback address `from` when it is not empty (such as
// "127.0.0.2"; any port); throws when the bind or the connect fails.
inline int connect_loopback(std::uint16_t port, int receive_buffer = 0, const std::string& from = "") {
    return connect_loopback_socket(tcp_socket(), port, receive_buffer, from);
}

class loopback_peer {
public:
    // Not connected; see adopt().
    loopback_peer() = default;
    // Connects to 127.0.0.1:port (from the loopback address `from` when not empty); throws when
    // the connect fails.
    explicit loopback_peer(std::uint16_t port, const std::string& from = "") : fd_(connect_loopback(port, 0, from)) {}
    ~loopback_peer() { close(); }
    loopback_peer(const loopback_peer&) = delete;
    loopback_peer& operator=(const loopback_peer&) = delete;

    // Takes over a connected socket (the previous one is closed) with nothing received yet.
    void adopt(int fd) {
        close();
        fd_ = fd;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        closed = false;
        timed_out = false;
        received_ = network::io_buffer(0);
    }

    // The framed form of a payload.
    static std::string frame(const std::string& payload) {
        network::io_buffer in(payload.size(), reinterpret_cast<const uint8_t*>(payload.data()));
        network::io_buffer out;
        if (base_msg_filter::vornsocket_write(in, out) != MSG_COMPLETE)
            throw std::runtime_error("payload not framed");
        return std::string(reinterpret_cast<const char*>(out.data()), out.length());
    }

    void send_raw(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
            done += static_cast<std::size_t>(n);
        }
    }
    void send_frame(const std::string& payload) { send_raw(frame(payload)); }

    // The next frame's payload; empty with timed_out set when none came in time, or with
    // closed set when the connection ended first.
    std::string read_frame(std::chrono::milliseconds limit = kExpectedWithin) {
        timed_out = false;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            network::io_buffer payload;
            const auto status = base_msg_filter::vornsocket_read(received_, payload);
            if (status == MSG_COMPLETE)
                return std::string(reinterpret_cast<const char*>(payload.data()), payload.length());
            if (status != MSG_UNCOMPLETE) throw std::runtime_error("bad frame received");
            if (!receive_some(deadline)) return std::string();
        }
    }

    // The next n bytes as they arrived (frames are not cut); fewer when the rest did not come
    // in time (timed_out set) or the connection ended first (closed set).
    std::string read_bytes(std::size_t n, std::chrono::milliseconds limit = kExpectedWithin) {
        timed_out = false;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (received_.length() < n && receive_some(deadline)) {
        }
        const std::size_t take = received_.length() < n ? received_.length() : n;
        std::string bytes(reinterpret_cast<const char*>(received_.data()), take);
        received_.consume(take);
        return bytes;
    }

    // True once the other side has closed (end of stream or reset) within the limit; bytes
    // that arrive meanwhile are kept.
    bool wait_closed(std::chrono::milliseconds limit = kExpectedWithin) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!closed) {
            if (!receive_some(deadline)) return closed;
        }
        return true;
    }

    // Closes with a reset instead of an orderly shutdown.
    void reset() {
        linger lg{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        close();
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

    bool timed_out = false;
    bool closed = false;

private:
    // Appends what arrives before the deadline; false on time-out or close.
    bool receive_some(std::chrono::steady_clock::time_point deadline) {
        if (closed || fd_ < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r <= 0) {
            timed_out = r == 0;
            return false;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            closed = true;
            return false;
        }
        received_.append(reinterpret_cast<const uint8_t*>(chunk), static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    network::io_buffer received_{0};
};

// A loopback listener on `port` (0: a free one), not inherited by the programs a test starts;
// -1 when it cannot listen there.
inline int listen_loopback(std::uint16_t port, int backlog = 16) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd, backlog) == 0) return fd;
    ::close(fd);
    return -1;
}

// The port a listening socket is bound to.
inline std::uint16_t local_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// The next connection on `listener` (not inherited either), or -1 when none came in time.
inline int accept_within(int listener, std::chrono::milliseconds limit) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// The socket of this process whose other end is 127.0.0.1:port (such as a link this process
// dialled), or -1 when there is none.
inline int socket_connected_to(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
            peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(peer.sin_port) == port)
            return fd;
    }
    return -1;
}

// A plain loopback socket on the other end of a link: listens on a free port, accepts one
// connection, then sends and reads frames of the inner frame codec. Every wait is bounded.
class raw_peer : public loopback_peer {
public:
    // A receive buffer other than 0 shrinks the kernel's buffer of the accepted connections
    // (so that a peer that does not read soon holds the writer back).
    explicit raw_peer(int receive_buffer = 0) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (listen_fd_ < 0) throw std::runtime_error("socket failed");
        if (receive_buffer > 0)
            ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 8) != 0)
            throw std::runtime_error("bind/listen failed");
        socklen_t len = sizeof(addr);
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~raw_peer() {
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }

    std::uint16_t port() const { return port_; }

    // Accepts the next connection (the previous one is closed); false after the limit.
    bool accept(std::chrono::milliseconds limit = kExpectedWithin) {
        close();
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return false;
        adopt(fd);
        return true;
    }

private:
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace test
}  // namespace vorn
