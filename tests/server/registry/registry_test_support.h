// Helpers of the registry tests: the process settings a test changes (restored afterwards),
// components built in one line, and peers linked over real loopback connections (a channel
// registered under the peer's key and dialled with the inner link handler, the other end a
// plain socket that reads what the registry sends).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "network/client.h"
#include "network/io_service_pool.h"
#include "server/channel/channel.h"
#include "server/channel/channel_mgr.h"
#include "server/channel/channel_test_support.h"
#include "server/config/server_config.h"
#include "server/links/channel_work_handler.h"
#include "server/registry/component.h"
#include "server/registry/components.h"
#include "support/log_capture.h"

namespace registry_test {

using namespace vorn;
using channel_test::eventually;

// Sets this process's identity and placement settings for one test; restores them at the end.
class process_settings {
public:
    process_settings() : config_(server_config::instance()), general_(save_general()), master_(config_.master_param_),
                         balance_(config_.player_load_balance_param_), server_(config_.s_param_) {}
    ~process_settings() {
        general_param& g = config_.general_param_;
        g.component_type_ = general_.type;
        g.component_module_ = general_.module;
        g.component_id_ = general_.id;
        g.group_id_ = general_.group;
        config_.master_param_ = master_;
        config_.player_load_balance_param_ = balance_;
        config_.s_param_ = server_;
    }
    process_settings(const process_settings&) = delete;
    process_settings& operator=(const process_settings&) = delete;

    process_settings& process(COMPONENT_TYPE type, std::uint32_t id, std::uint32_t group,
                              COMPONENT_MODULE module = MODULE_NULL) {
        general_param& g = config_.general_param_;
        g.component_type_ = type;
        g.component_id_ = id;
        g.group_id_ = group;
        g.component_module_ = module;
        return *this;
    }
    // The process's own listener (serverapp.server), as its hello announces it.
    process_settings& listener(const std::string& ip, std::uint16_t port) {
        config_.s_param_.listen_ip_ = ip;
        config_.s_param_.port_ = port;
        return *this;
    }
    process_settings& master(const std::string& ip, std::uint16_t port) {
        config_.master_param_.ip = ip;
        config_.master_param_.port = port;
        return *this;
    }
    player_load_balance_param& balance() { return config_.player_load_balance_param_; }

private:
    struct general_saved {
        COMPONENT_TYPE type;
        COMPONENT_MODULE module;
        std::uint32_t id;
        std::uint32_t group;
    };
    general_saved save_general() const {
        const general_param& g = server_config::instance().general_param_;
        return {g.component_type_, g.component_module_, g.component_id_, g.group_id_};
    }

    server_config& config_;
    general_saved general_;
    master_param master_;
    player_load_balance_param balance_;
    server_param server_;
};

// A component of the type, id, server id and module, with a channel key of its own.
inline component_ptr make_peer(COMPONENT_TYPE type, std::uint32_t id, std::uint32_t server_id,
                               COMPONENT_MODULE module = MODULE_NULL, std::uint16_t port = 9000) {
    auto comp = std::make_shared<component>(type, id);
    comp->setServerID(server_id);
    comp->setModlue(module);
    comp->setRemoteInfo("10.0.0.1", port);
    comp->setChannelKey(channel::make_channel_key(type, server_id, std::to_string(id), "10.0.0.1", port));
    return comp;
}

// The removal lines "[MasterClean] key=..." (not the warnings about slow removals) that hold
// `fields`.
inline std::size_t clean_lines(const vorn_test::log_capture& logs, const std::string& fields) {
    std::size_t n = 0;
    for (const vorn_test::log_record& r : logs.matching("[MasterClean] key="))
        n += r.text.find(fields) != std::string::npos;
    return n;
}

// Whether a payload is link upkeep (keep-alive, hello, welcome) rather than a registry message.
inline bool is_link_frame(const std::string& payload) {
    if (payload.size() == 1 && payload[0] == 0) return true;
    if (payload.size() < 6 || payload[0] != NETWORK_MESSAGE_TYPE_COMPONENT) return false;
    const std::size_t id_len = static_cast<std::uint8_t>(payload[3]) << 8 | static_cast<std::uint8_t>(payload[4]);
    const std::size_t at = 5 + id_len;
    if (payload.size() < at + 2) return false;
    const unsigned command = static_cast<std::uint8_t>(payload[at]) << 8 | static_cast<std::uint8_t>(payload[at + 1]);
    return command == CMD_HELLO || command == CMD_WELCOME;
}

// One peer process on the other end of a real link: its component (channel key and listen
// port set to the link's), the channel, and the socket that reads what is sent to it.
struct linked_peer {
    component_ptr comp;
    std::shared_ptr<channel> ch;
    std::unique_ptr<channel_test::raw_peer> socket;

    // The next registry message, link upkeep skipped; "" when none came within the limit.
    std::string next(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        for (;;) {
            std::string payload = socket->read_frame(limit);
            if (payload.empty() || !is_link_frame(payload)) return payload;
        }
    }
    // Every registry message sent to the peer before now, in order: a marker sent on the same
    // channel now is read after them. Throws when the marker does not come.
    std::vector<std::string> received() {
        static const std::string kMarker = "\x7f-marker";
        ch->send_buffer(network::io_buffer(kMarker.size(), reinterpret_cast<const std::uint8_t*>(kMarker.data())));
        std::vector<std::string> out;
        for (std::string payload = next(); payload != kMarker; payload = next()) {
            if (payload.empty()) throw std::runtime_error("marker not received");
            out.push_back(payload);
        }
        return out;
    }
    bool nothing_sent() { return received().empty(); }
};

// Dials loopback peers for the registry: one channel per peer, registered with the process's
// channel manager (emptied at the end), each link served by a Handler made by Allocator (the
// inner link handler of cells and the master unless told otherwise).
template <class Handler, class Allocator>
class basic_peer_links {
public:
    using client_t = network::client<Handler, Allocator, boost::asio::ip::tcp::socket>;

    basic_peer_links()
        : services_(2, 2, 0),
          out_(std::make_shared<typename client_t::pool_type>(std::make_shared<Allocator>(), 1, 409004, 0, 0, 0, 0, 15,
                                                              1, 30)) {
        services_.start(false);
    }
    ~basic_peer_links() {
        channel_mgr::instance().stop();
        services_.stop(true, "registry_test");
    }
    basic_peer_links(const basic_peer_links&) = delete;
    basic_peer_links& operator=(const basic_peer_links&) = delete;

    // A peer of the type, id, server id and module whose link is up (ConnectOk); a receive
    // buffer other than 0 shrinks the kernel's buffer of the peer's end.
    linked_peer link(COMPONENT_TYPE type, std::uint32_t id, std::uint32_t server_id,
                     COMPONENT_MODULE module = MODULE_NULL, int receive_buffer = 0) {
        linked_peer p;
        p.socket = std::make_unique<channel_test::raw_peer>(receive_buffer);
        const std::uint16_t port = p.socket->port();
        p.ch = std::make_shared<channel>(server_id, type, std::to_string(id), "127.0.0.1", port, true);
        p.ch->set_component_module(module);
        p.ch->set_state(channel::Connecting);
        channel_mgr::instance().register_channel(p.ch);
        p.comp = std::make_shared<component>(type, id);
        p.comp->setServerID(server_id);
        p.comp->setModlue(module);
        p.comp->setRemoteInfo("127.0.0.1", port);
        p.comp->setChannelKey(p.ch->get_channel_key());
        const boost::asio::ip::tcp::endpoint to(boost::asio::ip::address_v4::loopback(), port);
        // Up once the link's hello has arrived (its line is written by then).
        if (!out_.connect(p.ch->get_channel_key(), services_.get_io_service(), services_.get_io_service(), to) ||
            !p.socket->accept() || !is_link_frame(p.socket->read_frame()) || p.ch->get_state() != channel::ConnectOk)
            throw std::runtime_error("peer link did not come up");
        return p;
    }

private:
    network::io_service_pool services_;
    client_t out_;
};
using peer_links = basic_peer_links<channel_work_handler, channel_work_handler_allocator>;

// The rows of the load view the master sends now, as its log lines give them, sorted (the
// routers still receive the view).
inline std::vector<std::string> load_view_lines(components& registry) {
    vorn_test::log_capture logs;
    registry.broadcast_player_load_view();
    std::vector<std::string> out;
    for (const std::string& t : logs.texts()) {
        if (t.rfind("master player_load_view ", 0) == 0) out.push_back(t.substr(24));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Bytes of a string literal that may hold zero bytes.
template <std::size_t N>
std::string bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

}  // namespace registry_test
