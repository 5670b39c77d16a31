// Hostile players for the router's load tests and benchmarks: a writer that never reads and
// never blocks, and a flood of frames of one kind (heartbeats, compressed to inflate to the
// largest payload or plain, or WebSocket frames that carry none), written from a thread of its
// own by players of the loopback addresses 127.0.0.2 on.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "message/base_msg_filter.h"
#include "support/loopback_peer.h"
#include "support/player_client.h"

namespace vorn_test {

// A player socket from the loopback address `from` that only writes.
class raw_writer {
public:
    raw_writer(std::uint16_t port, const std::string& from) : fd_(vorn::test::connect_loopback(port, 0, from)) {}
    ~raw_writer() {
        if (fd_ >= 0) ::close(fd_);
    }
    raw_writer(const raw_writer&) = delete;
    raw_writer& operator=(const raw_writer&) = delete;

    // Writes what the socket takes of the n bytes now; the bytes written.
    std::size_t write_some(const char* bytes, std::size_t n) {
        const ssize_t sent = ::send(fd_, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        return sent > 0 ? static_cast<std::size_t>(sent) : 0;
    }
    // Writes all of `bytes`, waiting as long as it takes.
    void write_all(const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            at += static_cast<std::size_t>(n);
        }
    }
    // Closes with a FIN, or with a reset (`reset`: linger 0).
    void close(bool reset) {
        if (reset) {
            const linger l{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        }
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// What a flood writes.
enum class flood_kind {
    compressed_heartbeat,  // heartbeats of the type byte and zeros, 409,000 bytes inflated and some
                           // 400 on the wire; every second player over WebSocket
    heartbeat,             // plain heartbeats (the type byte alone) over TCP
    heartbeat_websocket,   // plain heartbeats, each in a WebSocket binary frame
    ping,                  // WebSocket pings of 4 bytes
    pong,                  // WebSocket pongs of 4 bytes
    text,                  // WebSocket text frames of 2 bytes
    opcode_3,              // WebSocket frames of the unknown opcode 3, 1 byte
};

// `players` players, one from each of 127.0.0.2, 127.0.0.3, ..., log in and then write frames of
// one kind as fast as their sockets take them, until destroyed.
class heartbeat_flood {
public:
    heartbeat_flood(std::uint16_t port, int players, flood_kind kind = flood_kind::compressed_heartbeat) {
        for (int websocket = 0; websocket < 2; ++websocket) {
            frame_[websocket] = frame_of(kind, websocket == 1);
            for (int k = 0; k < 64; ++k) flood_[websocket] += frame_[websocket];
        }
        for (int i = 0; i < players; ++i) {
            const bool websocket =
                kind == flood_kind::compressed_heartbeat ? i % 2 == 1 : kind != flood_kind::heartbeat;
            writers_.push_back(std::make_unique<raw_writer>(port, "127.0.0." + std::to_string(i + 2)));
            websocket_.push_back(websocket);
            std::string opening = websocket ? player_client::upgrade_request() : "";
            opening += player_client::wire_bytes(player_client::login("flood" + std::to_string(i)), websocket);
            writers_.back()->write_all(opening);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~heartbeat_flood() {
        running_ = false;
        thread_.join();
    }
    heartbeat_flood(const heartbeat_flood&) = delete;
    heartbeat_flood& operator=(const heartbeat_flood&) = delete;

    // Bytes and whole frames written so far.
    std::uint64_t sent() const { return sent_; }
    std::uint64_t frames() const { return frames_; }

private:
    static std::string frame_of(flood_kind kind, bool websocket) {
        switch (kind) {
        case flood_kind::compressed_heartbeat:
            return player_client::compressed_wire_bytes(std::string(vorn::base_msg_filter::kMaxFrameSize, '\0'),
                                                        vorn::base_msg_filter::kMaxFrameSize, websocket);
        case flood_kind::heartbeat:
        case flood_kind::heartbeat_websocket:
            return player_client::wire_bytes(player_client::heartbeat(), websocket);
        case flood_kind::ping:
            return player_client::websocket_frame(0x89, "ping");
        case flood_kind::pong:
            return player_client::websocket_frame(0x8A, "pong");
        case flood_kind::text:
            return player_client::websocket_frame(0x81, "{}");
        case flood_kind::opcode_3:
            return player_client::websocket_frame(0x83, "?");
        }
        return std::string();
    }

    void run() {
        std::vector<std::size_t> at(writers_.size(), 0);
        while (running_) {
            bool wrote = false;
            for (std::size_t i = 0; i < writers_.size(); ++i) {
                const std::string& bytes = flood_[websocket_[i] ? 1 : 0];
                const std::size_t unit = frame_[websocket_[i] ? 1 : 0].size();
                const std::size_t n = writers_[i]->write_some(bytes.data() + at[i], bytes.size() - at[i]);
                frames_ += (at[i] + n) / unit - at[i] / unit;
                at[i] = (at[i] + n) % bytes.size();
                sent_ += n;
                wrote = wrote || n > 0;
            }
            if (!wrote) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // One frame and 64 of them, plain [0] and over WebSocket [1].
    std::string frame_[2];
    std::string flood_[2];
    std::vector<std::unique_ptr<raw_writer>> writers_;
    std::vector<bool> websocket_;
    std::atomic<bool> running_{true};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> frames_{0};
    std::thread thread_;
};

}  // namespace vorn_test
