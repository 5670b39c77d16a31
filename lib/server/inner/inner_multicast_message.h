// Multicast messages from a cell to a list of players, relayed by the router.
//
//   NETWORK_MESSAGE_TYPE_GAME_ROUTER (7)           7, sender's type (1), sender's id (string),
//                                                  5, content (string), targets (string)
//   NETWORK_MESSAGE_TYPE_GAME_ROUTER_PROTOBUF (8)  8, sender's type (1), sender's id (string),
//                                                  5, message type name (string), targets
//                                                  (string), content (string, any bytes)
//
// Targets is a comma-separated list of role ids. The content of type 7 is taken up to its
// first zero byte, that of type 8 whole. A type 8 payload is built in an out_packet of content
// type Protobuf.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/inner/inner_message.h"
#include "server/packet/out_packet.h"

namespace vorn {
namespace inner_message {

struct multicast {
    std::string content;    // type 7: up to the first zero byte; type 8: every byte
    std::string type_name;  // type 8 only
    std::string targets;
};

void write_multicast(byte_buffer& out, uint8_t sender_type, std::string_view sender_id, std::string_view content,
                     std::string_view targets);
void write_protobuf_multicast(out_packet& out, uint8_t sender_type, std::string_view sender_id,
                              std::string_view type_name, std::string_view targets, std::string_view content);

// Read after the type byte of a type 7 or a type 8 message: sender type, sender id and
// destination type go to the packet's header fields.
multicast read_multicast(message_packet& packet);
multicast read_protobuf_multicast(message_packet& packet);

// The role ids of a targets text, in order; empty pieces are skipped. The views point into
// `targets`.
std::vector<std::string_view> split_multicast_targets(std::string_view targets);

}  // namespace inner_message
}  // namespace vorn
