/*
 * Applies the master's component lists and login statistics to this process's registry and player
 * directory. A register gets or creates the player's entry. If that entry names another router,
 * the player is unbound from it and this router's client channel of the player is closed, and then
 * the player cell's mailbox is attached. A logout removes the entry only while it still names the
 * reporting router. When it does not, a warning is written, thinned by a per-site log gate whose
 * running total is printed.
 */
#include "server/handlers/component_message_handler.h"

#include <cstdint>
#include <exception>
#include <memory>

#include "helper/boost_logger.h"
#include "server/channel/channel.h"
#include "server/channel/channel_mgr.h"
#include "server/config/server_config.h"
#include "server/directory/proxy_mgr.h"
#include "server/handlers/handler_context.h"
#include "server/handlers/link_guard.h"
#include "server/inner/inner_component_message.h"
#include "server/registry/components.h"
#include "server/registry/master_log_gate.h"
#include "server/router/router_pending_registry.h"
#include "shared/common.h"

namespace vorn {

namespace {

bool is_router_process() {
    return server_config::instance().general_param_.component_type_ == ROUTERAPP_TYPE;
}

// A register for a player whose entry names another router: that router now holds the player.
// This router's client channel of the player (held only when the session was here) is closed.
void apply_rebind(handler_context& ctx, const proxy_ptr& entry, const std::string& role_id) {
    // One gate per call site, shared by every call, so rebind discards are throttled separately
    // from logout discards.
    static master_log_gate s_session_guard_rebind_gate;
    const std::uint32_t old_router = entry->get_router_com_id();
    const std::shared_ptr<channel> client = channel_mgr::instance().find_channel(entry->get_client_channel_key());
    bool discarded = false;
    // Removes the entry only while it still names the old router. If another thread rebound it
    // meanwhile, discarded is set and the entry is left in place.
    ctx.directory.erase_if_owned(role_id, old_router, discarded);
    std::uint64_t total = 0;
    if (discarded && master_log_gate_allow(s_session_guard_rebind_gate, total))
        VORN_LOG(warning) << session_guard_discard_log(role_id, true, old_router, true, old_router, total);
    // A client channel exists only when the player's session was on this router; otherwise nothing
    // more is done.
    if (!client) return;
    pending_registry().note_105();
    client->send_error(user_login_otherwhere);
    // The channel is marked Stop after the error is queued and before its socket is closed.
    client->set_state(channel::Stop);
    client->close_socket();
}

void apply_register(handler_context& ctx, const inner_message::login_statistics& stats) {
    std::uint8_t exists = proxy_mgr::kCreated;
    const proxy_ptr entry = ctx.directory.get(stats.role_id, stats.router_id, exists);
    if (exists == proxy_mgr::kExistsOtherRouter) apply_rebind(ctx, entry, stats.role_id);

    const std::uint32_t group_id = server_config::instance().general_param_.group_id_;
    const component_ptr cell = ctx.registry.find_cell_component(group_id, stats.player_cell_id, MODULE_CELL_PLAYER);
    if (!cell) return;
    // The entry is fetched again rather than reusing entry: after a rebind the first one has left
    // the table, and get creates a fresh entry naming stats.router_id.
    ctx.directory.get(stats.role_id, stats.router_id, exists)->add_cell_mailbox(MODULE_CELL_PLAYER,
                                                                                cell->getChannelKey());
}

void apply_logout(handler_context& ctx, const inner_message::login_statistics& stats) {
    static master_log_gate s_session_guard_router_gate;
    bool discarded = false;
    ctx.directory.erase_if_owned(stats.role_id, stats.router_id, discarded);
    std::uint64_t total = 0;
    // Nothing is logged unless the logout was discarded and the gate allows it.
    if (!discarded || !master_log_gate_allow(s_session_guard_router_gate, total)) return;
    // The directory is read again only for the log line, so current_router_id shows whoever holds
    // the entry now, or 0 if it has gone meanwhile.
    const proxy_ptr now = ctx.directory.find(stats.role_id);
    VORN_LOG(warning) << session_guard_discard_log(stats.role_id, true, stats.router_id, now != nullptr,
                                                   now ? now->get_router_com_id() : 0, total);
}

}  // namespace

void component_message_handler::handle_component_msg(handler_context& ctx, channel& ch, message_packet& packet) {
    switch (inner_message::read_component_header(packet).command) {
        case CMD_ADD_COMPONENT:
            return handle_add_component(ctx, ch, packet);
        case CMD_UPDATE_CLIENT_LOGIN_STATISTICS:
            return handle_update_client_login_statistics(ctx, ch, packet);
        default:
            return;
    }
}

void component_message_handler::handle_add_component(handler_context& ctx, channel& ch, message_packet& packet) {
    if (!link_guard::from_master(ctx.registry, ch, "add_component")) return;
    VORN_LOG(normal) << "channel handle_add_component";
    const inner_message::add_component_head head = inner_message::read_add_component_head(packet);
    // Only a router filters cells; any other process, or any other listed type, takes every entry.
    const bool router_cells = is_router_process() && head.listed_type == CELLAPP_TYPE;
    const std::uint32_t group_id = server_config::instance().general_param_.group_id_;
    for (std::uint16_t i = 0; i < head.count; ++i) {
        const inner_message::component_entry e = inner_message::read_add_component_entry(packet, head.listed_type);
        // Example with group id 5: a non-cross-server cell of server 5 is kept, and one of server
        // 6 is skipped after its fields are read, so the next entry still parses.
        if (router_cells && !IsCrossComponentModule(e.module) && e.server_id != group_id) continue;
        auto comp = std::make_shared<component>(static_cast<COMPONENT_TYPE>(head.listed_type), e.component_id);
        comp->setServerID(e.server_id);
        comp->setModlue(static_cast<COMPONENT_MODULE>(e.module));
        comp->setRemoteInfo(e.address, e.port);
        // A component already registered is neither replaced nor dialled again.
        if (ctx.registry.add_component(comp) || !router_cells) continue;
        // A failed dial is logged, and the loop goes on to the next listed entry.
        try {
            ctx.registry.connect_component(comp);
        } catch (const std::exception& e) {
            VORN_LOG(warning) << "[Dial] announced cell not dialled, left for its next announcement -- key:"
                              << comp->getChannelKey() << " error:" << e.what();
        }
    }
}

void component_message_handler::handle_update_client_login_statistics(handler_context& ctx, channel& ch,
                                                                     message_packet& packet) {
    // The process type is checked before the link guard, so non-router processes return without
    // the guard's warning.
    if (!is_router_process()) return;
    if (!link_guard::from_master(ctx.registry, ch, "login_statistics")) return;
    const inner_message::login_statistics stats = inner_message::read_login_statistics(packet);
    switch (stats.kind) {
        case inner_message::login_statistics::kind_t::registered:
            return apply_register(ctx, stats);
        case inner_message::login_statistics::kind_t::logout:
            return apply_logout(ctx, stats);
        case inner_message::login_statistics::kind_t::unknown:
            return;
    }
}

void component_message_handler::handle_player_load_view(handler_context& ctx, channel& ch, message_packet& packet) {
    if (!link_guard::from_master(ctx.registry, ch, "player_load_view")) return;
    // The whole packet is handed to the registry, which parses and replaces the view.
    ctx.registry.update_player_load_snapshot(packet);
}

}  // namespace vorn
