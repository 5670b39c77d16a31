// Pieces shared by the two relays of game messages between cells: the cell's own handler and
// the router's inner link.
// Threads: any work thread; nothing here keeps state.
#pragma once

#include <string>
#include <string_view>

#include "network/io_buffer.h"

namespace vorn {

class components;
class message_packet;
namespace inner_message {
struct player_cell_body;
}
namespace network {
class log_rate_limit;
}

// Whether a destination id names every receiver ("" or "0").
bool addresses_every(std::string_view id);

// A game message to cell `cell_id` with `content`, keeping the source of `packet`.
network::io_buffer relayed_to_cell(const message_packet& packet, std::string_view cell_id, std::string_view content);

// The fallback of a "-1" message whose player holds no player cell here: a player cell chosen by
// `registry` for the role gets the content. A miss is logged through `limit` under `site`
// ("[RouteMiss]") with its warning.
void relay_to_chosen_player_cell(components& registry, const message_packet& packet,
                                 const inner_message::player_cell_body& body, network::log_rate_limit& limit,
                                 const char* site);

}  // namespace vorn
