#include "server/packet/message_packet_pool.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "shared/prefetch.h"

namespace vorn {

namespace {

// How far ahead acquire starts loading the packets it hands out next, and how much storage.
constexpr std::size_t kObjectAhead = 4;
constexpr std::size_t kStorageAhead = 2;
constexpr std::size_t kStorageBytes = 256;

std::size_t footprint(const message_packet& packet) { return sizeof(message_packet) + packet.storage_size(); }

struct shared_list {
    // A kept packet with its footprint, so that taking it back does not read the cold packet.
    struct entry {
        message_packet* packet;
        std::size_t bytes;
    };
    std::mutex mutex;
    std::vector<entry> packets;  // under mutex
    std::size_t bytes = 0;       // under mutex

    // Moves up to `count` packets into `out`.
    void take(std::vector<message_packet*>& out, std::size_t count) {
        std::lock_guard<std::mutex> lock(mutex);
        while (count-- > 0 && !packets.empty()) {
            const entry kept = packets.back();
            packets.pop_back();
            bytes -= kept.bytes;
            out.push_back(kept.packet);
        }
    }
    // Keeps the first `count` packets of `in` (the coldest) while the bound allows and deletes
    // the others of them; they leave `in`.
    void give(std::vector<message_packet*>& in, std::size_t count) {
        count = std::min(count, in.size());
        std::size_t kept = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (; kept < count; ++kept) {
                const std::size_t size = footprint(*in[kept]);
                if (bytes + size > message_packet_pool::kMaxSharedBytes) break;
                packets.push_back({in[kept], size});
                bytes += size;
            }
        }
        for (std::size_t i = kept; i < count; ++i) delete in[i];
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(count));
    }
};

// Never destroyed: the caches of threads that end after static destruction began still return
// their packets here.
shared_list& shared() {
    static shared_list* list = new shared_list;
    return *list;
}

struct thread_cache {
    std::vector<message_packet*> packets;
    thread_cache() { packets.reserve(2 * message_packet_pool::kBatch); }
    ~thread_cache() { shared().give(packets, packets.size()); }
};

thread_cache& cache() {
    thread_local thread_cache c;
    return c;
}

}  // namespace

message_packet* message_packet_pool::acquire(const std::uint8_t* bytes, std::size_t n) {
    std::vector<message_packet*>& packets = cache().packets;
    if (packets.empty()) shared().take(packets, kBatch);
    if (packets.empty()) return new message_packet(n, bytes);
    message_packet* packet = packets.back();
    packets.pop_back();
    // The packets handed out next are cold: their objects start loading a few calls ahead, their
    // storage (found through the object loaded by then) a call or two ahead.
    const std::size_t left = packets.size();
    if (left >= kObjectAhead) prefetch_write(packets[left - kObjectAhead], sizeof(message_packet));
    if (left >= kStorageAhead) {
        const message_packet& next = *packets[left - kStorageAhead];
        prefetch_write(next.storage(), std::min(next.storage_size(), kStorageBytes));
    }
    packet->assign(bytes, n);
    return packet;
}

void message_packet_pool::release(message_packet* packet) {
    if (packet == nullptr) return;
    if (packet->storage_size() > kMaxPacketBytes) {
        delete packet;
        return;
    }
    std::vector<message_packet*>& packets = cache().packets;
    packets.push_back(packet);
    if (packets.size() >= 2 * kBatch) shared().give(packets, kBatch);
}

std::size_t message_packet_pool::shared_packets() {
    shared_list& list = shared();
    std::lock_guard<std::mutex> lock(list.mutex);
    return list.packets.size();
}

std::size_t message_packet_pool::shared_bytes() {
    shared_list& list = shared();
    std::lock_guard<std::mutex> lock(list.mutex);
    return list.bytes;
}

}  // namespace vorn
