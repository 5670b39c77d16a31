// Payload layouts of the messages exchanged between router, cell and master, and the writers
// and readers that are the only code to build or parse them. This header holds what every
// kind shares; one header per kind holds its layouts:
//   inner_component_message.h  type 1: hello, welcome, add-component, login statistics,
//                              player load view, bind result
//   inner_game_message.h       type 2: game messages and their destination variants
//   inner_login_message.h      type 3: login reports from a router to the master
//   inner_task_message.h       type 4: application task requests and responses
//   inner_console_message.h    type 5: console commands between master and cells, answers
//   inner_multicast_message.h  types 7 and 8: multicasts from a cell to a list of players
//
// Wire rules: integers of 16, 32 and 64 bits big-endian, one-byte fields raw, strings in the
// byte_buffer string form (a string over the process-wide hard limit is not written and marks
// the buffer refused, so the frame codec will not send it). Component ids travel as the
// decimal text of an unsigned 32-bit value.
//
// Writers append at the buffer's write position. Readers start at the read position, advance
// it past what they read and throw the byte_buffer's std::runtime_error when the payload ends
// inside a field; what was read before the failure stays consumed. Readers that take a
// message_packet also store the header fields in it (type, source type and id, destination
// type and id, and the destination module where a layout says so).
//
// All functions are free of shared state and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/packet/message_packet.h"
#include "shared/byte_buffer.h"
#include "shared/define.h"

namespace vorn {
namespace inner_message {

// Decimal text of a component id, as it travels ("%u").
std::string component_id_text(uint32_t id);
// The id a decimal text names: 1 to 10 digits, nothing else, at most 4294967295.
std::optional<uint32_t> parse_component_id(std::string_view text);
// The same, for a reader: any other text throws std::invalid_argument (its text quotes at
// most the first 64 bytes).
uint32_t component_id_value(std::string_view text);

// One string field.
void write_string(byte_buffer& out, std::string_view text);
std::string read_string(byte_buffer& in);

// The first byte of a received payload: remembers its position in begin_rpos_ and stores it in
// type_. Returns the type.
uint8_t read_message_type(message_packet& packet);

// The routing header of game and login messages: type, source COMPONENT_TYPE (1), source id
// (string), destination COMPONENT_TYPE (1), destination id (string).
void write_routing_header(byte_buffer& out, uint8_t type, uint8_t source_type, std::string_view source_id,
                          uint8_t destination_type, std::string_view destination_id);
// Reads the header after the type byte into the packet's source and destination fields.
void read_routing_header(message_packet& packet);

// Keep-alive: the single byte 0 (NETWORK_MESSAGE_NULL).
void write_keep_alive(byte_buffer& out);

}  // namespace inner_message
}  // namespace vorn
