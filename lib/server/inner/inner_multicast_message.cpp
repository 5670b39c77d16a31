/*
 * Builds and parses the two multicast payloads a cell sends for the router to relay. Both start
 * with a head of type, sender type, sender id and the fixed destination type, with no destination
 * id after it. The plain kind then holds content and targets, while the protobuf kind holds type
 * name, targets and content, so each reader must follow its own writer's order.
 * split_multicast_targets then turns a read targets text into role-id views.
 */
#include "server/inner/inner_multicast_message.h"

#include <cstring>

namespace vorn {
namespace inner_message {

namespace {

void write_multicast_head(byte_buffer& out, uint8_t type, uint8_t sender_type, std::string_view sender_id) {
    out.append<uint8_t>(type);
    out.append<uint8_t>(sender_type);
    write_string(out, sender_id);
    // The destination type is always ROUTERAPP_TYPE (5), with no destination id after it, unlike
    // the routing header.
    out.append<uint8_t>(ROUTERAPP_TYPE);
}

void read_multicast_head(message_packet& packet) {
    packet.from_component_type_ = packet.read<uint8_t>();
    packet.from_component_id_ = read_string(packet);
    // No destination id is read, matching the head written above.
    packet.to_component_type_ = packet.read<uint8_t>();
}

}  // namespace

void write_multicast(byte_buffer& out, uint8_t sender_type, std::string_view sender_id, std::string_view content,
                     std::string_view targets) {
    write_multicast_head(out, NETWORK_MESSAGE_TYPE_GAME_ROUTER, sender_type, sender_id);
    write_string(out, content);
    write_string(out, targets);
}

void write_protobuf_multicast(out_packet& out, uint8_t sender_type, std::string_view sender_id,
                              std::string_view type_name, std::string_view targets, std::string_view content) {
    out.set_content_type(out_packet::Protobuf);
    write_multicast_head(out, NETWORK_MESSAGE_TYPE_GAME_ROUTER_PROTOBUF, sender_type, sender_id);
    write_string(out, type_name);
    write_string(out, targets);
    write_string(out, content);
}

multicast read_multicast(message_packet& packet) {
    multicast m;
    read_multicast_head(packet);
    m.content = read_string(packet);
    // strlen stops at the first zero byte, so content "ab\0cd" becomes "ab"; content with no zero
    // byte keeps its length.
    m.content.resize(std::strlen(m.content.c_str()));
    m.targets = read_string(packet);
    return m;
}

multicast read_protobuf_multicast(message_packet& packet) {
    multicast m;
    read_multicast_head(packet);
    m.type_name = read_string(packet);
    m.targets = read_string(packet);
    m.content = read_string(packet);
    return m;
}

std::vector<std::string_view> split_multicast_targets(std::string_view targets) {
    std::vector<std::string_view> ids;
    std::size_t start = 0;
    // The loop uses <= so that the piece after the last comma is visited. For "1,,2," the pieces
    // are "1", "", "2" and "", giving {"1","2"}. An empty text gives an empty list.
    while (start <= targets.size()) {
        std::size_t comma = targets.find(',', start);
        // With no comma left, the last piece runs to the end of the text.
        if (comma == std::string_view::npos) comma = targets.size();
        if (comma > start) ids.push_back(targets.substr(start, comma - start));
        start = comma + 1;
    }
    return ids;
}

}  // namespace inner_message
}  // namespace vorn
