// Handlers of component messages (type 1) that are not link upkeep: the master's add-component
// list (102), login statistics (104) and player load view (105). Each takes the channel the
// message arrived on and the packet read up to just after the command field (the header
// fields stored in the packet), and takes the message only from the master link
// (link_guard::from_master); from any other link it is dropped with the "[LinkGuard]" warning.
//
// The cell and the master reach them through the tick's dispatch (handle_component_msg); the
// router's inner link handler reads the header itself and calls handle_add_component,
// handle_update_client_login_statistics and handle_player_load_view directly on the registry
// thread that received the frame, with handler_context::process(). They throw the byte
// buffer's std::runtime_error on a short message (the caller catches it; what was handled
// before stays done) and never free the packet.
//
// Threads: any; they touch only the registry, the directory, the channel table (each guarded
// by its own lock) and atomic log gates.
#pragma once

namespace vorn {

class channel;
class message_packet;
struct handler_context;

class component_message_handler {
public:
    // Tick dispatch: reads the header (source type and id stored in the packet) and runs 102 or
    // 104; any other command is ignored without a line.
    static void handle_component_msg(handler_context& ctx, channel& ch, message_packet& packet);

    // Writes "channel handle_add_component" and registers the listed components in the
    // registry. Every entry is taken, except in a router, which takes a cell only when its
    // module is cross-server or its server id is the router's group id, and dials each cell it
    // added (components::connect_component; a cell whose address does not resolve is logged and
    // unregistered again). An entry already registered changes nothing; the rest of the list is
    // still read.
    static void handle_add_component(handler_context& ctx, channel& ch, message_packet& packet);

    // Router only (returns at once elsewhere): applies the "register" or "logout" statistics
    // to the directory. A register that moves the player from another router closes this
    // router's client channel of the player with {"Code":105}, and gives the entry the player
    // cell's mailbox when that cell is registered here. A logout removes the entry only while it
    // names that router; otherwise "[SESSION_GUARD] discard_logout ..." (gated). Any other kind
    // is ignored.
    static void handle_update_client_login_statistics(handler_context& ctx, channel& ch, message_packet& packet);

    // Router: replaces the player load view with the message's rows (a malformed view is
    // logged and changes nothing).
    static void handle_player_load_view(handler_context& ctx, channel& ch, message_packet& packet);
};

}  // namespace vorn
