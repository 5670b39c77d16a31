// Console messages (type 5) between the master and its cells, the master's answer to an
// operator console, and the signed frame an operator console sends.
//
//   command, master to cell   5, 1, target server id (4), target module (1), CMD_CONSOLE_MSG
//                             200 (2), task id (8), command text (string)
//   success, cell to master   5, 6, CMD_CONSOLE_SUCCESS 201 (2), task id (8)
//   result, cell to master    5, 6, CMD_CONSOLE_RETURN 202 (2), task id (8), result (string)
//   failure, cell to master   5, 6, CMD_CONSOLE_FAILED 203 (2), task id (8)
//   answer, master to console 5, 1, master's component id (4), 4 (CONSOLE_TYPE), 0 (4),
//                             answer (string: "ok", "failed" or a relayed result)
//   console frame, console    5 (a command for the master) or 6 (a straight message for a cell),
//   to master or cell         4 (CONSOLE_TYPE), target server id (4), target module (1),
//                             signature (string: lowercase hex MD5 of the content followed by
//                             the console key), content (string)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/inner/inner_message.h"

namespace vorn {
namespace inner_message {

void write_console_command(byte_buffer& out, uint32_t target_server_id, uint8_t target_module, uint64_t task_id,
                           std::string_view text);
// Payload bytes of a command whose text, and of a result whose result text, has that many
// bytes (what the frame codec holds against the string hard limit).
std::size_t console_command_size(std::size_t text_bytes);
std::size_t console_result_size(std::size_t result_bytes);
void write_console_success(byte_buffer& out, uint64_t task_id);
void write_console_result(byte_buffer& out, uint64_t task_id, std::string_view result);
void write_console_failed(byte_buffer& out, uint64_t task_id);
void write_console_answer(byte_buffer& out, uint32_t master_id, std::string_view answer);

// The source type after the type byte, stored in the packet.
uint8_t read_console_source_type(message_packet& packet);

// ---- from the master (source type 1) ----
struct console_command_head {
    uint32_t target_server_id = 0;
    uint8_t target_module = 0;
    uint16_t command = 0;
};

// Target server, target module (also stored as the packet's destination module) and command.
console_command_head read_console_command_head(message_packet& packet);

struct console_command_body {
    uint64_t task_id = 0;
    std::string text;
};

// After a CMD_CONSOLE_MSG head: task id and command text.
console_command_body read_console_command_body(byte_buffer& in);

// ---- from a cell (source type 6) ----
struct console_reply_head {
    uint16_t command = 0;  // 201, 202 or 203
    uint64_t task_id = 0;
};

// Command and task id; a 202's result follows, read with read_string.
console_reply_head read_console_reply_head(byte_buffer& in);

// ---- the master's answer, as a console reads it after type and source type ----
struct console_answer {
    uint32_t master_id = 0;
    std::string answer;
};

console_answer read_console_answer(byte_buffer& in);

// ---- an operator console's frame (source type 4) ----
// type is NETWORK_MESSAGE_TYPE_CONSOLE or NETWORK_MESSAGE_TYPE_CONSOLE_STRAIGHT.
void write_console_frame(byte_buffer& out, uint8_t type, uint32_t target_server_id, uint8_t target_module,
                         std::string_view signature, std::string_view content);

struct console_target {
    uint32_t target_server_id = 0;
    uint8_t target_module = 0;
};

struct console_frame {
    uint32_t target_server_id = 0;
    uint8_t target_module = 0;
    std::string signature;
    std::string content;
};

// After type and source type: the targets alone (the module also stored as the packet's
// destination module); signature and content follow.
console_target read_console_target(message_packet& packet);
// After type and source type: the targets (as read_console_target), the signature and the
// content.
console_frame read_console_frame(message_packet& packet);

}  // namespace inner_message
}  // namespace vorn
