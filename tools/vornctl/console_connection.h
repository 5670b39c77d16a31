// vornctl's TCP connection to an inner listener: frames written and cut with the inner frame
// codec, every step bounded by a deadline. A failure throws std::runtime_error whose text says
// what failed and names the peer. One thread; the socket is closed on destruction.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "network/io_buffer.h"

namespace vorn {
namespace vornctl {

class console_connection {
public:
    using clock = std::chrono::steady_clock;

    console_connection() = default;
    ~console_connection();
    console_connection(const console_connection&) = delete;
    console_connection& operator=(const console_connection&) = delete;

    // Resolves host and connects to the first of its addresses that accepts before the
    // deadline. Throws when none does.
    void connect(const std::string& host, std::uint16_t port, clock::time_point deadline);

    // Frames the payload and writes the whole frame before the deadline.
    void send_frame(const network::io_buffer& payload, clock::time_point deadline);

    // Ends the sending direction (an orderly close of what was written).
    void shutdown_send();

    // The next frame's payload into `payload` (a fresh buffer): true; false when none came
    // before the deadline. Throws when the peer closed or reset the connection, or sent a bad
    // frame.
    bool read_frame(network::io_buffer& payload, clock::time_point deadline);

    // "host:port" as given, for messages.
    const std::string& peer() const { return peer_; }

private:
    // Waits for `events` on the socket until the deadline; false at the deadline.
    bool wait_for(short events, clock::time_point deadline);
    // Ends a connect in progress: 0, the socket's error, or ETIMEDOUT at the deadline.
    int finish_connect(clock::time_point deadline);
    [[noreturn]] void fail(const std::string& what, int error) const;

    int fd_ = -1;
    std::string peer_;
    network::io_buffer received_{0};
};

}  // namespace vornctl
}  // namespace vorn
