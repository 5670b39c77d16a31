#include "server/channel/dual_fifo_arrival.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "server/classify/channel_classify.h"
#include "server/inner/inner_message.h"

namespace vorn {

namespace {

// Reads a component type and steps over the id string after it (the handler decodes both later).
std::uint8_t skim_peer(message_packet& packet) {
    const std::uint8_t type = packet.read<std::uint8_t>();
    packet.consume(packet.read_str_len());
    return type;
}

// Classifies the readable bytes after the header; the read position is the caller's to restore.
bool classify_after_header(message_packet& packet) {
    if (packet.length() < 2) return false;
    if (packet.read<std::uint8_t>() != NETWORK_MESSAGE_TYPE_GAME) return false;
    const std::uint8_t source = skim_peer(packet);
    const std::uint8_t destination = skim_peer(packet);
    if (source != CLIENT_TYPE || destination != CELLAPP_TYPE) return false;

    const std::size_t window = std::min(packet.length(), DUAL_FIFO_SCAN_WINDOW);
    if (window == 0) return false;
    const char* text = reinterpret_cast<const char*>(packet.data());
    const void* brace = std::memchr(text, '{', window);
    if (brace == nullptr) return false;
    const std::size_t offset = static_cast<std::size_t>(static_cast<const char*>(brace) - text);

    channel_classify_status status = channel_classify_status::layout_miss;
    channel_classify_detail::cmd_span span;
    const bool heavy = classify(text + offset, window - offset, &status, &span);
    packet.set_classify_key(span.key_, span.len_);
    return !heavy;
}

}  // namespace

bool dual_fifo_arrival_is_light(message_packet& packet) {
    const std::size_t rpos = packet.rpos();
    packet.set_classify_key(nullptr, 0);
    bool light = false;
    try {
        light = classify_after_header(packet);
    } catch (const std::exception&) {
        light = false;  // a header cut short: heavy, no key
    }
    packet.rpos(rpos);
    return light;
}

}  // namespace vorn
