/*
 * Handles a router's login report after checking the type of the link it arrived on. Register and
 * logout both update the directory, record the change in the registry, tell the server's routers,
 * and write gated log lines. The router id always comes from the link, never from the message.
 * Each log gate is a function-local static kept for the process.
 */
#include "server/handlers/login_message_handler.h"

#include <cstdint>
#include <string>

#include "helper/boost_logger.h"
#include "server/channel/channel.h"
#include "server/directory/proxy_mgr.h"
#include "server/handlers/handler_context.h"
#include "server/handlers/link_guard.h"
#include "server/inner/inner_login_message.h"
#include "server/registry/components.h"
#include "server/registry/master_log_gate.h"

namespace vorn {

namespace {

void handle_register(handler_context& ctx, const channel& ch, const message_packet& packet) {
    static master_log_gate s_master_reg_gate;
    const std::string& role_id = packet.from_component_id_;
    const std::uint32_t router_id = inner_message::component_id_value(ch.get_id());
    const std::uint32_t cell_id = inner_message::component_id_value(packet.to_component_id_);

    // get finds or creates the role's entry and reports through exists how the entry stood.
    std::uint8_t exists = proxy_mgr::kCreated;
    const proxy_ptr entry = ctx.directory.get(role_id, router_id, exists);
    const bool rejoin = exists == proxy_mgr::kExistsOtherRouter;
    std::uint32_t old_router = 0;
    // On a rejoin, the old router id is saved before the entry is erased and made again for this
    // router, so the broadcast can name both. In every other case the entry stays as get left it,
    // and old_router stays 0.
    if (rejoin) {
        old_router = entry->get_router_com_id();
        ctx.directory.erase(role_id);
        ctx.directory.get(role_id, router_id, exists);
    }
    // The cell id recorded and broadcast is the report's destination id as a number.
    ctx.registry.record_player_register(role_id, ch.get_server_id(), router_id, cell_id);
    ctx.registry.broadcast_client_register_msg(ch.get_server_id(), role_id, router_id, old_router, cell_id);

    std::uint64_t total = 0;
    if (master_log_gate_allow(s_master_reg_gate, total)) {
        VORN_LOG(normal) << "[MASTER_REG] user_id:" << role_id << " server_id:" << ch.get_server_id()
                         << " router_id:" << ch.get_id() << " player_id:" << packet.to_component_id_
                         << " rejoin:" << (rejoin ? 1 : 0) << " old_router_id:" << old_router << " total:" << total;
    }
}

void handle_logout(handler_context& ctx, const channel& ch, const message_packet& packet) {
    static master_log_gate s_master_logout_gate;
    static master_log_gate s_session_guard_gate;
    const std::string& role_id = packet.from_component_id_;
    // The router that logged the player out is the link's, whatever the message names.
    const std::uint32_t router_id = inner_message::component_id_value(ch.get_id());

    bool discarded = false;
    // The entry is removed only when it names this router; discarded is set when it does not.
    ctx.directory.erase_if_owned(role_id, router_id, discarded);
    std::uint64_t total = 0;
    if (discarded && master_log_gate_allow(s_session_guard_gate, total)) {
        // The current holder is looked up only for the log line.
        const proxy_ptr now = ctx.directory.find(role_id);
        VORN_LOG(warning) << session_guard_discard_log(role_id, true, router_id, now != nullptr,
                                                       now ? now->get_router_com_id() : 0, total);
    }
    // The logout is still recorded and broadcast when the directory removal was discarded.
    ctx.registry.record_player_logout(role_id, ch.get_server_id(), router_id);
    ctx.registry.broadcast_client_logout_msg(ch.get_server_id(), role_id, router_id);

    // total is reused here; the gate sets the value this line prints.
    if (master_log_gate_allow(s_master_logout_gate, total)) {
        VORN_LOG(normal) << "[MASTER_LOGOUT] user_id:" << role_id << " server_id:" << ch.get_server_id()
                         << " router_id:" << router_id << " total:" << total;
    }
}

}  // namespace

void login_message_handler::handle_login_msg(handler_context& ctx, channel& ch, message_packet& packet) {
    const std::uint16_t command = inner_message::read_login_header(packet);
    // The header is read before the link check, so a short packet throws even on a link that is
    // not a router's.
    if (ch.get_component_type() != ROUTERAPP_TYPE) return link_guard::drop("login report", "router", ch);
    switch (command) {
        case CMD_BROADCAST_CLIENT_REGISTER:
            return handle_register(ctx, ch, packet);
        case CMD_BROADCAST_CLIENT_LOGOUT:
            return handle_logout(ctx, ch, packet);
        default:
            VORN_LOG(warning) << "channel::handle_login_msg wrong cmd: " << command;
    }
}

}  // namespace vorn
