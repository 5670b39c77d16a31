/*
 * Builds game messages (type 2) on the shared routing header and reads their variant bodies. The
 * destination id chosen by the writer tells the variants apart: AUTO_TO_COMPONENT_ID means the
 * player's cell, and an empty id means every cell of a module.
 */
#include "server/inner/inner_game_message.h"

namespace vorn {
namespace inner_message {

void write_game_header(byte_buffer& out, uint8_t source_type, std::string_view source_id, uint8_t destination_type,
                       std::string_view destination_id) {
    write_routing_header(out, NETWORK_MESSAGE_TYPE_GAME, source_type, source_id, destination_type, destination_id);
}

void write_game_message(byte_buffer& out, uint8_t source_type, std::string_view source_id,
                        uint8_t destination_type, std::string_view destination_id, std::string_view content) {
    write_game_header(out, source_type, source_id, destination_type, destination_id);
    write_string(out, content);
}

void write_client_game_message(byte_buffer& out, std::string_view role_id, std::string_view cell_id,
                               std::string_view content, std::string_view ticket) {
    write_game_message(out, CLIENT_TYPE, role_id, CELLAPP_TYPE, cell_id, content);
    // An empty ticket writes nothing, so a reader cannot tell it from no ticket; peek_bind_ticket
    // relies on this by checking for remaining bytes.
    if (!ticket.empty()) write_string(out, ticket);
}

std::string peek_bind_ticket(byte_buffer& in) {
    // The guard puts the read position back in its destructor, so the position is restored on
    // return and also when read_string throws.
    struct restore {
        byte_buffer& in;
        std::size_t pos;
        ~restore() { in.rpos(pos); }
    } guard{in, in.rpos()};
    // The content is skipped first, because the ticket, if present, is the next string.
    read_string(in);
    return in.length() > 0 ? read_string(in) : std::string();
}

void write_game_to_player_cell(byte_buffer& out, uint8_t source_type, std::string_view source_id, uint8_t module,
                               std::string_view role_id, bool must_send, std::string_view content) {
    write_game_header(out, source_type, source_id, CELLAPP_TYPE, AUTO_TO_COMPONENT_ID);
    out.append<uint8_t>(module);
    write_string(out, role_id);
    out.append<uint8_t>(must_send ? 1 : 0);
    write_string(out, content);
}

player_cell_body read_game_to_player_cell(byte_buffer& in) {
    player_cell_body b;
    b.module = in.read<uint8_t>();
    b.role_id = read_string(in);
    // The flag is read signed, so a byte of 128 or more comes out negative and allows_fallback()
    // treats it like 0.
    b.must_send = in.read<int8_t>();
    b.content = read_string(in);
    return b;
}

void write_game_to_module_cells(byte_buffer& out, uint8_t source_type, std::string_view source_id, uint8_t module,
                                std::string_view content) {
    write_game_header(out, source_type, source_id, CELLAPP_TYPE, "");
    out.append<uint8_t>(module);
    write_string(out, content);
}

module_cells_body read_game_to_module_cells(byte_buffer& in) {
    module_cells_body b;
    b.module = in.read<uint8_t>();
    b.content = read_string(in);
    return b;
}

}  // namespace inner_message
}  // namespace vorn
