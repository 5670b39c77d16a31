/*
 * Encodes and decodes console messages (type 5, and the straight type 6 frame): the master's
 * command to a cell, the cell's success, result or failure reply carrying the same task id, the
 * master's answer to an operator console, and the console's signed frame. Reading is split so that
 * a dispatcher first calls read_console_source_type and then picks the head reader for that
 * source. The command-head and target readers also store the target module on the packet.
 */
#include "server/inner/inner_console_message.h"

namespace vorn {
namespace inner_message {

namespace {

// This is shared by the three cell replies: type, source CELLAPP_TYPE, command and task id, 12
// bytes in all.
void write_cell_reply(byte_buffer& out, uint16_t command, uint64_t task_id) {
    out.append<uint8_t>(NETWORK_MESSAGE_TYPE_CONSOLE);
    out.append<uint8_t>(CELLAPP_TYPE);
    out.append<uint16_t>(command);
    out.append<uint64_t>(task_id);
}

// Bytes of a string field holding n bytes.
std::size_t string_field_size(std::size_t n) { return n + (n < byte_buffer::WIDE_ESCAPE ? 2 : 6); }

}  // namespace

void write_console_command(byte_buffer& out, uint32_t target_server_id, uint8_t target_module, uint64_t task_id,
                           std::string_view text) {
    out.append<uint8_t>(NETWORK_MESSAGE_TYPE_CONSOLE);
    out.append<uint8_t>(MASTERAPP_TYPE);
    out.append<uint32_t>(target_server_id);
    out.append<uint8_t>(target_module);
    out.append<uint16_t>(CMD_CONSOLE_MSG);
    out.append<uint64_t>(task_id);
    write_string(out, text);
}

std::size_t console_command_size(std::size_t text_bytes) {
    // The size is 17 fixed bytes (type, source, server id, module, command, task id) plus the
    // text's string field. For example, a 10-byte text gives 17 + 12 = 29 when 10 is below
    // WIDE_ESCAPE, otherwise 17 + 16 = 33.
    return 1 + 1 + 4 + 1 + 2 + 8 + string_field_size(text_bytes);
}

// The size is the 12 fixed bytes of the reply head plus the result's string field; for example, a
// 10-byte result under the short form gives 12 + 12 = 24.
std::size_t console_result_size(std::size_t result_bytes) { return 1 + 1 + 2 + 8 + string_field_size(result_bytes); }

void write_console_success(byte_buffer& out, uint64_t task_id) { write_cell_reply(out, CMD_CONSOLE_SUCCESS, task_id); }

void write_console_result(byte_buffer& out, uint64_t task_id, std::string_view result) {
    write_cell_reply(out, CMD_CONSOLE_RETURN, task_id);
    write_string(out, result);
}

void write_console_failed(byte_buffer& out, uint64_t task_id) { write_cell_reply(out, CMD_CONSOLE_FAILED, task_id); }

void write_console_answer(byte_buffer& out, uint32_t master_id, std::string_view answer) {
    out.append<uint8_t>(NETWORK_MESSAGE_TYPE_CONSOLE);
    out.append<uint8_t>(MASTERAPP_TYPE);
    out.append<uint32_t>(master_id);
    out.append<uint8_t>(CONSOLE_TYPE);  // addressee: the console, id 0
    out.append<uint32_t>(0);
    write_string(out, answer);
}

uint8_t read_console_source_type(message_packet& packet) {
    // The first byte after the type is the source; it is kept on the packet so later dispatch can
    // branch on it.
    packet.from_component_type_ = packet.read<uint8_t>();
    return packet.from_component_type_;
}

console_command_head read_console_command_head(message_packet& packet) {
    console_command_head h;
    h.target_server_id = packet.read<uint32_t>();
    h.target_module = packet.read<uint8_t>();
    packet.to_component_module_ = h.target_module;
    h.command = packet.read<uint16_t>();
    return h;
}

console_command_body read_console_command_body(byte_buffer& in) {
    console_command_body b;
    b.task_id = in.read<uint64_t>();
    b.text = read_string(in);
    return b;
}

console_reply_head read_console_reply_head(byte_buffer& in) {
    console_reply_head h;
    h.command = in.read<uint16_t>();
    h.task_id = in.read<uint64_t>();
    return h;
}

console_answer read_console_answer(byte_buffer& in) {
    console_answer a;
    a.master_id = in.read<uint32_t>();
    // The addressee fields are skipped without being checked against CONSOLE_TYPE and 0.
    in.read<uint8_t>();   // CONSOLE_TYPE
    in.read<uint32_t>();  // 0
    a.answer = read_string(in);
    return a;
}

void write_console_frame(byte_buffer& out, uint8_t type, uint32_t target_server_id, uint8_t target_module,
                         std::string_view signature, std::string_view content) {
    out.append<uint8_t>(type);
    out.append<uint8_t>(CONSOLE_TYPE);
    out.append<uint32_t>(target_server_id);
    out.append<uint8_t>(target_module);
    write_string(out, signature);
    write_string(out, content);
}

console_target read_console_target(message_packet& packet) {
    console_target t;
    t.target_server_id = packet.read<uint32_t>();
    t.target_module = packet.read<uint8_t>();
    packet.to_component_module_ = t.target_module;
    return t;
}

console_frame read_console_frame(message_packet& packet) {
    console_frame f;
    // Going through read_console_target sets the packet's destination module the same way in both
    // readers.
    const console_target t = read_console_target(packet);
    f.target_server_id = t.target_server_id;
    f.target_module = t.target_module;
    f.signature = read_string(packet);
    f.content = read_string(packet);
    return f;
}

}  // namespace inner_message
}  // namespace vorn
