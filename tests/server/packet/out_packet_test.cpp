/*
 * Tests for out_packet. They cover the constructor overloads and the storage each picks, the drop
 * flag that reports true only once, and how data_resize sizes storage with and without doubling
 * mode. They also check that process runs a frame_writer into a separate processed buffer at most
 * once, then adds a WebSocket binary frame with the shortest length header. A writer that fails
 * leaves the packet unprocessed with an empty buffer, so a later call can still succeed.
 * Concurrent callers trigger one write and all see the same frame.
 */
#include "server/packet/out_packet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "support/run_at_once.h"

using vorn::out_packet;

TEST(OutPacket, Construction) {
    out_packet d;
    EXPECT_EQ(d.storage_size(), 4096u);
    EXPECT_EQ(d.processed_buffer().storage_size(), 0u);
    EXPECT_FALSE(d.double_resize_mode);
    EXPECT_EQ(d.content_type, out_packet::Default);
    EXPECT_FALSE(d.isProcessed());

    // The size_t and int arguments both choose the sized constructor, while the bool below chooses
    // doubling mode, which keeps the 4096 default.
    out_packet sized(std::size_t(100));
    EXPECT_EQ(sized.storage_size(), 100u);
    out_packet sized_int(0);
    EXPECT_EQ(sized_int.storage_size(), 0u);

    out_packet doubling(true);
    EXPECT_EQ(doubling.storage_size(), 4096u);
    EXPECT_TRUE(doubling.double_resize_mode);

    d.set_content_type(out_packet::Protobuf);
    EXPECT_EQ(d.content_type, out_packet::Protobuf);
}

TEST(OutPacket, DropIsNotedOnce) {
    auto p = std::make_shared<out_packet>();
    // Only the first call reports true; every later call returns false.
    EXPECT_TRUE(p->note_drop_once());
    EXPECT_FALSE(p->note_drop_once());
    EXPECT_FALSE(p->note_drop_once());
}

TEST(OutPacket, DataResizeRules) {
    struct resize_case {
        bool doubling;
        std::size_t n;
        std::size_t expected;
    };
    // In doubling mode a request of 10 becomes 8192, and a request of 8193 is kept as is. Without
    // doubling, storage takes exactly n.
    const resize_case cases[] = {
        {true, 10, 8192}, {false, 10, 10}, {true, 8192, 8192}, {true, 8193, 8193}, {false, 5000, 5000}};
    for (const auto& c : cases) {
        out_packet p(c.doubling);
        p.data_resize(c.n);
        EXPECT_EQ(p.storage_size(), c.expected) << c.doubling << " " << c.n;
    }
}

namespace {

std::string bytes_of(const uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// A writer that appends `frame` and counts its calls.
out_packet::frame_writer appending(const std::string& frame, std::atomic<int>& calls) {
    // The writer captures frame and calls by reference, so both must outlive every process call
    // that uses it.
    return [&frame, &calls](vorn::network::io_buffer& out) {
        ++calls;
        out.append(frame);
        return true;
    };
}

}  // namespace

// The WebSocket form is the frame behind the shortest header for its length.
TEST(OutPacket, ProcessMakesTheFrameAndItsWebSocketForm) {
    struct form_case {
        std::size_t n;
        std::string head;
    };
    // 0x82 is the final-fragment bit plus the binary opcode. Lengths up to 125 go in the second
    // byte. From 126 to 65535 the marker 0x7e is followed by a 16-bit big-endian length, so 126
    // gives 00 7e. Above that, 0x7f is followed by 64 bits.
    const form_case cases[] = {
        {1, std::string("\x82\x01", 2)},
        {125, std::string("\x82\x7d", 2)},
        {126, std::string("\x82\x7e\x00\x7e", 4)},
        {65535, std::string("\x82\x7e\xff\xff", 4)},
        {65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const form_case& c : cases) {
        SCOPED_TRACE(c.n);
        out_packet p;
        std::atomic<int> calls{0};
        std::string frame(c.n, 'f');
        // A distinct first byte exposes any frame that is shifted or cut at its start.
        frame[0] = 'F';
        ASSERT_TRUE(p.process(appending(frame, calls)));
        EXPECT_TRUE(p.isProcessed());
        EXPECT_EQ(bytes_of(p.processed_buffer().data(), p.processed_buffer().length()), frame);
        EXPECT_EQ(bytes_of(p.websocket_frame(), p.websocket_frame_size()), c.head + frame);
        // Made once: a later call changes nothing.
        const uint8_t* at = p.websocket_frame();
        // Once the packet is processed, process returns true without calling the new writer.
        EXPECT_TRUE(p.process(appending("other", calls)));
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(p.websocket_frame(), at);
        EXPECT_EQ(bytes_of(p.websocket_frame(), p.websocket_frame_size()), c.head + frame);
    }
}

TEST(OutPacket, AFailedProcessLeavesThePacketUnframedForALaterCall) {
    out_packet p;
    // The writer appends bytes and then reports failure; the check below shows that its partial
    // output is discarded.
    EXPECT_FALSE(p.process([](vorn::network::io_buffer& out) {
        out.append(std::string("partial"));
        return false;
    }));
    EXPECT_FALSE(p.isProcessed());
    EXPECT_EQ(p.processed_buffer().length(), 0u);
    std::atomic<int> calls{0};
    const std::string frame = "whole";
    EXPECT_TRUE(p.process(appending(frame, calls)));
    EXPECT_EQ(bytes_of(p.processed_buffer().data(), p.processed_buffer().length()), "whole");
}

// Threads that process one packet at the same time: one writes, all see its frame.
TEST(OutPacket, ProcessFromManyThreadsAtOnceWritesOnce) {
    constexpr int kThreads = 8;
    // Each round uses a different length and fill character, so a frame left over from another
    // round cannot match.
    for (int round = 0; round < 50; ++round) {
        out_packet p;
        std::atomic<int> calls{0};
        const std::string frame(1000 + round, static_cast<char>('a' + round % 26));
        std::string seen[kThreads];
        vorn_test::run_at_once(kThreads, [&](int i) {
            if (p.process(appending(frame, calls))) seen[i] = bytes_of(p.websocket_frame(), p.websocket_frame_size());
        });
        EXPECT_EQ(calls.load(), 1);
        // Frames of 1000 to 1049 bytes take the 16-bit header; for example, 1000 gives 0x03 0xe8.
        for (const std::string& s : seen) EXPECT_EQ(s, std::string("\x82\x7e", 2) + char((frame.size() >> 8) & 0xff) +
                                                          char(frame.size() & 0xff) + frame);
    }
}
