// The handler of queued game messages (type 2), in the cell and the master. It writes the
// normal line "game packet header: from <type name>*<source id> to <type name>*<destination
// id>" and acts by source and destination:
//
//   client -> cell     the scripts (vorn_update_channel) get the packet at its content, with
//                      the bind ticket that follows the content while pending registration is
//                      on (empty otherwise)
//   cell -> client     the content, as a game message from this process, to the player's
//                      client channel named by the directory (destination id "" or "0": none)
//   cell -> cell       this cell itself (destination id = own id): the scripts;
//                      "-1": to the player's player-cell mailbox, else, when the must-send
//                      flag allows, to a player cell chosen by load ("[RouteMiss] site=a"
//                      lines when none is reachable); "" or "0": to every cell of the module;
//                      another id: to that player cell of the channel's server id
//   anything else      nothing beyond the header line
//
// Relayed game messages keep the source type and id of the sender that started them.
//
// Threads: the tick thread (dispatch). Throws on a short packet or an id that is not a number.
#pragma once

namespace vorn {

class channel;
class message_packet;
struct handler_context;

class game_message_handler {
public:
    // Reads the routing header after the type byte (stored in the packet) and handles it.
    static void handle_game_msg(handler_context& ctx, channel& ch, message_packet& packet);
};

}  // namespace vorn
