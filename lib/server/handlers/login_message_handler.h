// The master's handler of the login reports its routers send (type 3): a player registered
// (command 5, CMD_BROADCAST_CLIENT_REGISTER) or logged out (command 6,
// CMD_BROADCAST_CLIENT_LOGOUT). The reporting router is the link the report arrived on: its
// channel's server id and id (as an unsigned 32-bit decimal); a report from a link that is not
// a router's is dropped with the "[LinkGuard]" warning.
//
//   5  the directory entry is made to name the router (an entry of another router is replaced:
//      a rejoin), the player's registration recorded, the other routers of the server id told
//      ("register"); "[MASTER_REG] ..." (gated)
//   6  the entry is removed only while it names the router ("[SESSION_GUARD] discard_logout
//      ..." when not, gated); the logout is recorded (the registry ignores a stale one) and the
//      other routers told ("logout"); "[MASTER_LOGOUT] ..." (gated)
//   any other command: the warning "channel::handle_login_msg wrong cmd: <command>"
//
// Threads: the tick thread (dispatch). Throws on a short packet or an id that is not a number.
#pragma once

namespace vorn {

class channel;
class message_packet;
struct handler_context;

class login_message_handler {
public:
    // Reads the header after the type byte (source, destination and command; stored in the
    // packet) and handles the command.
    static void handle_login_msg(handler_context& ctx, channel& ch, message_packet& packet);
};

}  // namespace vorn
