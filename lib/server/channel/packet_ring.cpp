/*
 * Out-of-line parts of packet_ring: clear empties the ring, grow doubles it into one heap block
 * laid out as mask, packet pointers, then byte counts, and shrink and free_heap return it to the
 * inline slots.
 */
#include "server/channel/packet_ring.h"

#include <new>

namespace vorn {

packet_ring::~packet_ring() { clear(); }

void packet_ring::clear() {
    const std::uint32_t m = mask();
    for (std::uint32_t i = 0; i < size_; ++i) delete packets_[(head_ + i) & m];
    head_ = 0;
    size_ = 0;
    if (!local()) shrink();
}

void packet_ring::grow() {
    const std::uint32_t old_mask = mask();
    const std::size_t capacity = (static_cast<std::size_t>(old_mask) + 1) * 2;
    // From the inline ring, capacity 8 with 8-byte pointers gives a block of 8 + 8 × (8 + 4) = 104
    // bytes.
    char* block =
        static_cast<char*>(::operator new(kHeapPrefix + capacity * (sizeof(message_packet*) + sizeof(std::uint32_t))));
    *reinterpret_cast<std::uint32_t*>(block) = static_cast<std::uint32_t>(capacity - 1);
    message_packet** packets = reinterpret_cast<message_packet**>(block + kHeapPrefix);
    std::uint32_t* lens = reinterpret_cast<std::uint32_t*>(packets + capacity);
    // Read through the old packets_ before it is replaced, since lengths() finds the counts from
    // packets_; logical position i lands in slot i, so head_ becomes 0.
    const std::uint32_t* old_lens = lengths();
    for (std::uint32_t i = 0; i < size_; ++i) {
        const std::uint32_t at = (head_ + i) & old_mask;
        packets[i] = packets_[at];
        lens[i] = old_lens[at];
    }
    if (!local()) free_heap(packets_);
    packets_ = packets;
    head_ = 0;
}

void packet_ring::shrink() {
    free_heap(packets_);
    packets_ = local_packets_;
    head_ = 0;
}

void packet_ring::free_heap(message_packet** packets) {
    ::operator delete(reinterpret_cast<char*>(packets) - kHeapPrefix);
}

}  // namespace vorn
