/*
 * Relays what arrives on the router's cell links. In game messages from a cell, the routing header
 * picks the path. A client destination goes to one player's connection or to every player. A cell
 * destination goes to every cell of a module, to the player's own cell, or to a named cell on the
 * link's server. Task requests are routed by their JSON head to a module's cell and carry the
 * requester with them, and task responses go back to the named cell. A multicast is framed once,
 * and that one packet goes to each listed player that has a connection here.
 */
#include "server/router/cell_relay.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "helper/boost_logger.h"
#include "helper/log_excerpt.h"
#include "json_handler/battle_create_info_extract.h"
#include "json_handler/client_message_cmd_extract.h"
#include "json_handler/json_sax_scan.h"
#include "message/game_msg_filter.h"
#include "network/log_rate_limit.h"
#include "server/channel/channel.h"
#include "server/channel/channel_mgr.h"
#include "server/config/server_config.h"
#include "server/directory/proxy_mgr.h"
#include "server/handlers/game_relay.h"
#include "server/handlers/handler_context.h"
#include "server/inner/inner_game_message.h"
#include "server/inner/inner_message.h"
#include "server/inner/inner_multicast_message.h"
#include "server/inner/inner_task_message.h"
#include "server/packet/message_packet.h"
#include "server/packet/out_packet.h"
#include "server/registry/components.h"
#include "server/router/client_message.h"
#include "server/router/packet_router_rule.h"
#include "shared/common.h"

namespace vorn {

namespace {

// Initial storage of a message built for a send.
constexpr std::size_t kMessageCapacity = 128;

// Built on first use; passed to the fallback relay of player-cell messages, which tags its lines
// "c".
network::log_rate_limit& route_miss_c_limit() {
    static network::log_rate_limit limit(60, 60, 600);
    return limit;
}

// The client channel this router holds for the player, or null.
std::shared_ptr<channel> client_channel_of(std::string_view role_id) {
    // Two lookups, role id to proxy entry and then its client channel key to a live channel; a
    // miss at either gives null.
    const proxy_ptr entry = proxy_mgr::instance().find(std::string(role_id));
    return entry ? channel_mgr::instance().find_channel(entry->get_client_channel_key()) : nullptr;
}

void to_player(message_packet& packet) {
    client_message::make_relay_to_client(packet);
    // A destination that addresses every player goes through the proxy broadcast instead of to one
    // client.
    if (addresses_every(packet.to_component_id_)) return proxy_mgr::instance().broadcast(packet);
    if (const std::shared_ptr<channel> client = client_channel_of(packet.to_component_id_)) {
        // The packet's io_buffer base is moved out, so the packet is not used after this send. A
        // player with no client channel here is dropped without a log.
        client->send_buffer(std::move(static_cast<network::io_buffer&>(packet)));
    }
}

// "-1": the cell that holds the player.
void to_player_cell(message_packet& packet) {
    const inner_message::player_cell_body body = inner_message::read_game_to_player_cell(packet);
    if (body.module != MODULE_CELL_PLAYER) {
        VORN_LOG(warning) << "router_inner转发失败 -- AUTO_TO_COMPONENT_ID消息 只支持投送给player进程, 其他进程不支持";
        return;
    }
    const proxy_ptr entry = proxy_mgr::instance().find(body.role_id);
    // The cell mailbox kept on the player's proxy entry is tried first; the relayed message
    // carries that cell's id.
    if (const std::shared_ptr<channel> cell = entry ? entry->get_cell_mailbox(MODULE_CELL_PLAYER) : nullptr) {
        cell->send_buffer(relayed_to_cell(packet, cell->get_id(), body.content));
        return;
    }
    // With no mailbox and fallback not allowed, the message is dropped. Otherwise
    // relay_to_chosen_player_cell picks a player cell itself.
    if (!body.allows_fallback()) {
        VORN_LOG(warning) << "AUTO_TO_COMPONENT_ID消息 转发失败 " << body.role_id << " proxy:" << (entry ? 1 : 0);
        return;
    }
    relay_to_chosen_player_cell(components::instance(), packet, body, route_miss_c_limit(), "c");
}

void to_cell(const channel& link, message_packet& packet) {
    const std::string& cell_id = packet.to_component_id_;
    if (addresses_every(cell_id)) {
        // An address to every cell hands the module and content to post_cell_msg with the sender's
        // type and id, not to one channel.
        const inner_message::module_cells_body body = inner_message::read_game_to_module_cells(packet);
        components::instance().post_cell_msg(static_cast<COMPONENT_TYPE>(packet.from_component_type_),
                                             inner_message::component_id_value(packet.from_component_id_),
                                             static_cast<COMPONENT_MODULE>(body.module), body.content, false);
        return;
    }
    if (cell_id == AUTO_TO_COMPONENT_ID) return to_player_cell(packet);
    // A named cell is looked up only on the server of the link it came from, and only among player
    // cells.
    const component_ptr cell = components::instance().find_cell_component(
        link.get_server_id(), inner_message::component_id_value(cell_id), MODULE_CELL_PLAYER);
    if (!cell) {
        VORN_LOG(warning) << "router_inner转发失败 -- component is not exist!!! from:" << packet.from_component_id_
                          << " dest comp_id:" << cell_id;
        return;
    }
    const std::string content = inner_message::read_string(packet);
    handler_context::send_to(cell->getChannelKey(), relayed_to_cell(packet, cell_id, content));
}

// The module an application task goes to.
COMPONENT_MODULE task_module(const std::string& head, const std::string& content) {
    const packet_router_rule& rules = packet_router_rule::instance();
    const COMPONENT_MODULE module = rules.find_destination(head);
    // Only a battle destination reads the content: its JSON type picks the battle cell's module.
    // Every other head decides alone.
    if (module != MODULE_CELL_BATTLE) return module;
    battle_create_info_extract battle;
    json_sax_scan(content, battle);
    return rules.find_battle_destination(battle.type);
}

void task_request(channel& link, message_packet& packet) {
    const std::string content = inner_message::read_string(packet);
    client_message_cmd_extract cmd;
    json_sax_scan(content, cmd);
    // Content with no command that can be extracted is dropped with a log, and no error goes back
    // to the sender.
    if (!cmd.success()) {
        VORN_LOG(warning) << "!!!NETWORK_MESSAGE_TYPE_TASK client message cmd extract error, content: "
                          << log_excerpt{content};
        return;
    }
    const COMPONENT_MODULE module = task_module(cmd.head, content);
    const component_ptr target = components::instance().get_conn_cell_module_component(module);
    if (!target) {
        VORN_LOG(warning) << "handle_task_msg transfer component is not exist!!! COMPONENT_MODULE:" << module
                          << " content:" << log_excerpt{content};
        // Only a missing target component answers the sender with component_not_exist. A missing
        // channel for a known component drops the task silently.
        link.send_error(component_not_exist);
        return;
    }
    const std::string key = target->getChannelKey();
    const std::shared_ptr<channel> to = channel_mgr::instance().find_channel(key);
    if (!to) {
        VORN_LOG(warning) << "handle_task_msg transfer channel is not exist!!! ChannelKey:" << key;
        return;
    }
    network::io_buffer out(kMessageCapacity);
    // The forwarded request carries the requesting link's module and id along with the content.
    inner_message::write_task_forward_request(out, static_cast<std::uint8_t>(link.get_component_module()),
                                              link.get_id(), content);
    to->send_buffer(std::move(out));
    VORN_LOG(normal) << "channel handle_router_transfer_task_msg from cellapp*" << link.get_id() << "*"
                     << COMPONENT_MODULE_EX(link.get_component_module()) << " to cellapp*" << target->getComponentID()
                     << "*" << COMPONENT_MODULE_EX(module) << " cmd_head" << log_excerpt{cmd.head};
}

void task_response(const channel& link, message_packet& packet) {
    const inner_message::task_response response = inner_message::read_task_response(packet);
    // The response's target cell id and module are looked up on this link's server; an unknown
    // cell drops it without a log.
    const component_ptr cell =
        components::instance().find_cell_component(link.get_server_id(),
                                                   inner_message::component_id_value(response.target_cell_id),
                                                   static_cast<COMPONENT_MODULE>(response.target_module));
    if (!cell) return;
    network::io_buffer out(kMessageCapacity);
    // Sent on as an ordinary game message from this link's cell to the target cell.
    inner_message::write_game_message(out, CELLAPP_TYPE, link.get_id(), CELLAPP_TYPE, response.target_cell_id,
                                      response.content);
    handler_context::send_to(cell->getChannelKey(), std::move(out));
}

}  // namespace

void cell_relay::handle_game_msg(const std::string& link_key, message_packet& packet) {
    inner_message::read_routing_header(packet);
    // Anything not sent by a cell is dropped, as is anything not addressed to a client or a cell.
    if (packet.from_component_type_ != CELLAPP_TYPE) return;
    if (packet.to_component_type_ == CLIENT_TYPE) return to_player(packet);
    if (packet.to_component_type_ != CELLAPP_TYPE) return;
    // Only the cell path needs the link, for its server id; a link gone by now drops the message.
    if (const std::shared_ptr<channel> link = channel_mgr::instance().find_channel(link_key)) to_cell(*link, packet);
}

void cell_relay::handle_task_msg(const std::string& link_key, message_packet& packet) {
    const std::shared_ptr<channel> link = channel_mgr::instance().find_channel(link_key);
    if (!link) return;
    // Task types other than app request and response are ignored.
    switch (inner_message::read_task_type(packet)) {
        case TASK_TYPE_REQUEST_APP:
            return task_request(*link, packet);
        case TASK_TYPE_RESPONSE:
            return task_response(*link, packet);
        default:
            return;
    }
}

void cell_relay::handle_multicast(message_packet& packet) {
    const general_param& self = server_config::instance().general_param_;
    const auto own_type = static_cast<std::uint8_t>(self.component_type_);
    // Shared, so each client's send_buffer gets the same framed packet instead of building its
    // own.
    auto out = std::make_shared<out_packet>(kMessageCapacity);
    inner_message::multicast m;
    // A GAME_ROUTER packet is a plain multicast; any other type is read as a protobuf multicast
    // with a type name.
    if (packet.type_ == NETWORK_MESSAGE_TYPE_GAME_ROUTER) {
        m = inner_message::read_multicast(packet);
        client_message::write_client_multicast(*out, own_type, self.component_id_, m.content);
    } else {
        m = inner_message::read_protobuf_multicast(packet);
        client_message::write_client_protobuf_multicast(*out, own_type, self.component_id_, m.type_name, m.content);
    }
    // A packet that cannot be framed goes to nobody.
    if (game_msg_filter::static_websocket_write(out) == MSG_COMPLETE) {
        // Targets come from one string in the message; role ids with no client channel on this
        // router are skipped.
        for (const std::string_view role_id : inner_message::split_multicast_targets(m.targets)) {
            if (const std::shared_ptr<channel> client = client_channel_of(role_id)) client->send_buffer(out);
        }
    }
    // Logged whether or not framing succeeded.
    VORN_LOG(normal) << "router_game_msg消息群发完成\n";
}

}  // namespace vorn
