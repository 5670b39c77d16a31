// Task messages (type 4): the second byte is an ASYNC_TASK_TYPE, not a component type.
//
//   cell to router, application request   4, TASK_TYPE_REQUEST_APP (4), content (string: JSON
//                                          whose "Cmd" names the addressed module's command)
//   router to cell, forwarded request     4, TASK_TYPE_REQUEST (1), source module (1), source
//                                          cell id (string), content (string)
//   cell to router, response              4, TASK_TYPE_RESPONSE (2), target module (1), target
//                                          cell id (string), content (string)
//   router to cell, forwarded response    a game message (inner_game_message.h): source 6 /
//                                          the source cell's id, destination 6 / the target
//                                          cell's id, content
//
// Contents are read with read_string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/inner/inner_message.h"

namespace vorn {
namespace inner_message {

// The task type after the type byte.
uint8_t read_task_type(byte_buffer& in);

void write_task_app_request(byte_buffer& out, std::string_view content);

// ---- forwarded request ----
struct task_request_head {
    uint8_t source_module = 0;
    std::string source_cell_id;
};

void write_task_forward_request(byte_buffer& out, uint8_t source_module, std::string_view source_cell_id,
                                std::string_view content);
// Reads source module and source cell id, stored as the packet's destination module and source
// id (where scripts look for them); the read position is left at the content.
task_request_head read_task_forward_request_head(message_packet& packet);

// ---- response ----
struct task_response {
    uint8_t target_module = 0;
    std::string target_cell_id;
    std::string content;
};

void write_task_response(byte_buffer& out, uint8_t target_module, std::string_view target_cell_id,
                         std::string_view content);
// Reads target module, target cell id and content; module and id are also stored as the
// packet's destination module and source id.
task_response read_task_response(message_packet& packet);

}  // namespace inner_message
}  // namespace vorn
