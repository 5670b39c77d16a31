/*
 * Handles task messages by the type of the link they arrived on. From a cell link, an app request
 * goes to the scripts and is forwarded to the connected cell of the target module, and a response
 * becomes a game message to the named cell. From a router link, a forwarded request reaches the
 * scripts. Every other pair of link type and task type is ignored.
 */
#include "server/handlers/task_message_handler.h"

#include <cstdint>
#include <string>

#include "helper/boost_logger.h"
#include "helper/log_excerpt.h"
#include "server/channel/channel.h"
#include "server/handlers/handler_context.h"
#include "server/inner/inner_game_message.h"
#include "server/inner/inner_task_message.h"
#include "server/lua/world_lua_handler.h"
#include "server/registry/components.h"
#include "shared/common.h"

namespace vorn {

namespace {

// Room for a message's header around its own strings.
constexpr std::size_t kHeaderCapacity = 64;

void app_request(handler_context& ctx, channel& ch, message_packet& packet) {
    // The content is read, then the read position is put back, so the scripts get the packet at
    // its content while the forward keeps its own copy.
    const std::size_t content_at = packet.rpos();
    const std::string content = inner_message::read_string(packet);
    packet.rpos(content_at);
    // The scripts run before the target lookup, so they see the request even when no target exists
    // and error 100 goes back.
    ctx.scripts.update_channel(&ch, &packet, std::string());

    const auto module = static_cast<COMPONENT_MODULE>(packet.to_component_module_);
    const component_ptr target = ctx.registry.get_conn_cell_module_component(module);
    if (!target) {
        VORN_LOG(warning) << "handle_task_msg transfer component is not exist!!!";
        ch.send_error(100);
        return;
    }
    // For example, a 4-char channel id and 30-byte content reserve 64 + 4 + 30 = 98 bytes.
    network::io_buffer buffer(kHeaderCapacity + ch.get_id().size() + content.size());
    // The forward names the requesting link's module and id as its source, which the receiver
    // reads as its request head.
    inner_message::write_task_forward_request(buffer, static_cast<std::uint8_t>(ch.get_component_module()),
                                              ch.get_id(), content);
    handler_context::send_to(target->getChannelKey(), std::move(buffer));
    VORN_LOG(normal) << "channel handle_router_transfer_task_msg from cellapp*" << ch.get_id() << "*"
                     << COMPONENT_MODULE_EX(ch.get_component_module()) << " to cellapp*" << target->getComponentID()
                     << "*" << COMPONENT_MODULE_EX(module) << "    content_" << log_excerpt{content};
}

void response(handler_context& ctx, channel& ch, message_packet& packet) {
    const inner_message::task_response r = inner_message::read_task_response(packet);
    // The target is looked up by id and module within the link's server id. An unknown target
    // drops the response with no log line.
    const component_ptr cell =
        ctx.registry.find_cell_component(ch.get_server_id(), inner_message::component_id_value(r.target_cell_id),
                                         static_cast<COMPONENT_MODULE>(r.target_module));
    if (!cell) return;
    network::io_buffer buffer(kHeaderCapacity + ch.get_id().size() + r.target_cell_id.size() + r.content.size());
    // The response reaches its target as an ordinary game message between cells, from the
    // responding cell's id.
    inner_message::write_game_message(buffer, CELLAPP_TYPE, ch.get_id(), CELLAPP_TYPE, r.target_cell_id, r.content);
    handler_context::send_to(cell->getChannelKey(), std::move(buffer));
    VORN_LOG(normal) << "receive task_response packet header: to cellapp*" << COMPONENT_MODULE_EX(r.target_module)
                     << "*" << r.target_cell_id << "    content_" << log_excerpt{r.content};
}

void forwarded_request(handler_context& ctx, channel& ch, message_packet& packet) {
    // Reading the head moves the packet past the source module and id, so the scripts get the
    // packet after them.
    const inner_message::task_request_head head = inner_message::read_task_forward_request_head(packet);
    VORN_LOG(normal) << "receive task_requeset packet header: from cellapp*" << COMPONENT_MODULE_EX(head.source_module)
                     << "*" << head.source_cell_id;
    ctx.scripts.update_channel(&ch, &packet, std::string());
}

}  // namespace

void task_message_handler::handle_task_msg(handler_context& ctx, channel& ch, message_packet& packet) {
    const std::uint8_t task_type = inner_message::read_task_type(packet);
    switch (ch.get_component_type()) {
        case CELLAPP_TYPE:
            if (task_type == TASK_TYPE_REQUEST_APP) return app_request(ctx, ch, packet);
            if (task_type == TASK_TYPE_RESPONSE) return response(ctx, ch, packet);
            return;
        case ROUTERAPP_TYPE:
            if (task_type == TASK_TYPE_REQUEST) return forwarded_request(ctx, ch, packet);
            return;
        default:
            return;
    }
}

}  // namespace vorn
