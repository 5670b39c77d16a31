/*
 * Reads and writes the byte layouts exchanged between a client and the router, building every
 * header through inner_message's routing header writer. read_client_frame is the parser of client
 * input. The writers produce the router's answers, the multicasts and the logout game message a
 * player cell receives on the player's behalf. make_relay_to_client instead rewrites a cell's
 * message where it already lies in the packet. No state is kept between calls.
 */
#include "server/router/client_message.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "server/handlers/game_relay.h"
#include "server/inner/inner_game_message.h"
#include "server/inner/inner_message.h"
#include "shared/redis_keys.h"

namespace vorn {
namespace client_message {

namespace {

bool control_byte(char c) {
    const auto b = static_cast<unsigned char>(c);
    // 0x7F (DEL) counts along with the C0 range, so for example a tab or newline anywhere in a
    // role id refuses it.
    return b < 0x20 || b == 0x7F;
}

void write_own_header(byte_buffer& out, uint8_t type, uint8_t own_type, uint32_t own_id, uint8_t client_type,
                      std::string_view destination_id) {
    inner_message::write_routing_header(out, type, own_type, inner_message::component_id_text(own_id), client_type,
                                        destination_id);
}

}  // namespace

bool valid_role_id(std::string_view role_id) {
    // addresses_every and AUTO_TO_COMPONENT_ID stand for the ids cells use for broadcast and for
    // the player's cell. A role id equal to one of them is refused, so no player is ever named by
    // them.
    if (role_id.size() > kRoleIdMax || addresses_every(role_id) || role_id == AUTO_TO_COMPONENT_ID) return false;
    for (const char c : role_id) {
        if (control_byte(c)) return false;
    }
    for (const std::string_view reserved : redis_key::RESERVED) {
        // substr clips to the role id's length, so an id shorter than a reserved name just
        // compares unequal. Any id that starts with a reserved name is refused.
        if (role_id.substr(0, reserved.size()) == reserved) return false;
    }
    return true;
}

network_message_status read_client_frame(message_packet& packet, client_frame& out) {
    // Checked before reading the type, so read_message_type is never asked for a byte that is not
    // there.
    if (packet.length() == 0) return MSG_ERR_SIZE;
    out.type = inner_message::read_message_type(packet);
    // Heartbeat: nothing more is read, whatever bytes follow.
    if (out.type == NETWORK_MESSAGE_NULL) return MSG_NONE;
    if (out.type != NETWORK_MESSAGE_TYPE_LOGIN && out.type != NETWORK_MESSAGE_TYPE_GAME) {
        return MSG_CLIENT_MSG_TYPE_ERROR;
    }
    out.source_type = packet.read<uint8_t>();
    out.role_id = inner_message::read_string(packet);
    out.destination_type = packet.read<uint8_t>();
    out.destination_id = inner_message::read_string(packet);
    if (out.type == NETWORK_MESSAGE_TYPE_LOGIN) {
        // A login's source and destination fields are read but not judged; only its command
        // decides the status.
        out.command = packet.read<uint16_t>();
        return out.command == CMD_CLIENT_REGISTER ? MSG_NONE : MSG_TYPE_LOGIN_CMD_ERROR;
    }
    // Checked before the content is read, so a game frame failing here leaves its content unread.
    if (out.source_type != CLIENT_TYPE || out.destination_type != ROUTERAPP_TYPE) return MSG_CLIENT_MSG_FORMAT_ERROR;
    out.content = inner_message::read_string(packet);
    return MSG_NONE;
}

void write_client_frame(byte_buffer& out, const client_frame& frame) {
    // Mirrors read_client_frame field for field, so a frame it reads can be written back in the
    // same layout, minus the trailing bytes the reader ignores.
    if (frame.type == NETWORK_MESSAGE_NULL) {
        out.append<uint8_t>(NETWORK_MESSAGE_NULL);
        return;
    }
    inner_message::write_routing_header(out, frame.type, frame.source_type, frame.role_id, frame.destination_type,
                                        frame.destination_id);
    if (frame.type == NETWORK_MESSAGE_TYPE_LOGIN) {
        out.append<uint16_t>(frame.command);
    } else {
        inner_message::write_string(out, frame.content);
    }
}

std::string error_reply_text(uint16_t code) { return "{\"Code\":" + std::to_string(code) + "}"; }

void write_register_ok(byte_buffer& out, uint8_t own_type, uint32_t own_id, std::string_view role_id) {
    write_own_header(out, NETWORK_MESSAGE_TYPE_LOGIN, own_type, own_id, CLIENT_TYPE, role_id);
    out.append<uint16_t>(CMD_CLIENT_REGISTER);
    inner_message::write_string(out, "ok");
}

void write_error_reply(byte_buffer& out, uint8_t own_type, uint32_t own_id, uint8_t client_type,
                       std::string_view role_id, uint16_t code) {
    write_own_header(out, NETWORK_MESSAGE_TYPE_GAME, own_type, own_id, client_type, role_id);
    inner_message::write_string(out, error_reply_text(code));
}

void make_relay_to_client(message_packet& packet) {
    // begin_rpos_ is the type byte. The source type byte follows it, and the source id string
    // starts two bytes in.
    const std::size_t begin = packet.begin_rpos_;
    const uint8_t router = ROUTERAPP_TYPE;
    packet.put(begin + 1, &router, 1);
    // Zeroing the id's bytes in place hides the cell's id from the player. Because the length is
    // kept, the packet's size and every later offset stay as they were.
    packet.clear_str(begin + 2);
    // Rewinding to the type byte makes the whole rewritten message, header included, the part that
    // is sent.
    packet.rpos(begin);
}

void write_client_multicast(out_packet& out, uint8_t own_type, uint32_t own_id, std::string_view content) {
    write_own_header(out, NETWORK_MESSAGE_TYPE_GAME, own_type, own_id, CLIENT_TYPE, AUTO_TO_COMPONENT_ID);
    inner_message::write_string(out, content);
}

void write_client_protobuf_multicast(out_packet& out, uint8_t own_type, uint32_t own_id, std::string_view type_name,
                                     std::string_view payload) {
    out.set_content_type(out_packet::Protobuf);
    write_own_header(out, NETWORK_MESSAGE_TYPE_GAME, own_type, own_id, CLIENT_TYPE, AUTO_TO_COMPONENT_ID);
    // The type name and the payload are written as two separate strings, the name first.
    inner_message::write_string(out, type_name);
    inner_message::write_string(out, payload);
}

std::string logout_command_text(std::string_view role_id) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartObject();
    writer.Key("Cmd");
    writer.String("Role.logout");
    writer.Key("Content");
    writer.StartObject();
    writer.Key("RoleID");
    // The length is passed explicitly because a string_view need not end in a null. The Writer
    // escapes quotes, backslashes and control characters, so the role id cannot break the JSON.
    writer.String(role_id.data(), static_cast<rapidjson::SizeType>(role_id.size()));
    writer.EndObject();
    writer.EndObject();
    return std::string(text.GetString(), text.GetSize());
}

void write_logout_to_cell(byte_buffer& out, std::string_view role_id, std::string_view cell_id) {
    inner_message::write_game_message(out, CLIENT_TYPE, role_id, CELLAPP_TYPE, cell_id, logout_command_text(role_id));
}

}  // namespace client_message
}  // namespace vorn
