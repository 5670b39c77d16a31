#include "server/packet/out_packet.h"

#include <utility>

#include "network/websocket_protocol.h"

namespace vorn {

namespace ws = network::websocket;

bool out_packet::process(const frame_writer& write) {
    if (isProcessed()) return true;
    std::lock_guard<std::mutex> lock(process_mutex_);
    if (isProcessed()) return true;
    // The frame goes behind room for the longest WebSocket header, which is then put right in
    // front of it: both forms are one run of bytes, made and sized once.
    network::io_buffer framed(0);
    framed.rpos(ws::kMaxServerHeaderSize);
    framed.wpos(ws::kMaxServerHeaderSize);
    if (!write(framed)) return false;
    uint8_t head[ws::kMaxServerHeaderSize];
    const std::size_t head_size = ws::websocket_protocol::make_frame_header(ws::BINARY_FRAME, framed.length(), head);
    framed.put(ws::kMaxServerHeaderSize - head_size, head, head_size);
    framed.data_resize(framed.wpos());
    processed_buffer_ = std::move(framed);
    websocket_head_size_ = head_size;
    processed_.store(true, std::memory_order_release);
    return true;
}

bool out_packet::note_drop_once() {
    return !drop_notified_.exchange(true, std::memory_order_relaxed);
}

void out_packet::data_resize(std::size_t n) {
    const std::size_t size = storage_size();
    network::io_buffer::data_resize(double_resize_mode && 2 * size >= n ? 2 * size : n);
}

}  // namespace vorn
