// A first-in first-out queue of owned packets, one of a channel's receive queues. Each packet's
// byte count is kept beside it, so that the bytes taken out are known without reading the
// packets. The first kInline packets live in the ring itself (one cache line with its head and
// size); a ring that has to hold more moves to a heap ring, doubled whenever it fills, and
// comes back inside once emptied. The ring has no bound of its own: the channel bounds its
// queues by stopping their readers.
//
// Threads: none of its own; the owner's lock guards every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "server/packet/message_packet.h"
#include "shared/prefetch.h"

namespace vorn {

class alignas(CACHE_LINE_BYTES) packet_ring {
public:
    static constexpr std::uint32_t kInline = 4;

    packet_ring() = default;
    // Deletes the packets still queued.
    ~packet_ring();
    packet_ring(const packet_ring&) = delete;
    packet_ring& operator=(const packet_ring&) = delete;

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    // Packets the ring holds without growing.
    std::size_t capacity() const { return mask() + 1; }

    // Queues the packet (not null) at the back and takes ownership; returns its byte count
    // (packet->length()).
    std::size_t push(message_packet* packet) {
        if (size_ == mask() + 1) grow();
        const std::size_t bytes = packet->length();
        const std::uint32_t at = (head_ + size_) & mask();
        packets_[at] = packet;
        lengths()[at] = bytes < kLong ? static_cast<std::uint32_t>(bytes) : kLong;
        ++size_;
        return bytes;
    }
    // Moves up to `max` packets from the front to out[0..] in order (the caller owns them now)
    // and adds their byte counts to `bytes`; returns how many.
    std::size_t take(message_packet** out, std::size_t max, std::uint64_t& bytes) {
        const std::uint32_t n = static_cast<std::uint32_t>(max < size_ ? max : size_);
        const std::uint32_t m = mask();
        const std::uint32_t* lens = lengths();
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t at = (head_ + i) & m;
            out[i] = packets_[at];
            bytes += lens[at] != kLong ? lens[at] : out[i]->length();
        }
        head_ = (head_ + n) & m;
        size_ -= n;
        if (size_ == 0 && !local()) shrink();
        return n;
    }
    // Deletes every queued packet; the ring is empty and inside again.
    void clear();

private:
    // Byte count that stands for "ask the packet": the packet is larger than a slot can say.
    static constexpr std::uint32_t kLong = std::numeric_limits<std::uint32_t>::max();

    // A heap ring is one block: its mask (capacity - 1) in the first pointer-sized bytes, then
    // the packets, then their byte counts.
    static constexpr std::size_t kHeapPrefix = sizeof(message_packet*);

    bool local() const { return packets_ == local_packets_; }
    std::uint32_t mask() const { return local() ? kInline - 1 : *reinterpret_cast<const std::uint32_t*>(packets_ - 1); }
    std::uint32_t* lengths() {
        return local() ? local_lengths_ : reinterpret_cast<std::uint32_t*>(packets_ + mask() + 1);
    }
    // Moves the packets, front first, to a heap ring of twice the capacity.
    void grow();
    // Frees an empty heap ring; the ring is inside again.
    void shrink();
    // Frees the heap ring `packets` belongs to.
    static void free_heap(message_packet** packets);

    message_packet** packets_ = local_packets_;
    std::uint32_t head_ = 0;
    std::uint32_t size_ = 0;
    message_packet* local_packets_[kInline] = {};
    std::uint32_t local_lengths_[kInline] = {};
};

}  // namespace vorn
