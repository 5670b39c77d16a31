// Login messages (type 3): the header shared with a client's login frame, and the login
// reports a router sends the master.
//
// Layout: type 3, source type 3 (CLIENT_TYPE), source id (string: the role id), destination
// type (1), destination id (string), command (2).
//   CMD_BROADCAST_CLIENT_REGISTER 5   destination 6 (CELLAPP_TYPE), the player cell's id
//   CMD_BROADCAST_CLIENT_LOGOUT 6     destination 5 (ROUTERAPP_TYPE), the sending router's id
#pragma once

#include <cstdint>
#include <string_view>

#include "server/inner/inner_message.h"

namespace vorn {
namespace inner_message {

void write_login_register_report(byte_buffer& out, std::string_view role_id, uint32_t player_cell_id);
void write_login_logout_report(byte_buffer& out, std::string_view role_id, uint32_t router_id);
// Reads the header after the type byte: source and destination into the packet; returns the
// command.
uint16_t read_login_header(message_packet& packet);

}  // namespace inner_message
}  // namespace vorn
