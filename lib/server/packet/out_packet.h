// An outgoing payload framed once into processed_buffer and then sent, as a copy of that
// framed buffer, to one or many connections. Always held by std::shared_ptr. No lock: the
// payload is complete before the first send, and a packet for several connections must be
// framed (base_msg_filter::vornsocket_write) on the sending thread before it is handed to them,
// and not handed out at all when that fails; afterwards they only copy processed_buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "network/io_buffer.h"

namespace vorn {

class out_packet : public network::io_buffer {
public:
    enum PacketContentType : uint8_t { Default = 0, Protobuf = 1 };

    // DEFAULT_SIZE zero bytes of payload, not framed.
    out_packet() = default;
    // An n-byte payload buffer (none for 0).
    template <typename N, typename = std::enable_if_t<std::is_integral<N>::value && !std::is_same<N, bool>::value>>
    explicit out_packet(N n) : network::io_buffer(static_cast<std::size_t>(n)) {}
    // The default payload buffer with the given growth rule for data_resize.
    explicit out_packet(bool double_resize) : double_resize_mode(double_resize) {}
    out_packet(const out_packet&) = delete;
    out_packet& operator=(const out_packet&) = delete;
    ~out_packet() override = default;

    void set_content_type(PacketContentType t) { content_type = t; }
    // True once the framed copy was made.
    bool isProcessed() const { return processed_buffer.storage_size() > 0; }
    // True the first time only: the hard-limit drop of this packet is logged once.
    bool note_drop_once();
    // With double_resize_mode and twice the storage at least n, the storage doubles;
    // otherwise it becomes exactly n bytes.
    void data_resize(std::size_t n);

    network::io_buffer processed_buffer{0};
    bool double_resize_mode = false;
    PacketContentType content_type = Default;

private:
    std::atomic<bool> drop_notified_{false};
};

}  // namespace vorn
