// Helpers of the channel, drain and channel manager tests: the live settings a test changes
// (restored afterwards), a message handler that records what the drain handed it, packets in
// the inner game layout, and a raw loopback peer for links dialled by the transport.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "message/base_msg_filter.h"
#include "network/io_buffer.h"
#include "server/channel/channel.h"
#include "server/config/dual_fifo_config.h"
#include "server/inner/inner_game_message.h"
#include "server/packet/message_packet.h"
#include "server/config/server_config.h"

namespace channel_test {

using namespace vorn;

// Sets the live settings of the drain for one test and restores them at the end.
class live_settings {
public:
    live_settings()
        : g_(server_config::instance().general_param_),
          quota_(g_.channel_update_quota_.load()),
          budget_(g_.channel_update_time_budget_ms_.load()),
          interval_(g_.channel_update_observe_interval_ticks_.load()),
          type_(g_.component_type_),
          id_(g_.component_id_),
          dual_(dual_fifo_runtime_slot().load()) {}
    ~live_settings() {
        g_.channel_update_quota_ = quota_;
        g_.channel_update_time_budget_ms_ = budget_;
        g_.channel_update_observe_interval_ticks_ = interval_;
        g_.component_type_ = type_;
        g_.component_id_ = id_;
        dual_fifo_runtime_slot().store(dual_);
    }
    live_settings(const live_settings&) = delete;
    live_settings& operator=(const live_settings&) = delete;

    live_settings& quota(std::uint32_t v) { g_.channel_update_quota_ = v; return *this; }
    live_settings& budget_ms(std::uint32_t v) { g_.channel_update_time_budget_ms_ = v; return *this; }
    live_settings& observe(std::uint32_t v) { g_.channel_update_observe_interval_ticks_ = v; return *this; }
    live_settings& process(COMPONENT_TYPE type, std::uint32_t id) {
        g_.component_type_ = type;
        g_.component_id_ = id;
        return *this;
    }
    // Dual queue on with the given budgets and warning thresholds, or off.
    live_settings& dual(std::uint32_t light_ms, std::uint32_t heavy_ms, std::uint32_t count_ratio_warn = 0,
                        std::uint32_t heavy_backlog_warn = 0, std::uint32_t ratio = 10) {
        dual_fifo_runtime_config cfg;
        cfg.enabled_ = 1;
        cfg.ratio_ = ratio;
        cfg.light_budget_ms_ = light_ms;
        cfg.heavy_budget_ms_ = heavy_ms;
        cfg.count_ratio_warn_ = count_ratio_warn;
        cfg.heavy_backlog_warn_ = heavy_backlog_warn;
        dual_fifo_store(cfg);
        return *this;
    }
    live_settings& dual_off() {
        dual_fifo_store(dual_fifo_runtime_config());
        return *this;
    }

private:
    general_param& g_;
    std::uint32_t quota_, budget_, interval_;
    COMPONENT_TYPE type_;
    std::uint32_t id_;
    std::uint64_t dual_;
};

// What the drain handed to the message handler, in order.
struct handled {
    std::string channel_key;
    std::string tag;  // a game message's content, else the packet's bytes after its first byte
};

// Installs the recording handler for one test. A packet whose tag holds "sleep:N" takes N ms
// to handle; one whose tag is "throw" throws.
class recorder {
public:
    recorder() {
        clear();
        channel::set_message_handler(&recorder::handle);
    }
    ~recorder() { channel::set_message_handler(nullptr); }
    recorder(const recorder&) = delete;
    recorder& operator=(const recorder&) = delete;

    std::vector<handled> take() {
        std::lock_guard<std::mutex> lock(mutex());
        std::vector<handled> out;
        out.swap(records());
        return out;
    }
    // The tags in order; a client command's tag is its note (the "t" member).
    std::vector<std::string> tags() {
        std::vector<std::string> out;
        for (const handled& h : take()) {
            const std::size_t at = h.tag.find("\"t\":\"");
            out.push_back(at == std::string::npos ? h.tag : h.tag.substr(at + 5, h.tag.find('"', at + 5) - at - 5));
        }
        return out;
    }
    static void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        records().clear();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<handled>& records() {
        static std::vector<handled> r;
        return r;
    }
    static std::string tag_of(message_packet& packet) {
        if (packet.length() > 0 && packet.data()[0] == NETWORK_MESSAGE_TYPE_GAME) {
            inner_message::read_message_type(packet);
            inner_message::read_routing_header(packet);
            return inner_message::read_string(packet);
        }
        const std::string bytes(reinterpret_cast<const char*>(packet.data()), packet.length());
        return bytes.empty() ? std::string() : bytes.substr(1);
    }
    static void handle(channel& ch, message_packet& packet) {
        const std::string tag = tag_of(packet);
        {
            std::lock_guard<std::mutex> lock(mutex());
            records().push_back({ch.get_channel_key(), tag});
        }
        const std::size_t sleep = tag.find("sleep:");
        if (sleep != std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(tag.substr(sleep + 6))));
        if (tag == "throw") throw std::runtime_error("handler refused the packet");
    }
};

// A packet of type 7 whose bytes after the type are the tag (never classified light).
inline message_packet* tagged(const std::string& tag) {
    std::string bytes(1, '\x07');
    bytes += tag;
    return new message_packet(bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
}

// A game message in the inner layout.
inline message_packet* game_packet(std::uint8_t source_type, const std::string& source_id, std::uint8_t dest_type,
                                   const std::string& dest_id, const std::string& content) {
    network::io_buffer buffer(0);
    inner_message::write_game_message(buffer, source_type, source_id, dest_type, dest_id, content);
    return new message_packet(buffer.length(), buffer.data());
}

// A client's game message to a cell: `pad` spaces, then {"Cmd":"<cmd>","t":"<note>"}.
inline std::string command_text(const std::string& cmd, const std::string& note, std::size_t pad = 0) {
    return std::string(pad, ' ') + "{\"Cmd\":\"" + cmd + "\",\"t\":\"" + note + "\"}";
}
inline message_packet* client_command(const std::string& cmd, const std::string& note = "", std::size_t pad = 0) {
    return game_packet(CLIENT_TYPE, "role-1", CELLAPP_TYPE, "3", command_text(cmd, note, pad));
}

// A connected channel without a connection (drain tests): state ConnectOk only.
inline std::shared_ptr<channel> drainable(COMPONENT_TYPE type, const std::string& id) {
    auto ch = std::make_shared<channel>(1, type, id, "10.0.0.5", 9100, true);
    ch->set_state(channel::ConnectOk);
    return ch;
}

// Waits until pred holds; false after limit.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A plain loopback socket on the other end of a link: listens on a free port, accepts one
// connection, then sends and reads frames of the inner frame codec. Every wait is bounded.
class raw_peer {
public:
    raw_peer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (listen_fd_ < 0) throw std::runtime_error("socket failed");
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
        close();
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }
    raw_peer(const raw_peer&) = delete;
    raw_peer& operator=(const raw_peer&) = delete;

    std::uint16_t port() const { return port_; }

    // Accepts the next connection (the previous one is closed); false after the limit.
    bool accept(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        close();
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        fd_ = ::accept(listen_fd_, nullptr, nullptr);
        if (fd_ < 0) return false;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        closed_ = false;
        received_ = network::io_buffer(0);
        return true;
    }

    void send_frame(const std::string& payload) {
        network::io_buffer in(payload.size(), reinterpret_cast<const uint8_t*>(payload.data()));
        network::io_buffer out(0);
        if (base_msg_filter::vornsocket_write(in, out) != MSG_COMPLETE) throw std::runtime_error("not framed");
        send_raw(std::string(reinterpret_cast<const char*>(out.data()), out.length()));
    }
    void send_raw(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            done += static_cast<std::size_t>(n);
        }
    }

    // The next frame's payload; empty when none came within the limit or the link closed.
    std::string read_frame(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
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
    // True once the other side closed within the limit (bytes arriving meanwhile are kept).
    bool wait_closed(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!closed_) {
            if (!receive_some(deadline)) return closed_;
        }
        return true;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    bool receive_some(std::chrono::steady_clock::time_point deadline) {
        if (closed_ || fd_ < 0) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        received_.append(reinterpret_cast<const uint8_t*>(chunk), static_cast<std::size_t>(n));
        return true;
    }

    int listen_fd_ = -1;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    bool closed_ = false;
    network::io_buffer received_{0};
};

}  // namespace channel_test
