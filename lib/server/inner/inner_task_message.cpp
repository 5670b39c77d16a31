/*
 * Writes and reads the task message variants. Every writer puts type byte 4 and then the task
 * subtype. Each reader starts after the subtype, which read_task_type consumes. The
 * forward-request reader stops before the content and leaves it for the caller, while the response
 * reader takes all three fields. Both readers copy the module and cell id into the packet's header
 * fields.
 */
#include "server/inner/inner_task_message.h"

namespace vorn {
namespace inner_message {

// It consumes one byte, so the type byte must already have been read.
uint8_t read_task_type(byte_buffer& in) { return in.read<uint8_t>(); }

void write_task_app_request(byte_buffer& out, std::string_view content) {
    out.append<uint8_t>(NETWORK_MESSAGE_TYPE_TASK);
    out.append<uint8_t>(TASK_TYPE_REQUEST_APP);
    write_string(out, content);
}

void write_task_forward_request(byte_buffer& out, uint8_t source_module, std::string_view source_cell_id,
                                std::string_view content) {
    out.append<uint8_t>(NETWORK_MESSAGE_TYPE_TASK);
    out.append<uint8_t>(TASK_TYPE_REQUEST);
    out.append<uint8_t>(source_module);
    write_string(out, source_cell_id);
    write_string(out, content);
}

task_request_head read_task_forward_request_head(message_packet& packet) {
    task_request_head h;
    h.source_module = packet.read<uint8_t>();
    // The source module goes into the destination-module field and the cell id into the source-id
    // field, the packet fields named in the header.
    packet.to_component_module_ = h.source_module;
    h.source_cell_id = read_string(packet);
    packet.from_component_id_ = h.source_cell_id;
    return h;
}

void write_task_response(byte_buffer& out, uint8_t target_module, std::string_view target_cell_id,
                         std::string_view content) {
    out.append<uint8_t>(NETWORK_MESSAGE_TYPE_TASK);
    out.append<uint8_t>(TASK_TYPE_RESPONSE);
    out.append<uint8_t>(target_module);
    write_string(out, target_cell_id);
    write_string(out, content);
}

task_response read_task_response(message_packet& packet) {
    task_response r;
    r.target_module = packet.read<uint8_t>();
    // The same mapping as for a forwarded request: the target module and cell id fill the
    // destination-module and source-id fields.
    packet.to_component_module_ = r.target_module;
    r.target_cell_id = read_string(packet);
    packet.from_component_id_ = r.target_cell_id;
    r.content = read_string(packet);
    return r;
}

}  // namespace inner_message
}  // namespace vorn
