/*
 * Holds the installed context in an atomic pointer and routes each drained packet by its type
 * byte. The callback given to the channels is a plain function that loads the pointer on every
 * call, so install and uninstall take effect for the next packet.
 */
#include "server/handlers/message_dispatch.h"

#include <atomic>

#include "helper/boost_logger.h"
#include "server/channel/channel.h"
#include "server/handlers/component_message_handler.h"
#include "server/handlers/console_message_handler.h"
#include "server/handlers/game_message_handler.h"
#include "server/handlers/handler_context.h"
#include "server/handlers/login_message_handler.h"
#include "server/handlers/task_message_handler.h"
#include "server/inner/inner_message.h"

namespace vorn {

namespace {

std::atomic<handler_context*> s_context{nullptr};

void dispatch_installed(channel& ch, message_packet& packet) {
    // A packet drained after uninstall has cleared the pointer is passed over without any handler.
    if (handler_context* ctx = s_context.load(std::memory_order_acquire)) message_dispatch::dispatch(*ctx, ch, packet);
}

}  // namespace

void message_dispatch::install(handler_context& ctx) {
    // The context is published before the callback is set, so the first callback already finds it.
    // Uninstall clears in the reverse order, and a callback still running then finds null and does
    // nothing.
    s_context.store(&ctx, std::memory_order_release);
    channel::set_message_handler(&dispatch_installed);
}

void message_dispatch::uninstall() {
    channel::set_message_handler(nullptr);
    s_context.store(nullptr, std::memory_order_release);
}

void message_dispatch::dispatch(handler_context& ctx, channel& ch, message_packet& packet) {
    switch (inner_message::read_message_type(packet)) {
        case NETWORK_MESSAGE_TYPE_COMPONENT:
            return component_message_handler::handle_component_msg(ctx, ch, packet);
        case NETWORK_MESSAGE_TYPE_GAME:
            return game_message_handler::handle_game_msg(ctx, ch, packet);
        case NETWORK_MESSAGE_TYPE_LOGIN:
            return login_message_handler::handle_login_msg(ctx, ch, packet);
        case NETWORK_MESSAGE_TYPE_TASK:
            return task_message_handler::handle_task_msg(ctx, ch, packet);
        case NETWORK_MESSAGE_TYPE_CONSOLE:
            return console_message_handler::handle_console_msg(ctx, ch, packet);
        case NETWORK_MESSAGE_TYPE_CONSOLE_STRAIGHT:
            return console_message_handler::handle_straight_console_msg(ctx, ch, packet);
        default:
            VORN_LOG(warning) << "channel::process_message_packet wrong message type:" << static_cast<char>(packet.type_);
    }
}

}  // namespace vorn
