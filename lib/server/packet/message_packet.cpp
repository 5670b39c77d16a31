/*
 * Refills a packet's bytes and resets its routing header, and keeps an optional short
 * classification key in a fixed array next to its length.
 */
#include "server/packet/message_packet.h"

#include <cstring>

namespace vorn {

void message_packet::assign(const uint8_t* bytes, std::size_t n) {
    clear();
    append(bytes, n);
    type_ = 0;
    from_component_type_ = 0;
    from_component_id_.clear();
    to_component_type_ = 0;
    to_component_id_.clear();
    to_component_module_ = 0;
    begin_rpos_ = 0;
    key_len_ = 0;
}

void message_packet::set_classify_key(const char* key, std::size_t n) {
    // A length of 0 means no key, so a null or overlong key clears it instead of being cut short.
    if (n == 0 || n > VORN_CLASSIFY_KEY_MAX || key == nullptr) {
        key_len_ = 0;
        return;
    }
    std::memcpy(key_, key, n);
    key_len_ = static_cast<uint8_t>(n);
}

const char* message_packet::classify_key(std::size_t& n) const {
    n = key_len_;
    return key_len_ == 0 ? nullptr : key_;
}

}  // namespace vorn
