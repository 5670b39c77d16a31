/*
 * Implements the helpers shared by every inner message: component ids converted between uint32 and
 * decimal text, string fields in the byte_buffer string form, the leading type byte, the routing
 * header and the keep-alive byte. Writers append fields in the same order that the matching
 * readers consume them, so a change to write_routing_header needs the same change in
 * read_routing_header. read_message_type takes the first byte and must run first, since
 * read_routing_header starts right after it.
 */
#include "server/inner/inner_message.h"

#include <stdexcept>

namespace vorn {
namespace inner_message {

std::string component_id_text(uint32_t id) { return std::to_string(id); }

std::optional<uint32_t> parse_component_id(std::string_view text) {
    // Ten digits is the most an id can need (4294967295), so longer text is refused here and the
    // 64-bit sum cannot overflow: 9999999999 fits. Empty text is refused too.
    if (text.empty() || text.size() > 10) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        // A sign, a space or any other character fails; leading zeros pass, so "007" gives 7.
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    // A ten-digit text can still be too large: "4294967296" ends here as nullopt.
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(value);
}

uint32_t component_id_value(std::string_view text) {
    if (const std::optional<uint32_t> id = parse_component_id(text)) return *id;
    // At most the first 64 bytes of what the peer sent go into the line.
    throw std::invalid_argument("component id is not an unsigned 32-bit decimal: " + std::string(text.substr(0, 64)));
}

void write_string(byte_buffer& out, std::string_view text) { out.write(text.data(), text.size()); }

std::string read_string(byte_buffer& in) {
    std::string text;
    in >> text;
    return text;
}

uint8_t read_message_type(message_packet& packet) {
    // Taken before the read, so begin_rpos_ points at the type byte itself, not past it.
    const std::size_t begin = packet.rpos();
    packet.type_ = packet.read<uint8_t>();
    packet.begin_rpos_ = begin;
    return packet.type_;
}

void write_routing_header(byte_buffer& out, uint8_t type, uint8_t source_type, std::string_view source_id,
                          uint8_t destination_type, std::string_view destination_id) {
    out.append<uint8_t>(type);
    out.append<uint8_t>(source_type);
    write_string(out, source_id);
    out.append<uint8_t>(destination_type);
    write_string(out, destination_id);
}

void read_routing_header(message_packet& packet) {
    packet.from_component_type_ = packet.read<uint8_t>();
    packet.from_component_id_ = read_string(packet);
    packet.to_component_type_ = packet.read<uint8_t>();
    packet.to_component_id_ = read_string(packet);
}

void write_keep_alive(byte_buffer& out) { out.append<uint8_t>(NETWORK_MESSAGE_NULL); }

}  // namespace inner_message
}  // namespace vorn
