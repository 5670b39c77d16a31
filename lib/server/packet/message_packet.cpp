#include "server/packet/message_packet.h"

#include <cstring>

namespace vorn {

void message_packet::set_classify_key(const char* key, std::size_t n) {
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
