// The dispatch of queued inner messages by message type, installed as the channels' message
// handler in the cell and the master (the router queues nothing: its inner link handler calls
// the component handlers itself).
//
//   1 component         component_message_handler::handle_component_msg
//   2 game              game_message_handler::handle_game_msg
//   3 login             login_message_handler::handle_login_msg
//   4 task              task_message_handler::handle_task_msg
//   5 console           console_message_handler::handle_console_msg
//   6 straight console  console_message_handler::handle_straight_console_msg
//   any other           the warning "channel::process_message_packet wrong message type:" and
//                       the type byte as one raw character
//
// A handler's exception (a short packet, an id that is not a number) ends that packet only:
// channel::process_message_packet catches and logs it. No handler frees the packet.
//
// Threads: install and uninstall on the main thread before the tick runs (or a test's thread
// while no drain runs); dispatch on the tick thread.
#pragma once

namespace vorn {

class channel;
class message_packet;
struct handler_context;

class message_dispatch {
public:
    // Installs the dispatch over ctx as the handler of every channel's drained messages; ctx
    // must outlive the installation.
    static void install(handler_context& ctx);
    // Channels free drained messages unhandled again.
    static void uninstall();
    // Reads the type byte (stored in the packet) and runs the handler of that type.
    static void dispatch(handler_context& ctx, channel& ch, message_packet& packet);
};

}  // namespace vorn
