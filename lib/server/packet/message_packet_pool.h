// Recycled packets for received frames: a packet whose message has been handled comes back
// here with its storage, and a later frame is copied into it, so that a frame received costs
// no allocation once the pool is warm.
//
// Bounds: a packet whose storage is over kMaxPacketBytes is never kept; the shared list keeps
// at most kMaxSharedBytes of packets (objects and storage) and each thread's cache at most
// 2 x kBatch packets. A packet returned at a bound is deleted.
//
// Threads: any thread. Each thread takes from and returns to a cache of its own; the caches
// exchange packets with the shared list kBatch at a time under its lock. A thread's cache goes
// to the shared list when the thread ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/packet/message_packet.h"

namespace vorn {

class message_packet_pool {
public:
    static constexpr std::size_t kMaxPacketBytes = 4096;
    static constexpr std::size_t kMaxSharedBytes = 16u << 20;
    static constexpr std::size_t kBatch = 64;

    // A packet holding a copy of the n bytes (message_packet::assign); the caller owns it and
    // gives it back with release (or deletes it).
    static message_packet* acquire(const std::uint8_t* bytes, std::size_t n);
    // Takes back a packet the caller owns, made here or with new; null is ignored.
    static void release(message_packet* packet);

    // Packets in the shared list and their bytes (objects and storage).
    static std::size_t shared_packets();
    static std::size_t shared_bytes();
};

}  // namespace vorn
