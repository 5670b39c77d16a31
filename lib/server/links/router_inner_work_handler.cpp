/*
 * Decodes each frame on a router's outbound link. After the type byte, keep-alives, component
 * commands and relay traffic go to their own handlers, and the link's channel is looked up by
 * context for each component message. Parse errors are caught per frame, so only that frame is
 * lost. On close, the link is stopped first; then the channel is told this handler closed and
 * handed to the channel table for removal.
 */
#include "server/links/router_inner_work_handler.h"

#include <exception>
#include <memory>

#include "helper/boost_logger.h"
#include "server/handlers/component_message_handler.h"
#include "server/handlers/handler_context.h"
#include "server/inner/inner_message.h"
#include "server/router/bind_result_handler.h"
#include "server/router/cell_relay.h"

namespace vorn {

network_message_status router_inner_work_handler::handle_message_impl(connection_type& connection,
                                                                      const std::uint8_t* data, std::size_t length) {
    // A zero-length frame has no type byte to read; MSG_ERR_SIZE closes the link.
    if (length == 0) return MSG_ERR_SIZE;
    try {
        message_packet packet(length, data);
        inner_message::read_message_type(packet);
        return handle_frame(connection, packet);
    } catch (const std::exception& e) {
        VORN_LOG(error) << "!!!router_inner_work_handler handle_message_impl error " << e.what();
    } catch (...) {
        VORN_LOG(error) << "!!!router_inner_work_handler handle_message_impl error2";
    }
    // Reached only after an exception, so a failing frame is logged and the link stays open.
    return MSG_HANDLE_SUCCESS;
}

network_message_status router_inner_work_handler::handle_frame(connection_type& connection, message_packet& packet) {
    switch (packet.type_) {
        case NETWORK_MESSAGE_NULL:
            // The keep-alive has no payload; re-arming the session timer is its only effect, so a
            // peer that stops sending times out.
            connection.reset_session_expiry();
            return MSG_HANDLE_SUCCESS;
        case NETWORK_MESSAGE_TYPE_COMPONENT:
            return handle_component_msg(packet);
        case NETWORK_MESSAGE_TYPE_GAME:
            cell_relay::handle_game_msg(context_, packet);
            return MSG_HANDLE_SUCCESS;
        case NETWORK_MESSAGE_TYPE_TASK:
            cell_relay::handle_task_msg(context_, packet);
            return MSG_HANDLE_SUCCESS;
        case NETWORK_MESSAGE_TYPE_GAME_ROUTER:
        case NETWORK_MESSAGE_TYPE_GAME_ROUTER_PROTOBUF:
            cell_relay::handle_multicast(packet);
            return MSG_HANDLE_SUCCESS;
        default:
            VORN_LOG(warning) << "router_inner_work_handler recieve wrong message type:" << static_cast<char>(packet.type_);
            return MSG_HANDLE_SUCCESS;
    }
}

network_message_status router_inner_work_handler::handle_component_msg(message_packet& packet) {
    const inner_message::component_header header = inner_message::read_component_header(packet);
    // The header is read before the lookup, so a gone channel returns MSG_CONTEXT_NULL whatever
    // the command.
    const std::shared_ptr<channel> ch = channel_mgr::instance().find_channel(context_);
    if (!ch) return MSG_CONTEXT_NULL;
    // The process-wide handler context is passed to the component handlers; the welcome and
    // bind-result paths get only the channel.
    handler_context& ctx = handler_context::process();
    switch (header.command) {
        case CMD_WELCOME:
            take_welcome(*ch, header);
            break;
        case CMD_ADD_COMPONENT:
            component_message_handler::handle_add_component(ctx, *ch, packet);
            break;
        case CMD_UPDATE_CLIENT_LOGIN_STATISTICS:
            component_message_handler::handle_update_client_login_statistics(ctx, *ch, packet);
            break;
        case CMD_PLAYER_LOAD_VIEW:
            component_message_handler::handle_player_load_view(ctx, *ch, packet);
            break;
        case CMD_SEND_BIND_RESULT:
            bind_result_handler::handle(*ch, packet);
            break;
        default:
            break;
    }
    return MSG_HANDLE_SUCCESS;
}

void router_inner_work_handler::on_close_impl(const error_code& /*ec*/) {
    // Stopping the link comes first; on_connection_closed gets this handler so the channel can
    // check which link closed before the table removes it.
    stop_link();
    const std::shared_ptr<channel> ch = channel_mgr::instance().find_channel(context_);
    if (!ch) return;
    ch->on_connection_closed(this);
    channel_mgr::instance().remove_closed_channel(ch);
}

}  // namespace vorn
