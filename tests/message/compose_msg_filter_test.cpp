/*
 * Checks how compose_msg_filter frames outgoing data and reads it back. write turns a payload
 * buffer or a shared out_packet into entries in a send_queue, and read decodes one frame into an
 * output buffer. The decoded helper feeds each queued frame to a fresh filter, so every test
 * checks that a frame can be read back. The shared-packet tests also check that one packet is
 * framed once and that each queue points at the same bytes and holds a reference to the packet.
 */
#include "message/compose_msg_filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/run_at_once.h"

using vorn::compose_msg_filter;
using vorn::out_packet;
using vorn::network::io_buffer;
using vorn::network::queued_frame;
using vorn::network::send_queue;

namespace {

// Copies exactly length() bytes starting at data(), so embedded zero bytes survive the comparison;
// it works for any type with those two members.
template <class Bytes>
std::string readable(const Bytes& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.length());
}

io_buffer payload(const std::string& s) {
    io_buffer b(0);
    b.append(s);
    return b;
}

// Wraps the queued bytes in an io_buffer and decodes them with a new filter, so no state carries
// over from the filter that wrote them.
std::string decoded(const queued_frame& queued) {
    io_buffer frame(queued.length(), queued.data());
    io_buffer out;
    EXPECT_EQ(compose_msg_filter().read(frame, out), vorn::MSG_COMPLETE);
    return readable(out);
}

}  // namespace

TEST(ComposeMsgFilter, WriteQueuesOneFramePerPayload) {
    compose_msg_filter filter;
    // Even with a slice size of 1024, the 5000-byte payload below still yields one frame.
    EXPECT_EQ(filter.slice_size(), 1024u);
    send_queue queue;
    EXPECT_EQ(filter.write(payload("hello"), queue), vorn::MSG_COMPLETE);
    EXPECT_EQ(filter.write(payload(std::string(5000, 'z')), queue), vorn::MSG_COMPLETE);
    ASSERT_EQ(queue.size(), 2u);
    // Frame layout: length 10 (5 payload bytes plus 5), flag byte 0, declared size 5, then the
    // payload, for 4+1+4+5 = 14 bytes.
    EXPECT_EQ(readable(queue[0]), std::string("\0\0\0\x0a\0\0\0\0\x05hello", 14));
    EXPECT_EQ(decoded(queue[0]), "hello");
    EXPECT_EQ(decoded(queue[1]), std::string(5000, 'z'));
}

TEST(ComposeMsgFilter, RefusedPayloadsQueueNothing) {
    compose_msg_filter filter;
    send_queue queue;
    EXPECT_EQ(filter.write(io_buffer(), queue), vorn::MSG_ERR_SIZE);
    // 65401 bytes is refused, and so is a one-byte buffer grown to 65402 bytes with operator<<.
    EXPECT_EQ(filter.write(payload(std::string(65401, 'o')), queue), vorn::MSG_ERR_SIZE);
    io_buffer refused = payload("x");
    refused << std::string(65401, 's');
    EXPECT_EQ(filter.write(std::move(refused), queue), vorn::MSG_ERR_SIZE);
    EXPECT_TRUE(queue.empty());
}

TEST(ComposeMsgFilter, SharedPacketIsFramedOnceAndSharedByEachQueue) {
    compose_msg_filter filter;
    auto packet = std::make_shared<out_packet>(std::size_t(0));
    packet->append(std::string(3000, 'm'));
    send_queue queues[3];
    // Only the first write frames the packet; the later ones reuse processed_buffer.
    for (auto& q : queues) EXPECT_EQ(filter.write(packet, q), vorn::MSG_COMPLETE);
    const uint8_t* framed = packet->processed_buffer().data();
    for (auto& q : queues) {
        ASSERT_EQ(q.size(), 1u);
        ASSERT_TRUE(q[0].shared());
        EXPECT_EQ(q[0].data(), framed);  // the packet's own frame, not a copy
        EXPECT_EQ(q[0].length(), packet->processed_buffer().length());
        EXPECT_EQ(q[0].owner(), packet);
        EXPECT_EQ(decoded(q[0]), std::string(3000, 'm'));
    }
    // One reference is held by the test and one by each of the three queues; clearing the queues
    // releases theirs.
    EXPECT_EQ(packet.use_count(), 4);
    for (auto& q : queues) q.clear();
    EXPECT_EQ(packet.use_count(), 1);
}

// Each connection's work thread writes the same packet into its own queue at the same time:
// every queue gets the one whole frame.
TEST(ComposeMsgFilter, SharedPacketWrittenByManyConnectionsAtOnce) {
    constexpr int kConnections = 6;
    for (int round = 0; round < 40; ++round) {
        // The length and the letter change each round, so a stale frame from an earlier round
        // would not match.
        const std::string text(20000 + round, static_cast<char>('a' + round % 26));
        auto packet = std::make_shared<out_packet>(std::size_t(0));
        packet->append(text);
        send_queue queues[kConnections];
        vorn::network_message_status status[kConnections];
        compose_msg_filter filters[kConnections];
        // Each thread has its own filter and queue, but all share the one packet.
        vorn_test::run_at_once(kConnections, [&](int i) { status[i] = filters[i].write(packet, queues[i]); });
        for (int i = 0; i < kConnections; ++i) {
            ASSERT_EQ(status[i], vorn::MSG_COMPLETE) << round;
            ASSERT_EQ(queues[i].size(), 1u) << round;
            EXPECT_EQ(readable(queues[i][0]), readable(queues[0][0])) << round;
            EXPECT_EQ(decoded(queues[i][0]), text) << round;
        }
    }
}

TEST(ComposeMsgFilter, EmptyOrDroppedPacketsQueueNothing) {
    compose_msg_filter filter;
    send_queue queue;
    // A packet with no bytes and a null pointer are both size errors.
    EXPECT_EQ(filter.write(std::make_shared<out_packet>(), queue), vorn::MSG_ERR_SIZE);
    EXPECT_EQ(filter.write(std::shared_ptr<out_packet>(), queue), vorn::MSG_ERR_SIZE);
    auto over = std::make_shared<out_packet>(std::size_t(0));
    over->append(std::string(65401, 'o'));
    // Only a non-complete status is required for the oversized packet.
    EXPECT_NE(filter.write(over, queue), vorn::MSG_COMPLETE);
    EXPECT_TRUE(queue.empty());
}

TEST(ComposeMsgFilter, SliceSkipsEmptyBuffers) {
    send_queue queue;
    // vornsocket_slice is static and copies bytes without framing them; an empty buffer adds no
    // entry.
    compose_msg_filter::vornsocket_slice(io_buffer(), queue);
    EXPECT_TRUE(queue.empty());
    compose_msg_filter::vornsocket_slice(payload("a"), queue);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(readable(queue[0]), "a");
}

TEST(ComposeMsgFilter, ReadReportsBadFramesWithoutThrowing) {
    compose_msg_filter filter;
    vorn_test::log_capture logs;
    io_buffer in(0);
    in.append(std::string("\xFF\xFF\xFF\xFF garbage", 12));
    io_buffer out;
    // The four 0xFF bytes are read as a length of -1, which is logged and reported as a size
    // error.
    EXPECT_EQ(filter.read(in, out), vorn::MSG_ERR_SIZE);
    EXPECT_EQ(logs.count("data size error!-1"), 1u);
}
