#include "server/packet/message_packet_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

using vorn::message_packet;
using vorn::message_packet_pool;

namespace {

message_packet* acquire(const std::string& bytes) {
    return message_packet_pool::acquire(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string text(const message_packet& p) { return std::string(reinterpret_cast<const char*>(p.data()), p.length()); }

}  // namespace

// A recycled packet is indistinguishable from a new one: only the new bytes, read from the
// first, no header and no key left from its last message.
TEST(MessagePacketPool, ARecycledPacketHoldsOnlyTheNewFrame) {
    message_packet* first = acquire("a longer first frame");
    first->read<std::uint8_t>();
    first->type_ = 2;
    first->from_component_type_ = 3;
    first->from_component_id_ = "role-1";
    first->to_component_type_ = 6;
    first->to_component_id_ = "3";
    first->to_component_module_ = 1;
    first->begin_rpos_ = 5;
    first->set_classify_key("move", 4);
    message_packet_pool::release(first);

    message_packet* second = acquire("short");
    EXPECT_EQ(second, first);  // the same thread takes back what it gave
    EXPECT_EQ(second->rpos(), 0u);
    EXPECT_EQ(text(*second), "short");
    EXPECT_EQ(second->type_, 0);
    EXPECT_EQ(second->from_component_type_, 0);
    EXPECT_TRUE(second->from_component_id_.empty());
    EXPECT_EQ(second->to_component_type_, 0);
    EXPECT_TRUE(second->to_component_id_.empty());
    EXPECT_EQ(second->to_component_module_, 0);
    EXPECT_EQ(second->begin_rpos_, 0u);
    std::size_t n = 9;
    EXPECT_EQ(second->classify_key(n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(second->str_write_refused());

    const std::string big(3 * 1024, 'x');
    message_packet* grown = acquire("");
    grown->assign(reinterpret_cast<const std::uint8_t*>(big.data()), big.size());
    EXPECT_EQ(text(*grown), big);
    message_packet_pool::release(grown);
    message_packet_pool::release(second);
    message_packet_pool::release(nullptr);
}

// Packets go back to the shared list a batch at a time, from any thread, within its bound;
// a packet with a large storage is never kept.
TEST(MessagePacketPool, TheSharedListIsBounded) {
    const std::size_t before = message_packet_pool::shared_packets();
    std::thread producer([] {
        // A thread's cache goes to the shared list when the thread ends.
        std::vector<message_packet*> packets;
        for (std::size_t i = 0; i < message_packet_pool::kBatch; ++i) packets.push_back(acquire("frame"));
        for (message_packet* p : packets) message_packet_pool::release(p);
    });
    producer.join();
    EXPECT_GE(message_packet_pool::shared_packets(), before + message_packet_pool::kBatch);

    const std::size_t bytes_before = message_packet_pool::shared_bytes();
    std::thread big([] {
        const std::string bytes(message_packet_pool::kMaxPacketBytes + 1, 'b');
        for (std::size_t i = 0; i < 4 * message_packet_pool::kBatch; ++i)
            message_packet_pool::release(acquire(bytes));
    });
    big.join();
    // None of them was kept (the smaller packets they were copied into were released too).
    EXPECT_LE(message_packet_pool::shared_bytes(), bytes_before);

    // Far more than the bound fits: the list stops at it.
    std::thread flood([] {
        const std::string bytes(message_packet_pool::kMaxPacketBytes, 'f');
        std::vector<message_packet*> packets;
        const std::size_t count = 2 * message_packet_pool::kMaxSharedBytes / message_packet_pool::kMaxPacketBytes;
        for (std::size_t i = 0; i < count; ++i) packets.push_back(acquire(bytes));
        for (message_packet* p : packets) message_packet_pool::release(p);
    });
    flood.join();
    EXPECT_LE(message_packet_pool::shared_bytes(), message_packet_pool::kMaxSharedBytes);
    EXPECT_GT(message_packet_pool::shared_bytes(), message_packet_pool::kMaxSharedBytes / 2);
}
