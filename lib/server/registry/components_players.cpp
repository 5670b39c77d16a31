// The master's player registrations, online counts and broadcasts (commands 102, 104, 105),
// and a router's login notices to the master (login commands 5 and 6).
#include <utility>

#include "helper/boost_logger.h"
#include "server/config/server_config.h"
#include "server/inner/inner_component_message.h"
#include "server/inner/inner_login_message.h"
#include "server/registry/components.h"
#include "shared/common.h"

namespace vorn {

namespace {

// Starting size of each message buffer; player messages add the user id's length to it.
constexpr std::size_t kMessageCapacity = 64;

// Every registration and broadcast function below returns at once unless this process is the
// master.
bool is_master_process() {
    return server_config::instance().general_param_.component_type_ == MASTERAPP_TYPE;
}

// The first miss and every 100th are logged.
bool should_log_broadcast_fail(std::uint64_t total) {
    // Example: totals 1, 100 and 200 are logged; 2 through 99 are not.
    return total == 1 || total % 100 == 0;
}

// Copies a cell's server id, module, component id and remote address and port into one entry of
// the add-component message.
inner_message::component_entry entry_of(const component& cell) {
    inner_message::component_entry e;
    e.server_id = cell.getServerID();
    e.module = static_cast<std::uint8_t>(cell.getModule());
    e.component_id = cell.getComponentID();
    e.address = cell.getRemoteAddr();
    e.port = cell.getRemotePort();
    return e;
}

}  // namespace

// Keeps one registration per user id and a count of users per server and player cell; both change
// together under the exclusive lock.
void components::record_player_register(const std::string& user_id, std::uint32_t server_id, std::uint32_t router_id,
                                        std::uint32_t cell_player_id) {
    if (!is_master_process()) return;
    std::unique_lock<std::shared_mutex> lock(s_mutex_);
    const auto found = player_router_cell_map_.find(user_id);
    if (found != player_router_cell_map_.end()) {
        player_registration& reg = found->second;
        // Example: a user on server 1, cell 3 and router 5 who registers again through router 9
        // only has the router updated, and the count for (1, 3) stays as it was.
        if (reg.server_id_ == server_id && reg.cell_player_id_ == cell_player_id) {
            reg.router_id_ = router_id;
            return;
        }
        // A move to another server or cell takes the user off the old count first, so the user is
        // counted in one place only.
        decrement_player_online_count_locked(reg.server_id_, reg.cell_player_id_);
        reg = player_registration{server_id, router_id, cell_player_id};
    } else {
        player_router_cell_map_.emplace(user_id, player_registration{server_id, router_id, cell_player_id});
    }
    // operator[] creates missing server and cell entries, so the first user on a cell gets a count
    // of 1.
    ++player_online_count_[server_id][cell_player_id];
}

void components::record_player_logout(const std::string& user_id, std::uint32_t server_id, std::uint32_t router_id) {
    if (!is_master_process()) return;
    std::unique_lock<std::shared_mutex> lock(s_mutex_);
    const auto found = player_router_cell_map_.find(user_id);
    if (found == player_router_cell_map_.end()) return;
    const player_registration& reg = found->second;
    // A logout whose server or router differs from the current registration is stale, for example
    // one from a router the user has already left. It is ignored, so it cannot remove the newer
    // registration. The cell is not compared.
    if (reg.server_id_ != server_id || reg.router_id_ != router_id) {
        VORN_LOG(warning) << "record_player_logout 忽略过期登出 user_id:" << user_id << " logout:" << server_id << ":"
                          << router_id << " current:" << reg.server_id_ << ":" << reg.router_id_;
        return;
    }
    decrement_player_online_count_locked(reg.server_id_, reg.cell_player_id_);
    player_router_cell_map_.erase(found);
}

// Caller must hold s_mutex_ exclusively. Missing server or cell entries make this a no-op.
void components::decrement_player_online_count_locked(std::uint32_t server_id, std::uint32_t cell_player_id) {
    const auto server = player_online_count_.find(server_id);
    if (server == player_online_count_.end()) return;
    const auto cell = server->second.find(cell_player_id);
    if (cell == server->second.end()) return;
    // A count of 1 or less erases the cell entry instead of reaching 0. Example: counts {7: {3:
    // 1}} minus (7, 3) erase the cell and then server 7, so the load view never lists empty
    // entries.
    if (cell->second <= 1) {
        server->second.erase(cell);
    } else {
        --cell->second;
    }
    if (server->second.empty()) player_online_count_.erase(server);
}

void components::broadcast_add_component_msg(const component_ptr& peer) {
    // Only routers and cells take part; null or other peers send nothing.
    if (!peer || !is_master_process()) return;
    if (peer->getComponentType() != ROUTERAPP_TYPE && peer->getComponentType() != CELLAPP_TYPE) return;
    network::io_buffer buffer(kMessageCapacity);
    inner_message::add_component_writer writer(buffer, CELLAPP_TYPE);

    // A new router is sent the cells it should know. A new cell is announced to the routers that
    // should know it.
    if (peer->getComponentType() == ROUTERAPP_TYPE) {
        {
            std::shared_lock<std::shared_mutex> lock(s_mutex_);
            const auto cross = cross_server_info_.find(peer->getServerID());
            for (const component_ptr& cell : allapps_) {
                if (cell->getComponentType() != CELLAPP_TYPE) continue;
                // A cross-module cell is listed only when cross_server_info_ maps the router's
                // server to that cell's server. Other cells are listed whatever their server.
                if (IsCrossComponentModule(cell->getModule()) &&
                    (cross == cross_server_info_.end() || cross->second != cell->getServerID()))
                    continue;
                // add returns false once the buffer has no room, and listing stops with the
                // entries written so far.
                if (!writer.add(entry_of(*cell))) break;
            }
        }
        // An empty list is not sent at all.
        if (writer.count() == 0) return;
        const std::string key = peer->getChannelKey();
        // There is a single target here, so the buffer is moved instead of copied.
        if (!send_on(key, std::move(buffer)))
            note_broadcast_channel_miss("add_component_msg", key, peer->getComponentID());
        return;
    }

    writer.add(entry_of(*peer));
    // A plain cell is told to routers of its own server. A cross cell is told to routers whose
    // server maps to the cell's server in cross_server_info_, whatever their own server.
    const bool cross_cell = IsCrossComponentModule(peer->getModule());
    // Targets are collected under the shared lock and sent after it is released, so no send
    // happens while s_mutex_ is held.
    std::vector<broadcast_target> routers;
    {
        std::shared_lock<std::shared_mutex> lock(s_mutex_);
        for (const component_ptr& r : allapps_) {
            if (r->getComponentType() != ROUTERAPP_TYPE) continue;
            bool tell = r->getServerID() == peer->getServerID();
            if (cross_cell) {
                const auto cross = cross_server_info_.find(r->getServerID());
                tell = cross != cross_server_info_.end() && cross->second == peer->getServerID();
            }
            if (tell) routers.push_back({r->getChannelKey(), r->getComponentID()});
        }
    }
    for (const broadcast_target& r : routers) {
        VORN_LOG(normal) << "components::broadcast_add_component_msg -- router key_" << r.key;
        // Each router gets its own copy of the one buffer.
        if (!send_copy_on(r.key, buffer)) note_broadcast_channel_miss("add_component_msg", r.key, r.id);
    }
}

// A failed send on one router is counted and the rest still get the message.
void components::send_broadcast(const char* broadcast_name, const std::vector<broadcast_target>& routers,
                                const network::io_buffer& buffer) {
    for (const broadcast_target& r : routers) {
        if (!send_copy_on(r.key, buffer)) note_broadcast_channel_miss(broadcast_name, r.key, r.id);
    }
}

// Routers of one server except except_router_id, as channel key and id pairs, snapshotted under
// the shared lock.
std::vector<components::broadcast_target> components::routers_of(std::uint32_t server_id,
                                                                 std::uint32_t except_router_id) {
    std::vector<broadcast_target> routers;
    std::shared_lock<std::shared_mutex> lock(s_mutex_);
    for (const component_ptr& r : allapps_) {
        if (r->getComponentType() == ROUTERAPP_TYPE && r->getServerID() == server_id &&
            r->getComponentID() != except_router_id)
            routers.push_back({r->getChannelKey(), r->getComponentID()});
    }
    return routers;
}

void components::broadcast_client_register_msg(std::uint32_t server_id, const std::string& user_id,
                                               std::uint32_t new_router_id, std::uint32_t old_router_id,
                                               std::uint32_t cell_player_id) {
    if (!is_master_process()) return;
    // The router that reported the register is left out; every other router of that server is
    // told.
    const std::vector<broadcast_target> routers = routers_of(server_id, new_router_id);
    network::io_buffer buffer(kMessageCapacity + user_id.size());
    inner_message::write_login_statistics_register(buffer, user_id, new_router_id, cell_player_id);
    send_broadcast("client_register_msg", routers, buffer);
    std::uint64_t total = 0;
    // The broadcast always goes out; only its log line is rate-gated, and total counts every call.
    if (master_log_gate_allow(master_bc_register_gate_, total)) {
        VORN_LOG(normal) << "[MASTER_BC] kind:register user_id:" << user_id << " server_id:" << server_id
                         << " from_router:" << new_router_id << " old_router_id:" << old_router_id
                         << " targets:" << routers.size() << " total:" << total;
    }
}

void components::broadcast_client_logout_msg(std::uint32_t server_id, const std::string& user_id,
                                             std::uint32_t router_id) {
    if (!is_master_process()) return;
    // As with register, the reporting router is not told its own logout.
    const std::vector<broadcast_target> routers = routers_of(server_id, router_id);
    network::io_buffer buffer(kMessageCapacity + user_id.size());
    inner_message::write_login_statistics_logout(buffer, user_id, router_id);
    send_broadcast("client_logout_msg", routers, buffer);
    std::uint64_t total = 0;
    if (master_log_gate_allow(master_bc_logout_gate_, total)) {
        VORN_LOG(normal) << "[MASTER_BC] kind:logout user_id:" << user_id << " server_id:" << server_id
                         << " router_id:" << router_id << " targets:" << routers.size() << " total:" << total;
    }
}

void components::broadcast_player_load_view() {
    if (!is_master_process()) return;
    std::vector<broadcast_target> routers;
    std::vector<inner_message::player_load_row> rows;
    {
        std::shared_lock<std::shared_mutex> lock(s_mutex_);
        for (const component_ptr& r : allapps_) {
            // Every router of every server gets the whole table.
            if (r->getComponentType() == ROUTERAPP_TYPE) routers.push_back({r->getChannelKey(), r->getComponentID()});
        }
        for (const auto& server : player_online_count_) {
            for (const auto& cell : server.second) rows.push_back({server.first, cell.first, cell.second});
        }
    }
    for (const auto& row : rows) {
        VORN_LOG(normal) << "master player_load_view server_id:" << row.server_id
                         << " component_id:" << row.player_cell_id << " count:" << row.online;
    }
    // Sized for the fixed part plus one fixed-size row per cell entry.
    network::io_buffer buffer(kMessageCapacity + rows.size() * inner_message::PLAYER_LOAD_ROW_SIZE);
    inner_message::write_player_load_view(buffer, rows);
    send_broadcast("player_load_view", routers, buffer);
}

void components::note_broadcast_channel_miss(const std::string& broadcast_name, const std::string& channel_key,
                                             std::uint32_t target_component_id) {
    // fetch_add returns the value before the add, so the first miss reports 1.
    const std::uint64_t total = broadcast_fail_total_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!should_log_broadcast_fail(total)) return;
    VORN_LOG(warning) << "[BCAST_MISS] broadcast=" << broadcast_name << " channel_key=" << channel_key
                      << " component_id="
                      << (target_component_id == 0 ? std::string("n/a") : std::to_string(target_component_id))
                      << " total=" << total;
}

void components::send_to_master(const char* line, network::io_buffer&& buffer) {
    std::string key;
    {
        std::shared_lock<std::shared_mutex> lock(s_mutex_);
        // With no master known, the report is dropped without a log.
        if (!masterapp_) return;
        // The key is copied under the lock and the send happens after it is released.
        key = masterapp_->getChannelKey();
    }
    VORN_LOG(normal) << line;
    send_on(key, std::move(buffer));
}

void components::notice_master_client_register(const std::string& user_id, std::uint32_t cell_player_id) {
    network::io_buffer buffer(kMessageCapacity + user_id.size());
    inner_message::write_login_register_report(buffer, user_id, cell_player_id);
    send_to_master("components notice_master_client_register!", std::move(buffer));
}

void components::notice_master_client_logout(const std::string& user_id) {
    network::io_buffer buffer(kMessageCapacity + user_id.size());
    // The logout carries this process's own component id; the register report carries only the
    // user id and cell.
    inner_message::write_login_logout_report(buffer, user_id, server_config::instance().general_param_.component_id_);
    send_to_master("components notice_master_client_logout!", std::move(buffer));
}

}  // namespace vorn
