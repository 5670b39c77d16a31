// The messages a game client and the router exchange, and the only code that reads or writes
// them. Each is the payload of one frame (inside one WebSocket binary frame for a WebSocket
// client); the header layout is that of the inner game and login messages (inner_message.h):
// type (1), source COMPONENT_TYPE (1), source id (string), destination COMPONENT_TYPE (1),
// destination id (string).
//
// From the client:
//   heartbeat   0; any further bytes are ignored
//   login       3, source type, role id, destination type, destination id (all read, not
//               examined), command (2) = CMD_CLIENT_REGISTER; further bytes ignored
//   game frame  2, CLIENT_TYPE, role id, ROUTERAPP_TYPE, destination id (not examined),
//               content (string: the JSON command); further bytes ignored
// From the router:
//   login answer  3, own type, own id, CLIENT_TYPE, role id, CMD_CLIENT_REGISTER, "ok"
//   error reply   2, own type, own id, the client's type, role id, {"Code":<n>}
//   relayed       a cell's game message to a player with its source type made ROUTERAPP_TYPE
//                 and every byte of its source id made zero (length kept); the rest unchanged
//   multicast     2, own type, own id, CLIENT_TYPE, "-1", then the content (from a type-7
//                 message) or the message type name and the payload (from a type-8 message,
//                 in an out_packet of content type Protobuf)
// "Own" is this router: its component type and its component id in decimal.
//
// Role ids: a login's role id must pass valid_role_id; it becomes the client channel's id, the
// key of the player's login address record in Redis and part of JSON texts the router writes,
// where it is always escaped (logout_command_text).
//
// Readers throw the byte_buffer's std::runtime_error when the payload ends inside a field.
// Free of shared state; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/packet/message_packet.h"
#include "server/packet/out_packet.h"
#include "shared/byte_buffer.h"
#include "shared/define.h"

namespace vorn {
namespace client_message {

// ---- role ids ----
constexpr std::size_t kRoleIdMax = 64;
// 1 to kRoleIdMax bytes, none below 0x20 nor 0x7F, not starting with a reserved key name, and
// neither "0" (a cell's message to it goes to every player) nor "-1" (the player's cell). A
// login with any other role id is answered {"Code":106} (user_authenticate_failed) and its
// connection closed.
bool valid_role_id(std::string_view role_id);

// ---- from the client ----
struct client_frame {
    uint8_t type = NETWORK_MESSAGE_NULL;
    uint8_t source_type = 0;
    std::string role_id;  // the source id
    uint8_t destination_type = 0;
    std::string destination_id;
    uint16_t command = 0;  // login only
    std::string content;   // game frame only
};

// Reads one client message from its first byte (the packet's type_ and begin_rpos_ are set as
// by inner_message::read_message_type):
//   MSG_ERR_SIZE                 no byte at all
//   MSG_CLIENT_MSG_TYPE_ERROR    a first byte other than 0, 2 or 3
//   MSG_TYPE_LOGIN_CMD_ERROR     a login whose command is not CMD_CLIENT_REGISTER (read whole)
//   MSG_CLIENT_MSG_FORMAT_ERROR  a game frame whose source type is not CLIENT_TYPE or whose
//                                destination type is not ROUTERAPP_TYPE (its content unread)
//   MSG_NONE                     a heartbeat, a login or a game frame, read whole
// Throws when the payload ends inside a field (the caller answers MSG_ERROR_UNKNOW). The role
// id is not judged here: see valid_role_id.
network_message_status read_client_frame(message_packet& packet, client_frame& out);
// The message `frame` describes, as a client writes it: the type byte alone for a heartbeat,
// the login or the game layout otherwise.
void write_client_frame(byte_buffer& out, const client_frame& frame);

// ---- from the router ----
// {"Code":<n>}, n in decimal.
std::string error_reply_text(uint16_t code);
void write_register_ok(byte_buffer& out, uint8_t own_type, uint32_t own_id, std::string_view role_id);
void write_error_reply(byte_buffer& out, uint8_t own_type, uint32_t own_id, uint8_t client_type,
                       std::string_view role_id, uint16_t code);
// Turns a cell's game message to a player, whose header has been read (from its type byte,
// with inner_message::read_message_type), into the relayed form in place, and puts the read
// position back on its type byte so that the whole message is what is sent.
void make_relay_to_client(message_packet& packet);
// The multicast forms, built once for every receiver.
void write_client_multicast(out_packet& out, uint8_t own_type, uint32_t own_id, std::string_view content);
void write_client_protobuf_multicast(out_packet& out, uint8_t own_type, uint32_t own_id, std::string_view type_name,
                                     std::string_view payload);

// ---- on a player's behalf ----
// {"Cmd":"Role.logout","Content":{"RoleID":"<role id>"}} with the role id escaped as a JSON
// string, no blanks.
std::string logout_command_text(std::string_view role_id);
// The game message that tells a player's player cell of the logout, as if the client had sent
// it: CLIENT_TYPE, role id, CELLAPP_TYPE, the cell's id, logout_command_text; no ticket.
void write_logout_to_cell(byte_buffer& out, std::string_view role_id, std::string_view cell_id);

}  // namespace client_message
}  // namespace vorn
