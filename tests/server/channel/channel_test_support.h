// Helpers of the channel, drain and channel manager tests: the live settings a test changes
// (restored afterwards), a message handler that records what the drain handed it, packets in
// the inner game layout, and a loopback peer that accepts the links the transport dials.
#pragma once

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/channel/channel.h"
#include "server/config/dual_fifo_config.h"
#include "server/inner/inner_game_message.h"
#include "server/packet/message_packet.h"
#include "server/config/server_config.h"
#include "support/eventually.h"
#include "support/loopback_peer.h"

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

// Sets the bounds on what a peer can make the process hold for one test and restores them at
// the end (set them before the connections they are meant for exist).
class bound_settings {
public:
    bound_settings()
        : pool_(server_config::instance().s_handler_pool_param_),
          general_(server_config::instance().general_param_),
          saved_pool_(pool_),
          saved_client_(general_.client_send_queue_limit_bytes_) {}
    ~bound_settings() {
        pool_ = saved_pool_;
        general_.client_send_queue_limit_bytes_ = saved_client_;
    }
    bound_settings(const bound_settings&) = delete;
    bound_settings& operator=(const bound_settings&) = delete;

    bound_settings& receive(std::uint64_t high_packets, std::uint64_t high_bytes) {
        pool_.recv_queue_high_packets = high_packets;
        pool_.recv_queue_high_bytes = high_bytes;
        return *this;
    }
    bound_settings& send(std::uint64_t inner_bytes, std::uint64_t client_bytes) {
        pool_.send_queue_limit_bytes = inner_bytes;
        general_.client_send_queue_limit_bytes_ = client_bytes;
        return *this;
    }

private:
    server_handler_pool_param& pool_;
    general_param& general_;
    const server_handler_pool_param saved_pool_;
    const std::uint64_t saved_client_;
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

// n bytes that do not compress.
inline network::io_buffer noise(std::size_t n) {
    std::mt19937 random(7);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return network::io_buffer(n, reinterpret_cast<const uint8_t*>(bytes.data()));
}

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

using vorn::test::eventually;

using vorn::test::raw_peer;

}  // namespace channel_test
