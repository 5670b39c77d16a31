/*
 * Writes the login reports a router sends the master and reads the login header. Both reports
 * share one routing header, whose destination id is the numeric id written as text, followed by a
 * two-byte command.
 */
#include "server/inner/inner_login_message.h"

namespace vorn {
namespace inner_message {

namespace {

void write_login_report(byte_buffer& out, std::string_view role_id, uint8_t destination_type,
                        uint32_t destination_id, uint16_t command) {
    write_routing_header(out, NETWORK_MESSAGE_TYPE_LOGIN, CLIENT_TYPE, role_id, destination_type,
                         component_id_text(destination_id));
    out.append<uint16_t>(command);
}

}  // namespace

void write_login_register_report(byte_buffer& out, std::string_view role_id, uint32_t player_cell_id) {
    write_login_report(out, role_id, CELLAPP_TYPE, player_cell_id, CMD_BROADCAST_CLIENT_REGISTER);
}

void write_login_logout_report(byte_buffer& out, std::string_view role_id, uint32_t router_id) {
    write_login_report(out, role_id, ROUTERAPP_TYPE, router_id, CMD_BROADCAST_CLIENT_LOGOUT);
}

uint16_t read_login_header(message_packet& packet) {
    // The routing header's fields go into the packet, so only the command is returned here.
    read_routing_header(packet);
    return packet.read<uint16_t>();
}

}  // namespace inner_message
}  // namespace vorn
