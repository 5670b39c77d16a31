#include "server/packet/out_packet.h"

namespace vorn {

bool out_packet::note_drop_once() {
    return !drop_notified_.exchange(true, std::memory_order_relaxed);
}

void out_packet::data_resize(std::size_t n) {
    const std::size_t size = storage_size();
    network::io_buffer::data_resize(double_resize_mode && 2 * size >= n ? 2 * size : n);
}

}  // namespace vorn
