// What a router passes on from its links to the cells (its link to the master too): game
// messages from cells to players and to other cells, application tasks from cell to cell and
// multicasts to lists of players. Every message is acted on at once; nothing is queued.
//
// Game messages (type 2), only those whose source type is CELLAPP_TYPE:
//   to a player (CLIENT_TYPE)   relayed in place (client_message::make_relay_to_client): to every
//                               player of this router for the id "" or "0", else to the player's
//                               client channel when this router holds it (else dropped)
//   to a cell (CELLAPP_TYPE)    "" or "0": to every cell of the module named in the message;
//                               "-1": to the player's player cell, or, when the must-send flag
//                               allows and the player has none, to a player cell chosen by load
//                               ("[RouteMiss] site=c" lines when none is reachable); any other id:
//                               to that player cell of the link's server id
// Tasks (type 4): an application request goes to the next cell of the module that the rule table
// gives its "Cmd" head (a battle type's "IsCross" picks the cross battle module), as a forwarded
// request from the link's cell; no such cell answers the link with the error reply 100. A
// response goes to the named cell of the link's server id as a game message.
// Multicasts (types 7 and 8): framed once, with its WebSocket form, and the same packet queued on
// the client channel of every listed player this router holds; a packet that cannot be framed
// goes to nobody.
//
// A message cut short, or an id that must be a number and is not, throws (the caller writes its
// error line and drops the message). Messages of a link whose channel is gone are dropped.
//
// Threads: the registry's threads, one link's messages at a time; the directory, the channel
// table and the registry guard themselves, the limiter is atomic.
#pragma once

#include <string>

namespace vorn {

class message_packet;

class cell_relay {
public:
    // The message after its type byte, received on the link whose channel key is `link_key`.
    static void handle_game_msg(const std::string& link_key, message_packet& packet);
    static void handle_task_msg(const std::string& link_key, message_packet& packet);
    // Types 7 and 8 (packet.type_ tells them apart).
    static void handle_multicast(message_packet& packet);
};

}  // namespace vorn
