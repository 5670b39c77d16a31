// Helpers of the router client tests: a router's player side in this process (router 7 of group
// 1, a master link and a player cell 3 linked over real loopback connections and registered with
// the process's registry, and the player listener, plain or TLS, on a free loopback port), and the
// messages the master and the player cell are expected to receive.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/io_buffer.h"
#include "server/channel/channel.h"
#include "server/channel/channel_mgr.h"
#include "server/channel/channel_test_support.h"
#include "server/config/server_config.h"
#include "server/directory/proxy_mgr.h"
#include "server/inner/inner_game_message.h"
#include "server/inner/inner_login_message.h"
#include "server/links/router_inner_work_handler.h"
#include "server/registry/components.h"
#include "server/registry/registry_test_support.h"
#include "server/router/client_message.h"
#include "server/router/player_listener.h"
#include "server/router/router_pending_registry.h"
#include "support/log_capture.h"
#include "support/loopback_peer.h"
#include "support/player_client.h"

namespace router_test {

using namespace vorn;
using channel_test::eventually;
using registry_test::linked_peer;
using vorn_test::player_client;
using strings = std::vector<std::string>;

constexpr std::uint32_t kRouterId = 7;
constexpr std::uint32_t kGroupId = 1;
constexpr std::uint32_t kCellId = 3;

inline std::string text_of(const byte_buffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.length());
}

// What the master receives when this router reports a login / a logout.
inline std::string register_report(const std::string& role_id, std::uint32_t cell_id = kCellId) {
    network::io_buffer out(64);
    inner_message::write_login_register_report(out, role_id, cell_id);
    return text_of(out);
}
inline std::string logout_report(const std::string& role_id) {
    network::io_buffer out(64);
    inner_message::write_login_logout_report(out, role_id, kRouterId);
    return text_of(out);
}
// What the player cell receives when its player logs out.
inline std::string logout_to_cell(const std::string& role_id, std::uint32_t cell_id = kCellId) {
    network::io_buffer out(64);
    client_message::write_logout_to_cell(out, role_id, std::to_string(cell_id));
    return text_of(out);
}
// The login answer this router sends.
inline std::string register_ok(const std::string& role_id) {
    network::io_buffer out(64);
    client_message::write_register_ok(out, ROUTERAPP_TYPE, kRouterId, role_id);
    return text_of(out);
}

// A client's game frame of `role_id` with the JSON command `content`.
inline std::string game_frame(const std::string& role_id, const std::string& content) {
    client_message::client_frame frame;
    frame.type = NETWORK_MESSAGE_TYPE_GAME;
    frame.source_type = CLIENT_TYPE;
    frame.role_id = role_id;
    frame.destination_type = ROUTERAPP_TYPE;
    frame.content = content;
    network::io_buffer out(64);
    client_message::write_client_frame(out, frame);
    return text_of(out);
}
// What cell `cell_id` receives when the router forwards that frame (with the pending login's
// ticket, or none).
inline std::string forwarded(const std::string& role_id, std::uint32_t cell_id, const std::string& content,
                             const std::string& ticket = "") {
    network::io_buffer out(64);
    inner_message::write_client_game_message(out, role_id, std::to_string(cell_id), content, ticket);
    return text_of(out);
}

// The client channel key of a login of `role_id` from a client's local port.
inline std::string client_key(const std::string& role_id, std::uint16_t port) {
    return channel::make_channel_key(CLIENT_TYPE, kGroupId, role_id, "127.0.0.1", port);
}

// The router's listener settings, pending registration and player connections per address for
// one test, restored afterwards.
class router_settings {
public:
    router_settings()
        : config_(server_config::instance()),
          server_(config_.s_param_),
          pool_(config_.s_handler_pool_param_),
          pending_(config_.general_param_.pending_register_enable_.load()),
          burst_(config_.general_param_.client_frame_burst_),
          rate_(config_.general_param_.client_frame_rate_),
          per_address_(config_.general_param_.client_connections_per_address_) {}
    ~router_settings() {
        config_.s_param_ = server_;
        config_.s_handler_pool_param_ = pool_;
        config_.general_param_.pending_register_enable_ = pending_;
        config_.general_param_.client_frame_burst_ = burst_;
        config_.general_param_.client_frame_rate_ = rate_;
        config_.general_param_.client_connections_per_address_ = per_address_;
    }
    router_settings(const router_settings&) = delete;
    router_settings& operator=(const router_settings&) = delete;

    // Loopback, a free port, a handler pool that grows as far as the tests need.
    router_settings& listener(std::uint32_t session_timeout) {
        config_.s_param_.listen_ip_ = "127.0.0.1";
        config_.s_param_.port_ = 0;
        server_handler_pool_param& p = config_.s_handler_pool_param_;
        p.accept_queue_length = 8;
        p.handler_pool_init = 8;
        p.handler_pool_low = 0;
        p.handler_pool_high = 1000;
        p.handler_pool_inc = 16;
        p.handler_pool_max = 5000;
        p.read_buffer_size = 65544;
        p.write_buffer_size = 0;
        p.session_timeout = session_timeout;
        p.io_timeout = 0;
        p.listen_backlog = network::kernel_somaxconn();
        return *this;
    }
    router_settings& pending(bool on) {
        config_.general_param_.pending_register_enable_ = on ? 1 : 0;
        return *this;
    }
    // The players' token bucket (0: off).
    router_settings& frames(std::uint32_t burst, std::uint32_t rate) {
        config_.general_param_.client_frame_burst_ = burst;
        config_.general_param_.client_frame_rate_ = rate;
        return *this;
    }
    router_settings& connections_per_address(std::uint32_t bound) {
        config_.general_param_.client_connections_per_address_ = bound;
        return *this;
    }

private:
    server_config& config_;
    const server_param server_;
    const server_handler_pool_param pool_;
    const std::uint32_t pending_;
    const std::uint32_t burst_;
    const std::uint32_t rate_;
    const std::uint32_t per_address_;
};

// Router 7's player side in this process. The registry and the directory are the process's
// (the router's code uses them), and the links to the master and the cells are the router's own
// (router_inner_work_handler); the peers this side registered are removed at the end, and every
// test uses role ids of its own.
class router_side {
public:
    struct options {
        std::uint32_t session_timeout = 0;
        bool with_cell = true;
        bool pending = false;
        // serverapp.general.channel_update_observe_interval_ticks (forward latency sampling).
        std::uint32_t observe = 0;
        // TLS listener with this certificate and key; plain when empty.
        std::string crt, key;
        // serverapp.general.client_frame_burst and client_frame_rate (0: no bucket).
        std::uint32_t frame_burst = CLIENT_FRAME_BURST_DEFAULT;
        std::uint32_t frame_rate = CLIENT_FRAME_RATE_DEFAULT;
        // Receive buffer of the player cell's end of its link, send buffer of the router's end
        // (0: the system's).
        int cell_receive_buffer = 0;
        int cell_link_send_buffer = 0;
        // serverapp.general.client_connections_per_address (0: no bound).
        std::uint32_t connections_per_address = CLIENT_CONNECTIONS_PER_ADDRESS_DEFAULT;
    };

    explicit router_side(const options& o) {
        settings_.process(ROUTERAPP_TYPE, kRouterId, kGroupId);
        router_.listener(o.session_timeout)
            .pending(o.pending)
            .frames(o.frame_burst, o.frame_rate)
            .connections_per_address(o.connections_per_address);
        live_.dual_off().observe(o.observe);
        master_ = &link(MASTERAPP_TYPE, 0, 0, MODULE_NULL, false);
        settings_.master("127.0.0.1", master_->socket->port());
        components::instance().init_master_info();
        if (o.with_cell) {
            cell_ = &link(CELLAPP_TYPE, kCellId, kGroupId, MODULE_CELL_PLAYER, true, o.cell_receive_buffer);
            if (o.cell_link_send_buffer > 0) {
                const int fd = vorn::test::socket_connected_to(cell_->socket->port());
                EXPECT_GE(fd, 0);
                EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &o.cell_link_send_buffer,
                                       sizeof(o.cell_link_send_buffer)),
                          0);
            }
        }
        if (o.crt.empty()) {
            plain_ = make_router_listener(server_config::instance());
            EXPECT_EQ(plain_->start(false), 0);
            port_ = plain_->local_endpoint().port();
        } else {
            tls_ = make_ssl_router_listener(server_config::instance(), o.crt, o.key);
            EXPECT_EQ(tls_->start(false), 0);
            port_ = tls_->local_endpoint().port();
        }
    }
    router_side() : router_side(options()) {}
    ~router_side() {
        if (plain_) plain_->stop();
        if (tls_) tls_->stop();
        for (const linked_peer& p : peers_) components::instance().remove_component(p.comp->getChannelKey());
    }
    router_side(const router_side&) = delete;
    router_side& operator=(const router_side&) = delete;

    std::uint16_t port() const { return port_; }
    // The I/O and the work services of the plain player listener.
    network::io_service_pool& player_io() {
        return plain_->service_group().get(network::io_service_group::io_pool);
    }
    network::io_service_pool& player_work() {
        return plain_->service_group().get(network::io_service_group::work_pool);
    }
    linked_peer& master() { return *master_; }
    linked_peer& cell() { return *cell_; }

    // A peer linked over a real connection, registered with the registry when asked.
    linked_peer& link(COMPONENT_TYPE type, std::uint32_t id, std::uint32_t server_id, COMPONENT_MODULE module,
                      bool registered, int receive_buffer = 0) {
        peers_.push_back(links_.link(type, id, server_id, module, receive_buffer));
        if (registered) {
            EXPECT_FALSE(components::instance().add_component(peers_.back().comp));
        }
        return peers_.back();
    }
    // Takes the registered cell out of the registry (its link stays up).
    void unregister_cell() { components::instance().remove_component(cell_->comp->getChannelKey()); }

    // A client that has logged in as `role_id` and got "ok".
    std::unique_ptr<player_client> logged_in(const std::string& role_id,
                                             const player_client::options& o = player_client::options()) {
        auto client = std::make_unique<player_client>(port_, o);
        client->send_payload(player_client::login(role_id));
        const std::string answer = client->read_payload();
        EXPECT_TRUE(player_client::is_login_ok(answer)) << role_id;
        return client;
    }

private:
    registry_test::process_settings settings_;
    router_settings router_;
    channel_test::live_settings live_;
    registry_test::basic_peer_links<router_inner_work_handler, router_inner_work_handler_allocator> links_;
    std::deque<linked_peer> peers_;
    linked_peer* master_ = nullptr;
    linked_peer* cell_ = nullptr;
    std::shared_ptr<router_listener> plain_;
    std::shared_ptr<ssl_router_listener> tls_;
    std::uint16_t port_ = 0;
};

// What the peer receives until it has `count` registry messages (or the limit passes).
inline strings receive(linked_peer& peer, std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    strings out;
    eventually(
        [&] {
            for (std::string& m : peer.received()) out.push_back(std::move(m));
            return out.size() >= count;
        },
        limit);
    return out;
}

// The ticket of a "[P10Pending]" line of `role_id`, or "".
inline std::string pending_ticket_of(const std::vector<std::string>& texts, const std::string& role_id) {
    const std::string head = "[P10Pending] login pending, awaiting bind result -- role:" + role_id + " ticket:";
    for (const std::string& t : texts) {
        if (t.rfind(head, 0) == 0) return t.substr(head.size(), 16);
    }
    return std::string();
}

inline router_side::options pending_on() {
    router_side::options o;
    o.pending = true;
    return o;
}

// A pending client login of `role_id`: "ok" at once; returns its ticket.
inline std::string pending_login(player_client& client, const std::string& role_id) {
    vorn_test::log_capture logs;
    client.send_payload(player_client::login(role_id));
    EXPECT_EQ(client.read_payload(), register_ok(role_id));
    std::string ticket;
    eventually([&] { return !(ticket = pending_ticket_of(logs.texts(), role_id)).empty(); });
    return ticket;
}

// What the router's link to a player cell does with that cell's bind confirmation: the entry
// taken, its time-out cancelled, its channel registered and the login completed, bound to `cell`.
inline bool confirm(const std::string& ticket, const std::string& role_id, const linked_peer& cell) {
    router_pending_registry::entry e;
    if (!pending_registry().take(ticket, role_id, e)) return false;
    router_pending_registry::cancel_timeout(e);
    channel_mgr::instance().register_channel(e.ch);
    e.ch->set_bind_target(channel::bind_target{cell.comp->getComponentID(), cell.ch->get_channel_key()});
    e.ch->handle_client_register(false);
    return true;
}

}  // namespace router_test
