// One received inner message, or one built by a script, with the routing header that the
// readers decode from its first bytes and the classification key of the light/heavy queues.
// One user at a time: the work thread that decoded it, then the channel's tick thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "network/io_buffer.h"
#include "shared/define.h"

namespace vorn {

class message_packet : public network::io_buffer {
public:
    // DEFAULT_SIZE zero bytes, positions 0, empty header.
    message_packet() = default;
    // A copy of n bytes, read from the first; no storage for 0.
    message_packet(std::size_t n, const uint8_t* bytes) : network::io_buffer(n, bytes) {}
    ~message_packet() override = default;

    // Becomes a copy of n bytes, read from the first, with an empty header and no key, as if
    // newly built from them; the storage is kept when it is large enough.
    void assign(const uint8_t* bytes, std::size_t n);

    // Stores the key when 1..VORN_CLASSIFY_KEY_MAX bytes long; any other length clears it.
    void set_classify_key(const char* key, std::size_t n);
    // The key's address and length, or nullptr and 0 when there is none.
    const char* classify_key(std::size_t& n) const;

private:
    // First, beside the buffer's positions: the drain reads the key's length for every packet.
    uint8_t key_len_ = 0;
    char key_[VORN_CLASSIFY_KEY_MAX] = {};

public:
    // Routing header, filled by the reader that parses the message's first fields.
    uint8_t type_ = 0;                 // network_message_type
    uint8_t from_component_type_ = 0;  // COMPONENT_TYPE
    std::string from_component_id_;    // for a client: its role id
    uint8_t to_component_type_ = 0;
    std::string to_component_id_;      // "" or "0": every client; AUTO_TO_COMPONENT_ID: the player cell
    uint8_t to_component_module_ = 0;  // COMPONENT_MODULE
    std::size_t begin_rpos_ = 0;       // position of the message's type byte
};

}  // namespace vorn
