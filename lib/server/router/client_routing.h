// The routing of a player's game frame to its cell: the frame's "Cmd" head picks the cell module
// in the routing rules (packet_router_rule), and the frame goes, re-framed as a game message from
// the client (inner_game_message.h), on the router's link to that cell.
//
// A frame is routed only under the role id of its connection's login (made or pending);
// a frame whose source id names another role, or one on a connection that never logged in, is
// dropped with the rate-limited warning "[RouteDenied] ..." and the connection stays.
//
// While pending registration is on, a connection is authenticated once the channel manager
// holds its client channel (its login was confirmed); until then only the "Role" "login"
// command goes through ("[P10DropUnauth]" for any other, the connection stays), and it carries
// the ticket of the connection's pending login while the pending-bind registry holds it
// ("[P10Ticket]"). A login command of a player without directory entry goes to the player cell
// chosen for its pending login: the first frame chooses (select_player_component) and records
// the choice in the registry, later ones reuse it ("[P10Route]" lines).
//
// Routes by module:
//   MODULE_CELL_PLAYER (the fall-back for heads without rule)  the player's player cell, from
//       its directory entry; no entry or no player-cell channel closes the connection (15),
//       except for the pending login command above
//   MODULE_CELL_BATTLE  a battle type with a non-zero "IsCross" goes to the next cross battle
//       cell; otherwise to the battle cell named by "Content"."Battle_CompID" of this router's
//       group; neither closes the connection (15)
//   any other module    the next cell of the module in ring order; none, or no channel for it,
//       drops the frame with a warning and keeps the connection
// The two warnings of a frame without cell ("转发消息失败 find component fail! ...", also for a
// battle frame without cell) or without channel ("转发消息失败 component对应的channel没找到! ...")
// pass a limiter each (600 lines per 60 s, then "<text> window summary -- suppressed:<n>
// window_s:60").
//
// Every frame forwarded writes the normal line "router转发客户端消息 from ...", feeds the forward
// latency sampler when the dispatcher took a start time and, for the player module, counts one
// message for the player placement. Lines that quote the frame's content or its command write
// at most its first 256 bytes (log_excerpt).
//
// A frame whose cell link is over its send budget (and that fits the whole budget) is kept, not
// sent nor dropped: the result is MSG_HOLD and the frame's reader, its connection, resumes
// reading once that link has drained below half its budget or closed; the connection then
// routes the frame again from the start, and it is kept again until the link holds less than
// half its budget and the frame fits.
//
// Threads: the player listener's work threads, any number at once; the routing rules are only
// read, the registry, directory, channel table and pending-bind registry guard themselves, and
// the counters and limiters are atomic.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "network/log_rate_limit.h"
#include "shared/define.h"

namespace vorn {

class channel_link;

// What the player connection knows of its login when one of its game frames is routed.
struct client_route_login {
    std::string role_id;         // the login's role id; empty before any login
    std::string channel_key;     // the login's client channel key
    std::string pending_ticket;  // the ticket of the login while it is pending; empty otherwise
};

// One game frame of a player.
struct client_route_frame {
    std::string source_id;  // the frame's source id
    std::string content;    // the JSON command
    std::uint64_t start_us = 0;  // when the dispatcher began with it (forward_latency::now_us); 0 = no sample
    // The frame's connection, resumed when a frame held for a full link may go on; null: a
    // frame for a full link is refused like any other send.
    const std::shared_ptr<channel_link>* reader = nullptr;
};

struct client_route_result {
    // MSG_HANDLE_SUCCESS keeps the connection; MSG_HOLD: the frame is kept for its full link
    network_message_status status = MSG_HANDLE_SUCCESS;
    bool close_now = false;  // the connection is closed at once, without flushing (status stays 11)
};

// Routes one game frame whose header has been checked (client to router).
client_route_result route_client_game_frame(const client_route_login& login, const client_route_frame& frame);

// Game frames dropped because their connection was not authenticated yet.
std::uint64_t unauthenticated_frames_dropped();
// Limiters of "[P10DropUnauth]" and of "[P10Route]" with "[P10Ticket]": 60 s windows, 600 lines.
network::log_rate_limit& p10_drop_limit();
network::log_rate_limit& p10_ticket_limit();

}  // namespace vorn
