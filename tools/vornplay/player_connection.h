// vornplay's connection to a router's player listener: plain TCP, optionally opened with a
// WebSocket upgrade (then every frame travels in one masked binary WebSocket frame). Frames are
// written and cut with the frame codec; every step is bounded by a deadline. A failure throws
// std::runtime_error naming what failed. One thread; the socket is closed on destruction.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vorn {
namespace vornplay {

class player_connection {
public:
    using clock = std::chrono::steady_clock;

    player_connection() = default;
    ~player_connection();
    player_connection(const player_connection&) = delete;
    player_connection& operator=(const player_connection&) = delete;

    // Connects to host:port before the deadline; with `websocket`, makes the upgrade too.
    void connect(const std::string& host, std::uint16_t port, bool websocket, clock::time_point deadline);

    // Frames the payload and writes it whole.
    void send_payload(const std::string& payload, clock::time_point deadline);

    // The next payload: true; false when none came before the deadline. Throws when the router
    // closed the connection (closed() is then true) or sent something that is not a frame.
    bool read_payload(std::string& payload, clock::time_point deadline);

    bool closed() const { return closed_; }

private:
    void send_all(const std::string& bytes, clock::time_point deadline);
    // Appends what arrives before the deadline to raw_: false at the deadline; throws on close.
    bool receive_some(clock::time_point deadline);
    // Moves the payloads of the complete WebSocket frames of raw_ to frames_.
    void unwrap_websocket();

    int fd_ = -1;
    bool websocket_ = false;
    bool closed_ = false;
    std::string raw_;     // bytes received, not yet taken apart
    std::string frames_;  // the frame stream (after WebSocket unwrapping)
};

}  // namespace vornplay
}  // namespace vorn
