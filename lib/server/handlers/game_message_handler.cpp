/*
 * Routes a queued game message once its routing header is read. The entry switch picks a path by
 * source type and, for a cell sender, by destination type. Each path then reads only the body
 * parts it needs, in the order they follow the header. Traffic from a client, or to this cell's
 * own id, goes to the scripts with the packet itself. Traffic to other cells is rebuilt as a fresh
 * game message through the shared relay helpers, which keep the original sender's type and id;
 * only the client path writes this process as the source.
 */
#include "server/handlers/game_message_handler.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "helper/boost_logger.h"
#include "helper/log_excerpt.h"
#include "network/log_rate_limit.h"
#include "server/channel/channel.h"
#include "server/channel/channel_mgr.h"
#include "server/config/server_config.h"
#include "server/directory/proxy_mgr.h"
#include "server/handlers/handler_context.h"
#include "server/handlers/game_relay.h"
#include "server/inner/inner_game_message.h"
#include "server/lua/world_lua_handler.h"
#include "server/registry/components.h"
#include "shared/common.h"

namespace vorn {

namespace {

// Room for the game header around a message's own strings.
constexpr std::size_t kHeaderCapacity = 64;

// One limiter for every "-1" fallback miss of this handler. It is built on first use and kept for
// the process, so the miss lines of all packets share one window.
network::log_rate_limit& route_miss_a_limit() {
    static network::log_rate_limit limit(60, 60, 600);
    return limit;
}

// Only client messages aimed at a cell reach the scripts. The ticket stays empty while pending
// registration is off, so the scripts are then called with an empty string.
void from_client(handler_context& ctx, channel& ch, message_packet& packet) {
    if (packet.to_component_type_ != CELLAPP_TYPE) return;
    std::string ticket;
    if (server_config::instance().general_param_.pending_register_enable_.load(std::memory_order_relaxed) != 0)
        ticket = inner_message::peek_bind_ticket(packet);
    ctx.scripts.update_channel(&ch, &packet, ticket);
}

void to_client(handler_context& ctx, message_packet& packet) {
    const std::string content = inner_message::read_string(packet);
    const std::string& role_id = packet.to_component_id_;
    // An empty or "0" role id would name every player, and this path sends to no group, so the
    // message is dropped. It is also dropped when the role has no directory entry or its client
    // channel is no longer in the channel table.
    if (addresses_every(role_id)) return;
    const proxy_ptr entry = ctx.directory.find(role_id);
    if (!entry) return;
    const std::shared_ptr<channel> client = channel_mgr::instance().find_channel(entry->get_client_channel_key());
    if (!client) return;
    const general_param& self = server_config::instance().general_param_;
    // Sized for the header room plus both strings. For example, a 6-byte role id and 100-byte
    // content reserve 64 + 6 + 100 = 170 bytes.
    network::io_buffer buffer(kHeaderCapacity + role_id.size() + content.size());
    // Unlike the relays between cells, the client gets this process's own type and id as the
    // source, not the sending cell's.
    inner_message::write_game_message(buffer, static_cast<std::uint8_t>(self.component_type_),
                                      inner_message::component_id_text(self.component_id_), CLIENT_TYPE, role_id,
                                      content);
    client->send_buffer(std::move(buffer));
}

// Destination "-1": the player cell that holds the player.
void to_player_cell(handler_context& ctx, message_packet& packet) {
    // Reads the rest of the "-1" body (module, role, content and the fallback flag), so the
    // content is taken from this body and not read separately.
    const inner_message::player_cell_body body = inner_message::read_game_to_player_cell(packet);
    if (body.module != MODULE_CELL_PLAYER) {
        VORN_LOG(warning)
            << "channel::handle_game_msg -- AUTO_TO_COMPONENT_ID消息 只支持投送给player进程, 其他进程不支持";
        return;
    }
    const proxy_ptr entry = ctx.directory.find(body.role_id);
    // An entry with a player-cell mailbox ends here. An entry without one only logs, and a missing
    // entry logs nothing; both then fall through to the fallback check.
    if (entry) {
        if (const std::shared_ptr<channel> cell = entry->get_cell_mailbox(MODULE_CELL_PLAYER)) {
            cell->send_buffer(relayed_to_cell(packet, cell->get_id(), body.content));
            return;
        }
        VORN_LOG(warning) << "playermailbox中未能找到投送目标! client_id:" << body.role_id
                          << " component_module:" << static_cast<char>(body.module);
    }
    // The body's flag alone decides the fallback. Without it, the warning records whether an entry
    // existed and that no channel was found.
    if (!body.allows_fallback()) {
        VORN_LOG(warning) << "AUTO_TO_COMPONENT_ID消息 转发失败 " << body.role_id << " proxy:" << (entry ? 1 : 0)
                          << " channel:0";
        return;
    }
    relay_to_chosen_player_cell(ctx.registry, packet, body, route_miss_a_limit(), "a");
}

void to_cell(handler_context& ctx, channel& ch, message_packet& packet) {
    const general_param& self = server_config::instance().general_param_;
    const std::string& cell_id = packet.to_component_id_;
    // Checked before the "-1" and broadcast cases, so a message to this cell's own id always
    // reaches its scripts. A master's type is not CELLAPP_TYPE, so it never takes this branch.
    if (self.component_type_ == CELLAPP_TYPE && cell_id == inner_message::component_id_text(self.component_id_)) {
        ctx.scripts.update_channel(&ch, &packet, std::string());
        return;
    }
    if (cell_id == AUTO_TO_COMPONENT_ID) return to_player_cell(ctx, packet);
    // Empty or "0" posts to every cell of the body's module through the registry, with the
    // sender's type and numeric id. Every other id falls to the single-cell lookup below.
    if (addresses_every(cell_id)) {
        const inner_message::module_cells_body body = inner_message::read_game_to_module_cells(packet);
        ctx.registry.post_cell_msg(static_cast<COMPONENT_TYPE>(packet.from_component_type_),
                                   inner_message::component_id_value(packet.from_component_id_),
                                   static_cast<COMPONENT_MODULE>(body.module), body.content, false);
        return;
    }
    const std::string content = inner_message::read_string(packet);
    // Any other id is looked up as a player-module cell of the server id of the link the message
    // came on. The relayed message keeps the destination id text exactly as received.
    const component_ptr cell = ctx.registry.find_cell_component(
        ch.get_server_id(), inner_message::component_id_value(cell_id), MODULE_CELL_PLAYER);
    if (!cell) {
        VORN_LOG(warning) << "channel::handle_game_msg -- component is not exist!!! " << log_excerpt{content};
        return;
    }
    handler_context::send_to(cell->getChannelKey(), relayed_to_cell(packet, cell_id, content));
}

}  // namespace

void game_message_handler::handle_game_msg(handler_context& ctx, channel& ch, message_packet& packet) {
    // Fills the packet's source and destination fields that the log line and the switch read next.
    inner_message::read_routing_header(packet);
    VORN_LOG(normal) << "game packet header: from " << COMPONENT_NAME_EX(packet.from_component_type_) << "*"
                     << packet.from_component_id_ << " to " << COMPONENT_NAME_EX(packet.to_component_type_) << "*"
                     << packet.to_component_id_;
    // Sources other than client and cell, and a cell sending to neither a client nor a cell, stop
    // after the header line.
    switch (packet.from_component_type_) {
        case CLIENT_TYPE:
            return from_client(ctx, ch, packet);
        case CELLAPP_TYPE:
            if (packet.to_component_type_ == CLIENT_TYPE) return to_client(ctx, packet);
            if (packet.to_component_type_ == CELLAPP_TYPE) return to_cell(ctx, ch, packet);
            return;
        default:
            return;
    }
}

}  // namespace vorn
