/*
 * Tests for message_packet. A default packet has 4096 bytes of storage, every header field zero or
 * empty, and no classify key. A packet built from bytes holds its own copy in storage sized
 * exactly to them. A classify key is kept only up to 40 bytes. The header fields stay with the
 * bytes when the packet is moved through an io_buffer pointer.
 */
#include "server/packet/message_packet.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using vorn::message_packet;

TEST(MessagePacket, DefaultIsAZeroedBufferWithAnEmptyHeader) {
    message_packet p;
    EXPECT_EQ(p.storage_size(), 4096u);
    EXPECT_EQ(p.rpos(), 0u);
    EXPECT_EQ(p.wpos(), 0u);
    EXPECT_EQ(p.type_, 0);
    EXPECT_EQ(p.from_component_type_, 0);
    EXPECT_TRUE(p.from_component_id_.empty());
    EXPECT_EQ(p.to_component_type_, 0);
    EXPECT_TRUE(p.to_component_id_.empty());
    EXPECT_EQ(p.to_component_module_, 0);
    EXPECT_EQ(p.begin_rpos_, 0u);
    // n starts at 99 so the check below proves that classify_key writes zero when there is no key,
    // rather than leaving n untouched.
    std::size_t n = 99;
    EXPECT_EQ(p.classify_key(n), nullptr);
    EXPECT_EQ(n, 0u);
}

TEST(MessagePacket, BuiltFromBytesHoldsACopy) {
    const uint8_t frame[] = {2, 3, 0, 1, 'r'};
    message_packet p(sizeof(frame), frame);
    EXPECT_EQ(p.storage_size(), sizeof(frame));
    EXPECT_EQ(p.length(), sizeof(frame));
    // The data pointer differs from the source array, so the bytes were copied and not aliased.
    EXPECT_NE(p.data(), frame);
    EXPECT_EQ(p.read<uint8_t>(), 2);

    // A zero length gives zero storage, not the 4096-byte default.
    message_packet none(0, frame);
    EXPECT_EQ(none.storage_size(), 0u);
    EXPECT_EQ(none.length(), 0u);
    EXPECT_TRUE(none.empty());
}

TEST(MessagePacket, ClassifyKeyUpToFortyBytes) {
    const std::string forty(40, 'k');
    const std::string forty_one(41, 'k');
    message_packet p;
    p.set_classify_key(forty.data(), forty.size());
    std::size_t n = 0;
    const char* key = p.classify_key(n);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(std::string(key, n), forty);

    p.set_classify_key("Role.login", 10);
    key = p.classify_key(n);
    EXPECT_EQ(std::string(key, n), "Role.login");

    // A 41-byte key is not truncated: it leaves no key at all, and the earlier "Role.login" is
    // gone too.
    p.set_classify_key(forty_one.data(), forty_one.size());
    EXPECT_EQ(p.classify_key(n), nullptr);
    EXPECT_EQ(n, 0u);

    p.set_classify_key("x", 1);
    // A zero length clears the key set just before.
    p.set_classify_key("x", 0);
    EXPECT_EQ(p.classify_key(n), nullptr);
}

TEST(MessagePacket, HeaderFieldsTravelWithTheBytes) {
    message_packet p;
    // Two one-byte values and five characters make 7 bytes, yet the length checked below is 9, so
    // writing the string adds two bytes of its own.
    p << uint8_t(2) << uint8_t(3) << std::string("role1");
    p.type_ = 2;
    p.from_component_type_ = 3;
    p.from_component_id_ = "role1";
    p.to_component_id_ = vorn::AUTO_TO_COMPONENT_ID;
    p.begin_rpos_ = 0;
    std::unique_ptr<vorn::network::io_buffer> base = std::make_unique<message_packet>(std::move(p));
    auto& moved = static_cast<message_packet&>(*base);
    EXPECT_EQ(moved.from_component_id_, "role1");
    EXPECT_EQ(moved.to_component_id_, "-1");
    EXPECT_EQ(moved.length(), 9u);
}
