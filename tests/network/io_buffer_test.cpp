/*
 * Tests io_buffer, a byte buffer whose readable bytes lie between a read position and a write
 * position over its storage. Writing through wdata then produce moves the write position, consume
 * moves the read position, and crunch shifts unread bytes to the front in place. Construction,
 * copy and move are checked against the expected sizes, and an oversized write is refused by
 * raising a flag rather than by appending.
 */
#include "network/io_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using vorn::network::io_buffer;

namespace {

// Copies the length() readable bytes starting at data() into a string.
std::string readable(const io_buffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.length()); }

}  // namespace

TEST(IoBuffer, ConstructionMirrorsTheByteBuffer) {
    io_buffer d;
    EXPECT_EQ(d.storage_size(), 4096u);
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(io_buffer(0).storage_size(), 0u);
    EXPECT_EQ(io_buffer(7).storage_size(), 7u);
    const uint8_t raw[] = {'a', 'b'};
    io_buffer c(2, raw);
    EXPECT_FALSE(c.empty());
    EXPECT_EQ(readable(c), "ab");
    io_buffer copy(c);
    EXPECT_EQ(readable(copy), "ab");
    io_buffer moved(std::move(c));
    EXPECT_EQ(readable(moved), "ab");
    // A moved-from buffer keeps no storage and reads as empty.
    EXPECT_EQ(c.storage_size(), 0u);  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(c.empty());
}

TEST(IoBuffer, ProduceAndConsumeMoveThePositions) {
    io_buffer b(16);
    std::memcpy(b.wdata(), "hello", 5);
    b.produce(5);
    // Space runs from the write position to the end of storage: 16 - 5 = 11.
    EXPECT_EQ(b.space(), 11u);
    EXPECT_EQ(readable(b), "hello");
    b.consume(2);
    EXPECT_EQ(readable(b), "llo");
    b.consume(3);
    EXPECT_TRUE(b.empty());
}

TEST(IoBuffer, CrunchMovesUnreadBytesToTheFront) {
    io_buffer b(0);
    // Zero storage to start; append grows it to 13 bytes.
    b.append(std::string("0123456789abc"));
    b.consume(10);
    uint8_t* const storage = b.storage();
    // With 10 of 13 bytes consumed, the 3 unread bytes move to offset 0, so rpos becomes 0 and
    // wpos 3.
    b.crunch();
    EXPECT_EQ(b.rpos(), 0u);
    EXPECT_EQ(b.wpos(), 3u);
    EXPECT_EQ(readable(b), "abc");
    EXPECT_EQ(b.storage(), storage);  // moved in place, no new storage
    EXPECT_EQ(b.storage_size(), 13u);
}

TEST(IoBuffer, CrunchOfAnExhaustedBufferClearsIt) {
    io_buffer b(0);
    b.append(std::string("abc"));
    // 70000 bytes is over the default limit, so only the refused flag changes.
    b.write(std::string(70000, 'x').data(), 70000);  // refused under the default limit
    ASSERT_TRUE(b.str_write_refused());
    b.consume(3);
    // With every byte consumed, crunch resets both positions and clears the refused flag too.
    b.crunch();
    EXPECT_EQ(b.rpos(), 0u);
    EXPECT_EQ(b.wpos(), 0u);
    EXPECT_FALSE(b.str_write_refused());
}

TEST(IoBuffer, CrunchWithNothingConsumedChangesNothing) {
    io_buffer b(0);
    b.append(std::string("abc"));
    b.write(std::string(70000, 'x').data(), 70000);
    // Nothing consumed (rpos 0): the data and the refused flag both stay.
    b.crunch();
    EXPECT_EQ(readable(b), "abc");
    EXPECT_TRUE(b.str_write_refused());
}
