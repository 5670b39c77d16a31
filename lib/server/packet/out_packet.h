// An outgoing payload framed once and then sent to one or many connections, which share its
// framed bytes. Always held by std::shared_ptr.
//
// The framed forms are made together, once: the frame of the payload, and the same frame
// behind the header of one WebSocket binary frame, for player connections on WebSocket. After
// that they never change, so any number of threads may read them.
//
// Threads: the payload is written by one thread and is complete before the first send. The
// packet is framed (base_msg_filter::vornsocket_write) on the sending thread before any
// connection holds it, and is not handed out at all when that fails; the connections' send
// queues then hold the packet and refer to its framed bytes, which they write as they are.
// Senders that frame one packet at the same time on several threads are safe: one of them
// frames it, the others wait for it and use its result.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <type_traits>

#include "network/io_buffer.h"

namespace vorn {

class out_packet : public network::io_buffer {
public:
    enum PacketContentType : uint8_t { Default = 0, Protobuf = 1 };

    // Appends the frame of the payload at the buffer's write position; false when it cannot
    // be framed (whatever it wrote is then dropped).
    using frame_writer = std::function<bool(network::io_buffer&)>;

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
    // True once the framed forms exist; from then on they never change.
    bool isProcessed() const { return processed_.load(std::memory_order_acquire); }
    // Makes the framed forms unless they exist: write appends the frame, and the packet wraps
    // it for WebSocket. When write fails the packet stays unframed (a later call tries again).
    // Any thread; concurrent callers wait for the one that frames. True when framed.
    bool process(const frame_writer& write);
    // The frame: its readable bytes, exactly. Valid once isProcessed().
    const network::io_buffer& processed_buffer() const { return processed_buffer_; }
    // The frame behind the header of one WebSocket binary frame. Valid once isProcessed().
    const uint8_t* websocket_frame() const { return processed_buffer_.data() - websocket_head_size_; }
    std::size_t websocket_frame_size() const { return websocket_head_size_ + processed_buffer_.length(); }

    // True the first time only: the hard-limit drop of this packet is logged once.
    bool note_drop_once();
    // With double_resize_mode and twice the storage at least n, the storage doubles;
    // otherwise it becomes exactly n bytes.
    void data_resize(std::size_t n);

    bool double_resize_mode = false;
    PacketContentType content_type = Default;

private:
    // The frame from the read position on, its WebSocket header right in front of it.
    network::io_buffer processed_buffer_{0};
    std::size_t websocket_head_size_ = 0;
    std::mutex process_mutex_;
    std::atomic<bool> processed_{false};
    std::atomic<bool> drop_notified_{false};
};

}  // namespace vorn
