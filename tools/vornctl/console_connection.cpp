/*
 * Gives vornctl blocking-style I/O over a non-blocking TCP socket: connect, send_frame and
 * read_frame each loop through wait_for's poll until one caller-given deadline. connect tries the
 * resolved addresses in turn and keeps the socket of the first that succeeds in fd_, which the
 * later calls use. read_frame keeps unconsumed bytes in received_ between calls, so frames split
 * across reads or arriving together are cut correctly. Errors go through fail, which throws with
 * the peer's text attached.
 */
#include "vornctl/console_connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "message/base_msg_filter.h"

namespace vorn {
namespace vornctl {

namespace {

// Converts the time left to whole milliseconds for poll and clamps a passed deadline to 0, so poll
// then returns at once.
int millis_until(console_connection::clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - console_connection::clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
}

}  // namespace

console_connection::~console_connection() {
    if (fd_ >= 0) ::close(fd_);
}

void console_connection::fail(const std::string& what, int error) const {
    std::string text = what + " " + peer_;
    if (error != 0) text += ": " + std::string(std::strerror(error));
    throw std::runtime_error(text);
}

bool console_connection::wait_for(short events, clock::time_point deadline) {
    for (;;) {
        pollfd p{fd_, events, 0};
        // On EINTR the poll restarts with the time left recomputed, so a signal neither ends the
        // wait early nor extends it.
        const int r = ::poll(&p, 1, millis_until(deadline));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) fail("cannot wait on the connection to", errno);
    }
}

int console_connection::finish_connect(clock::time_point deadline) {
    if (!wait_for(POLLOUT, deadline)) return ETIMEDOUT;
    int error = 0;
    socklen_t len = sizeof(error);
    // Once the socket is writable, SO_ERROR holds the outcome of the non-blocking connect: 0 on
    // success, otherwise an error such as ECONNREFUSED.
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
    return error;
}

void console_connection::connect(const std::string& host, std::uint16_t port, clock::time_point deadline) {
    // A host containing ':' is bracketed, so ::1 with port 9010 is shown as [::1]:9010.
    peer_ = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) throw std::runtime_error("cannot resolve " + host + ": " + ::gai_strerror(rc));
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

    int last_error = ETIMEDOUT;
    for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
        fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd_ < 0) {
            last_error = errno;
            continue;
        }
        int error = ::connect(fd_, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        if (error == EINPROGRESS) error = finish_connect(deadline);
        if (error == 0) {
            int one = 1;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            return;
        }
        last_error = error;
        ::close(fd_);
        fd_ = -1;
        // Other errors move on to the next address; a time-out stops because the shared deadline
        // has passed for all of them.
        if (error == ETIMEDOUT) break;  // the deadline is spent
    }
    fail("cannot connect to", last_error);
}

void console_connection::send_frame(const network::io_buffer& payload, clock::time_point deadline) {
    network::io_buffer frame;
    if (base_msg_filter::vornsocket_write(payload, frame) != MSG_COMPLETE)
        throw std::runtime_error("the message cannot be framed (too long?)");
    while (!frame.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = ::send(fd_, frame.data(), frame.length(), MSG_NOSIGNAL);
        if (n > 0) {
            frame.consume(static_cast<std::size_t>(n));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_for(POLLOUT, deadline)) fail("time-out while sending to", 0);
        } else if (errno != EINTR) {
            fail("cannot send to", errno);
        }
    }
}

void console_connection::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

bool console_connection::read_frame(network::io_buffer& payload, clock::time_point deadline) {
    for (;;) {
        const network_message_status status = base_msg_filter::vornsocket_read(received_, payload);
        if (status == MSG_COMPLETE) return true;
        if (status != MSG_UNCOMPLETE) fail("bad frame from", 0);
        // Bytes already in received_ are cut first, so a second frame that arrived with the first
        // is returned without waiting.
        if (!wait_for(POLLIN, deadline)) return false;
        // Keeps at least 64 KiB free to receive into by growing the buffer past its write
        // position.
        if (received_.space() < 65536) received_.data_resize(received_.wpos() + 65536);
        const ssize_t n = ::recv(fd_, received_.wdata(), received_.space(), 0);
        if (n > 0) {
            received_.produce(static_cast<std::size_t>(n));
        } else if (n == 0) {
            fail("connection closed by", 0);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            fail("connection to", errno);
        }
    }
}

}  // namespace vornctl
}  // namespace vorn
