// Game messages (type 2): header and the bodies of its destination variants.
//
// Header: type 2, source COMPONENT_TYPE (1), source id (string: a role id for a client, a
// component id otherwise), destination COMPONENT_TYPE (1), destination id (string).
//
// Body after the header, by variant:
//   content                    (string) every variant not listed below: to a client (id a
//                              role id, or "" / "0" for every client of the router), to a
//                              named cell, relayed to a cell, a forwarded task response
//   client to cell             content, then the bind ticket (string) while the client's login
//                              is pending
//   to the player's player cell destination 6 / AUTO_TO_COMPONENT_ID "-1": module (1),
//                              role id (string), must-send flag (1), content (string)
//   to the cells of a module   destination 6 / "": module (1), content (string)
//
// The must-send flag is read as a signed byte: 1 to 127 allow the fallback choice of a player
// cell, 0 and 128 to 255 forbid it; writers put 0 or 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/inner/inner_message.h"

namespace vorn {
namespace inner_message {

// The header is the routing header (inner_message.h) with type 2; read it with
// read_routing_header.
void write_game_header(byte_buffer& out, uint8_t source_type, std::string_view source_id, uint8_t destination_type,
                       std::string_view destination_id);

// Header and content; the content is read with read_string.
void write_game_message(byte_buffer& out, uint8_t source_type, std::string_view source_id,
                        uint8_t destination_type, std::string_view destination_id, std::string_view content);

// A client's frame forwarded by the router: source CLIENT_TYPE / role id, destination
// CELLAPP_TYPE / the cell's id, content and, when `ticket` is not empty, the ticket.
void write_client_game_message(byte_buffer& out, std::string_view role_id, std::string_view cell_id,
                               std::string_view content, std::string_view ticket);
// The ticket after the content, or "" when no byte follows the content. Reads the content and
// the ticket, then puts the read position back where it was (also when the read fails).
std::string peek_bind_ticket(byte_buffer& in);

// ---- to the player's player cell ----
struct player_cell_body {
    uint8_t module = 0;
    std::string role_id;
    int8_t must_send = 0;
    std::string content;
    // Whether the router may pick a player cell when the player's entry names none.
    bool allows_fallback() const { return must_send > 0; }
};

void write_game_to_player_cell(byte_buffer& out, uint8_t source_type, std::string_view source_id, uint8_t module,
                               std::string_view role_id, bool must_send, std::string_view content);
player_cell_body read_game_to_player_cell(byte_buffer& in);

// ---- to the cells of a module ----
struct module_cells_body {
    uint8_t module = 0;
    std::string content;
};

void write_game_to_module_cells(byte_buffer& out, uint8_t source_type, std::string_view source_id, uint8_t module,
                                std::string_view content);
module_cells_body read_game_to_module_cells(byte_buffer& in);

}  // namespace inner_message
}  // namespace vorn
