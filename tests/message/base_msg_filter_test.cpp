/*
 * Tests base_msg_filter's frame codec. vornsocket_read cuts whole frames out of an io_buffer and
 * inflates zlib payloads, while vornsocket_write and vornsocket_frame build frames and compress
 * payloads above 256 bytes. The out_packet overload frames a packet once and keeps the result in
 * its processed buffer. A frame is a 4-byte big-endian length counting everything after it, one
 * flag byte (bit 0 compressed, bit 1 protobuf), a 4-byte declared uncompressed size and the stored
 * payload. Helpers build such frames by hand with zlib level 6, log_capture collects log records
 * for one scope, and str_limit_scope sets the per-packet limit for one scope.
 */
#include "message/base_msg_filter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/str_limit_scope.h"

using vorn::base_msg_filter;
using vorn::out_packet;
using vorn::network::io_buffer;
using vorn_test::log_capture;
using vorn_test::str_limit_scope;

namespace {

using bytes = std::vector<uint8_t>;

// Most significant byte first, as the length and declared-size fields are read; for example 6
// gives {0, 0, 0, 6}.
bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A frame as a peer would send it: length, flag, declared size, stored payload.
bytes raw_frame(uint8_t flag, uint32_t declared, const bytes& stored) {
    // The length field is stored.size() + 5 because it also counts the flag byte and the declared
    // size. The declared size is taken as given, so tests can make it disagree with the payload.
    // Example: raw_frame(0, 3, {'a','b','c'}) has length 8 and is 12 bytes long.
    return cat({be32(static_cast<uint32_t>(stored.size() + 5)), {flag}, be32(declared), stored});
}

bytes deflated(const bytes& plain) {
    // compressBound gives zlib's worst-case output size; n is then cut to the real compressed
    // length. Level 6 lets the tests compare whole frames from the writer byte for byte.
    uLongf n = compressBound(static_cast<uLong>(plain.size()));
    bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, plain.data(), static_cast<uLong>(plain.size()), 6), Z_OK);
    out.resize(n);
    return out;
}

bytes random_bytes(std::size_t n, uint32_t seed) {
    // A fixed seed makes each case repeatable; the bytes do not compress, which drives the paths
    // where zlib output grows.
    std::mt19937 gen(seed);
    bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(gen());
    return out;
}

bytes text_bytes(std::size_t n) {
    // Repeated JSON text that compresses well. It starts with a Cmd of "Role.move", so log lines
    // for these payloads show cmd:Role.
    static const std::string words = "{\"Cmd\":\"Role.move\",\"Content\":{\"x\":12,\"y\":34}} ";
    bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(words[i % words.size()]);
    return out;
}

// The readable region holds all of b, with the read position at 0.
io_buffer buffer_of(const bytes& b) { return io_buffer(b.size(), b.data()); }

bytes readable(const io_buffer& b) { return bytes(b.data(), b.data() + b.length()); }

struct read_result {
    vorn::network_message_status status;
    bytes payload;
};

// out starts empty and stays empty when the status is not MSG_COMPLETE.
read_result read_one(io_buffer& in) {
    io_buffer out;
    const auto status = base_msg_filter::vornsocket_read(in, out);
    return {status, readable(out)};
}

bytes framed(const bytes& payload) {
    io_buffer in = buffer_of(payload);
    // A zero-sized out buffer means the frame alone sets what storage it needs.
    io_buffer out(0);
    EXPECT_EQ(base_msg_filter::vornsocket_write(in, out), vorn::MSG_COMPLETE);
    return readable(out);
}

std::string padded_json(std::size_t n) {
    // The total length is exactly n: the prefix is padded with 'p' to n - 2, then the closing
    // quote and brace are added. n must exceed the prefix length plus 2.
    std::string s = "{\"Cmd\":\"Role.logout\",\"Content\":\"";
    s.resize(n - 2, 'p');
    return s + "\"}";
}

}  // namespace

TEST(FrameReader, StatusesOfShortAndBadLengths) {
    struct length_case {
        const char* name;
        bytes input;
        vorn::network_message_status status;
        std::size_t rpos_after;
        const char* line;
    };
    // Fewer than four bytes, or a whole header that waits for more, consume nothing. A length
    // below 5 or above 409000 is rejected with nothing consumed, and the length is logged as a
    // signed value (all ones gives -1). A bad declared size (0, above 409000, or negative as
    // signed) is rejected only after the 9-byte header has been consumed, so rpos ends at 9.
    const length_case cases[] = {
        {"three bytes", {0, 0, 0}, vorn::MSG_UNCOMPLETE, 0, nullptr},
        {"length 4", {0, 0, 0, 4}, vorn::MSG_ERR_SIZE, 0, "vornsocket_read buffer_received data size error!4"},
        {"length 0", {0, 0, 0, 0, 9, 9}, vorn::MSG_ERR_SIZE, 0, "vornsocket_read buffer_received data size error!0"},
        {"length 409001", be32(409001), vorn::MSG_ERR_SIZE, 0,
         "vornsocket_read buffer_received data size error!409001"},
        {"length all ones", be32(0xFFFFFFFFu), vorn::MSG_ERR_SIZE, 0,
         "vornsocket_read buffer_received data size error!-1"},
        {"header only of a 6-byte frame", {0, 0, 0, 6, 0, 0, 0, 0, 1}, vorn::MSG_UNCOMPLETE, 0, nullptr},
        {"length 409000 not all there", cat({be32(409000), {0}, be32(1)}), vorn::MSG_UNCOMPLETE, 0, nullptr},
        {"declared size 0", raw_frame(0, 0, {1}), vorn::MSG_ERR_SIZE, 9,
         "vornsocket_read buffer_received soureceSize error!0"},
        {"declared size 409001", raw_frame(0, 409001, {1}), vorn::MSG_ERR_SIZE, 9,
         "vornsocket_read buffer_received soureceSize error!409001"},
        {"declared size negative", raw_frame(1, 0x80000000u, {1}), vorn::MSG_ERR_SIZE, 9,
         "vornsocket_read buffer_received soureceSize error!-2147483648"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture logs;
        io_buffer in = buffer_of(c.input);
        const auto r = read_one(in);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.payload.empty());
        EXPECT_EQ(in.rpos(), c.rpos_after);
        // Waiting cases log nothing, and each rejection writes exactly one error record.
        if (c.line == nullptr) {
            EXPECT_EQ(logs.records().size(), 0u);
        } else {
            ASSERT_EQ(logs.records().size(), 1u);
            EXPECT_EQ(logs.records()[0].text, c.line);
            EXPECT_EQ(logs.records()[0].level, error);
        }
    }
}

TEST(FrameReader, SmallestFrames) {
    // Length 6 is one payload byte. Reading the whole buffer rewinds it, so both positions return
    // to 0.
    io_buffer one = buffer_of({0, 0, 0, 6, 0, 0, 0, 0, 1, 0x2A});
    auto r = read_one(one);
    EXPECT_EQ(r.status, vorn::MSG_COMPLETE);
    EXPECT_EQ(r.payload, bytes{0x2A});
    EXPECT_EQ(one.rpos(), 0u);
    EXPECT_EQ(one.wpos(), 0u);

    // Length 5 is a valid frame with an empty payload, not an error.
    io_buffer none = buffer_of({0, 0, 0, 5, 0, 0, 0, 0, 1});
    r = read_one(none);
    EXPECT_EQ(r.status, vorn::MSG_COMPLETE);
    EXPECT_TRUE(r.payload.empty());
    EXPECT_EQ(none.length(), 0u);
}

TEST(FrameReader, TwoFramesInOneBuffer) {
    const bytes first = raw_frame(0, 3, {'a', 'b', 'c'});
    const bytes second = raw_frame(0, 2, {'d', 'e'});
    io_buffer in = buffer_of(cat({first, second}));
    // 12 bytes are consumed and 11 remain, and the remainder is moved to the front of the storage.
    auto r = read_one(in);
    EXPECT_EQ(r.status, vorn::MSG_COMPLETE);
    EXPECT_EQ(r.payload, (bytes{'a', 'b', 'c'}));
    // The second frame now starts the buffer.
    EXPECT_EQ(in.rpos(), 0u);
    EXPECT_EQ(readable(in), second);
    r = read_one(in);
    EXPECT_EQ(r.status, vorn::MSG_COMPLETE);
    EXPECT_EQ(r.payload, (bytes{'d', 'e'}));
    // An empty buffer reports MSG_UNCOMPLETE, not an error.
    EXPECT_EQ(read_one(in).status, vorn::MSG_UNCOMPLETE);
}

TEST(FrameReader, ManySmallFramesAreNotMovedFrameByFrame) {
    // Twenty 10-byte frames and the first half of another, as one socket read may bring them.
    bytes wire;
    // Each raw_frame(0, 1, {i}) is 10 bytes, so the wire holds 200 bytes plus the 5-byte partial
    // frame, and 195 bytes follow the first frame.
    for (uint8_t i = 0; i < 20; ++i) wire = cat({wire, raw_frame(0, 1, {i})});
    const bytes partial = {0, 0, 0, 6, 0};
    wire = cat({wire, partial});
    io_buffer in = buffer_of(wire);

    auto r = read_one(in);
    ASSERT_EQ(r.status, vorn::MSG_COMPLETE);
    EXPECT_EQ(r.payload, bytes{0});
    // The 195 bytes behind the first frame stay where they are.
    EXPECT_EQ(in.rpos(), 10u);
    EXPECT_EQ(readable(in), bytes(wire.begin() + 10, wire.end()));

    for (uint8_t i = 1; i < 20; ++i) {
        r = read_one(in);
        ASSERT_EQ(r.status, vorn::MSG_COMPLETE);
        EXPECT_EQ(r.payload, bytes{i});
        // Moved at most once per halving of what is left.
        EXPECT_TRUE(in.rpos() == 0 || in.rpos() < in.length()) << int(i);
    }
    // Waiting for the rest of the last frame: it starts the buffer, the tail is free.
    EXPECT_EQ(read_one(in).status, vorn::MSG_UNCOMPLETE);
    // The partial frame now sits at the start, and wpos equals its 5 bytes, so the rest of the
    // storage is free for the next socket read.
    EXPECT_EQ(in.rpos(), 0u);
    EXPECT_EQ(in.wpos(), partial.size());
    EXPECT_EQ(readable(in), partial);
}

TEST(FrameReader, FlagsCompressedAndProtobuf) {
    const bytes plain = text_bytes(1000);
    const bytes z = deflated(plain);
    struct flag_case {
        uint8_t flag;
        bytes stored;
    };
    // Only bit 0 decides inflation. Flags 1 and 3 are inflated, while 0, 2 and 0xF2 pass through,
    // so the higher bits play no part in decoding.
    const flag_case cases[] = {{1, z}, {3, z}, {0, plain}, {2, plain}, {0xF2, plain}};
    for (const auto& c : cases) {
        io_buffer in = buffer_of(raw_frame(c.flag, 1000, c.stored));
        const auto r = read_one(in);
        EXPECT_EQ(r.status, vorn::MSG_COMPLETE) << int(c.flag);
        EXPECT_EQ(r.payload, plain) << int(c.flag);
    }
    // A plain frame with bit 1 set comes out unchanged even when it holds zlib bytes.
    io_buffer in = buffer_of(raw_frame(2, 1000, z));
    EXPECT_EQ(read_one(in).payload, z);
}

TEST(FrameReader, CorruptCompressedPayloadsAreRejected) {
    const bytes plain = text_bytes(2000);
    bytes z = deflated(plain);
    bytes corrupt = z;
    corrupt[corrupt.size() / 2] ^= 0x55;
    corrupt[2] ^= 0xFF;
    struct corrupt_case {
        const char* name;
        bytes stored;
        const char* line_start;
    };
    // Every bad stream gives the same zlib return code. Only the start of the line is compared,
    // because the fields that follow vary from case to case; a compressed frame with an empty
    // payload is rejected too.
    const corrupt_case cases[] = {
        {"not zlib", random_bytes(300, 7), "[Compress] uncompress failed, reject packet. zrc:-3 declared:2000"},
        {"flipped bytes", corrupt, "[Compress] uncompress failed, reject packet. zrc:-3"},
        {"truncated stream", bytes(z.begin(), z.begin() + z.size() / 2),
         "[Compress] uncompress failed, reject packet. zrc:-3"},
        {"empty stream", {}, "[Compress] uncompress failed, reject packet. zrc:-3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture logs;
        io_buffer in = buffer_of(raw_frame(1, 2000, c.stored));
        const auto r = read_one(in);
        EXPECT_EQ(r.status, vorn::MSG_ERR_SIZE);
        EXPECT_TRUE(r.payload.empty());
        ASSERT_EQ(logs.count("[Compress] uncompress failed"), 1u);
        // rfind(prefix, 0) == 0 is a starts-with test.
        EXPECT_EQ(logs.records()[0].text.rfind(c.line_start, 0), 0u) << logs.records()[0].text;
    }
}

TEST(FrameReader, DeclaredSizeMismatchIsAcceptedWithAWarning) {
    struct mismatch_case {
        const char* name;
        std::size_t actual;
        uint32_t declared;
        std::size_t out_storage_after;
    };
    // Output storage after each case: inflated data that fits the default 4096-byte out buffer
    // stays there (3000 bytes, declared 500). A larger declared size sets the buffer (6000 for
    // 5000 bytes). A declared size too small for the data triggers a retry at the 409000 cap (5000
    // bytes, declared 100), and data of exactly the cap still fits after that retry.
    const mismatch_case cases[] = {
        {"fits the default out buffer", 3000, 500, 4096},
        {"fits the declared size", 5000, 6000, 6000},
        {"needs the retry at the cap", 5000, 100, 409000},
        {"exactly the cap after the retry", 409000, 1, 409000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture logs;
        const bytes plain = text_bytes(c.actual);
        const bytes z = deflated(plain);
        io_buffer in = buffer_of(raw_frame(1, c.declared, z));
        io_buffer out;
        ASSERT_EQ(base_msg_filter::vornsocket_read(in, out), vorn::MSG_COMPLETE);
        EXPECT_EQ(readable(out), plain);
        // The storage size shows which buffer the inflate finally used.
        EXPECT_EQ(out.storage_size(), c.out_storage_after);
        EXPECT_EQ(in.length(), 0u);
        ASSERT_EQ(logs.records().size(), 1u);
        EXPECT_EQ(logs.records()[0].level, warning);
        // A mismatch is accepted with a warning that gives the declared, inflated and compressed
        // sizes.
        EXPECT_EQ(logs.records()[0].text,
                  "[Compress] declared size != uncompressed size, accept anyway (old-client wire convention). declared:" +
                      std::to_string(c.declared) + " got:" + std::to_string(c.actual) +
                      " compressed:" + std::to_string(z.size()));
    }
}

TEST(FrameReader, InflatedPayloadBeyondTheCapIsRejected) {
    // 409001 bytes inflate to one byte more than the cap allows.
    const bytes plain(409001, 0);
    const bytes z = deflated(plain);
    {
        log_capture logs;
        // Declared 100 forces the retry at the cap, which fills 409000 bytes and still runs out.
        // The line reports what was produced as got:409000.
        io_buffer in = buffer_of(raw_frame(1, 100, z));
        EXPECT_EQ(read_one(in).status, vorn::MSG_ERR_SIZE);
        ASSERT_EQ(logs.records().size(), 1u);
        EXPECT_EQ(logs.records()[0].text, "[Compress] uncompress failed, reject packet. zrc:-5 declared:100 got:409000"
                                          " compressed:" + std::to_string(z.size()));
    }
    {
        log_capture logs;
        // Declared at the cap means the first attempt already used the cap, so there is no retry
        // and a different message names the cap.
        io_buffer in = buffer_of(raw_frame(1, 409000, z));
        EXPECT_EQ(read_one(in).status, vorn::MSG_ERR_SIZE);
        ASSERT_EQ(logs.records().size(), 1u);
        EXPECT_EQ(logs.records()[0].text,
                  "[Compress] uncompress buffer insufficient at frame cap, reject packet. zrc:-5 declared:409000"
                  " compressed:" + std::to_string(z.size()) + " cap:409000");
    }
}

TEST(FrameWriter, ExactBytesOfSmallFrames) {
    // A 1-byte payload is written plain: flag 0, declared 1, length 6.
    EXPECT_EQ(framed({0x2A}), (bytes{0, 0, 0, 6, 0, 0, 0, 0, 1, 0x2A}));
    const bytes p256 = random_bytes(256, 1);
    // 256 bytes is the largest size that stays plain, even for random data.
    EXPECT_EQ(framed(p256), raw_frame(0, 256, p256));
}

TEST(FrameWriter, PayloadsAbove256BytesAreCompressed) {
    // Sizes above 256 are compressed at level 6, with flag 1 and the declared size equal to the
    // plain length.
    const std::size_t sizes[] = {257, 1000, 4096, 65400};
    for (std::size_t n : sizes) {
        SCOPED_TRACE(n);
        const bytes plain = text_bytes(n);
        const bytes f = framed(plain);
        // zlib level 6 of the payload, framed with flag 1 and the declared size.
        EXPECT_EQ(f, raw_frame(1, static_cast<uint32_t>(n), deflated(plain)));
    }
    // Incompressible data is still sent in zlib form (slightly larger).
    const bytes noise = random_bytes(257, 2);
    // Random data gets no plain fallback even though its zlib form is larger.
    EXPECT_EQ(framed(noise), raw_frame(1, 257, deflated(noise)));
}

TEST(FrameWriter, AppendsAtTheWritePositionAndLeavesTheInputUnread) {
    io_buffer in = buffer_of({'x', 'y'});
    io_buffer out(0);
    out.append(std::string("ab"));
    ASSERT_EQ(base_msg_filter::vornsocket_write(in, out), vorn::MSG_COMPLETE);
    // The frame is appended after bytes already in out, and the input keeps its readable bytes.
    EXPECT_EQ(readable(out), cat({{'a', 'b'}, raw_frame(0, 2, {'x', 'y'})}));
    EXPECT_EQ(in.length(), 2u);
}

TEST(FrameWriter, RoundTripsUnderLimits) {
    struct trip_case {
        uint32_t limit;
        std::size_t n;
        bool random;
    };
    // A limit of 0 means no per-packet limit, so payloads above 65400 need it. Random and text
    // payloads cover both the plain and the compressed paths up to the 409000 cap.
    const trip_case cases[] = {{65400, 1, false},      {65400, 100, true},     {65400, 256, true},
                               {65400, 257, true},     {65400, 4096, false},   {65400, 65400, true},
                               {0, 65535, true},       {0, 200000, false},     {400000, 400000, true},
                               {0, 409000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "limit " << c.limit << " n " << c.n);
        str_limit_scope scope(c.limit);
        const bytes plain = c.random ? random_bytes(c.n, static_cast<uint32_t>(c.n)) : text_bytes(c.n);
        io_buffer in = buffer_of(framed(plain));
        const auto r = read_one(in);
        EXPECT_EQ(r.status, vorn::MSG_COMPLETE);
        EXPECT_EQ(r.payload, plain);
    }
}

TEST(FrameWriter, NothingToSendGivesErrSize) {
    log_capture logs;
    io_buffer empty;
    io_buffer out(0);
    // An empty payload is refused without writing or logging.
    EXPECT_EQ(base_msg_filter::vornsocket_write(empty, out), vorn::MSG_ERR_SIZE);
    EXPECT_EQ(out.wpos(), 0u);
    EXPECT_EQ(logs.records().size(), 0u);
}

TEST(FrameWriter, PayloadOverHardLimitIsDroppedAndLoggedEachTime) {
    log_capture logs;
    io_buffer in = buffer_of(text_bytes(65401));
    // The input is not consumed, so the same 65401 bytes are refused again. Each call logs its own
    // record, unlike the out_packet overload, which logs once per packet.
    for (int i = 0; i < 2; ++i) {
        io_buffer out(0);
        EXPECT_EQ(base_msg_filter::vornsocket_write(in, out), vorn::MSG_ERR_SIZE);
        EXPECT_EQ(out.wpos(), 0u);
    }
    ASSERT_EQ(logs.records().size(), 2u);
    EXPECT_EQ(logs.records()[1].text,
              "[Packet] over hard limit, drop packet, cmd:Role bytes:65401 limit:65400 at:vornsocket_write");
    EXPECT_EQ(logs.records()[1].level, error);
}

TEST(FrameWriter, FrameBeyondTheCapIsNotSent) {
    // Limit 0 lifts the per-packet limit so that only the frame cap applies.
    str_limit_scope scope(0);
    struct cap_case {
        const char* name;
        bytes payload;
    };
    // Text above the cap is refused outright. 409000 random bytes grow when compressed, so the
    // frame itself passes the cap. Either way the log gives the payload size.
    const cap_case cases[] = {
        {"payload above the cap", text_bytes(409001)},
        {"incompressible payload whose frame exceeds the cap", random_bytes(409000, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture logs;
        io_buffer in = buffer_of(c.payload);
        io_buffer out(0);
        EXPECT_EQ(base_msg_filter::vornsocket_write(in, out), vorn::MSG_ERR_SIZE);
        EXPECT_EQ(out.wpos(), 0u);
        ASSERT_EQ(logs.records().size(), 1u);
        EXPECT_EQ(logs.records()[0].text, "[Packet] frame over cap, drop packet. bytes:" +
                                              std::to_string(c.payload.size()) + " cap:409000 at:vornsocket_write");
    }
}

TEST(FrameWriter, BufferWithARefusedStringIsNotSent) {
    io_buffer in(0);
    in.append(std::string("{\"Cmd\":\"Chat.say\",\"Text\":"));
    in << std::string(70000, 't');  // refused: over the default limit
    ASSERT_TRUE(in.str_write_refused());
    log_capture logs;
    io_buffer out(0);
    EXPECT_EQ(base_msg_filter::vornsocket_write(in, out), vorn::MSG_ERR_SIZE);
    EXPECT_EQ(out.wpos(), 0u);
    ASSERT_EQ(logs.records().size(), 1u);
    // bytes:25 is the JSON prefix alone, since the refused string was never stored; cmd:Chat comes
    // from that prefix.
    EXPECT_EQ(logs.records()[0].text,
              "[Packet] string write refused earlier, drop packet. bytes:25 limit:65400 cmd:Chat at:vornsocket_write");
}

// Framing where the payload lies gives the frame vornsocket_write makes, behind the head room
// asked for; a copy made with framing_copy has the storage for it (nothing is allocated), and a
// buffer without the room gets a new one of the frame's exact size.
TEST(FrameInPlace, SameFrameInTheCopysOwnStorageOrInOneOfExactSize) {
    struct frame_case {
        const char* name;
        bytes payload;
        std::size_t head_room;
    };
    // Cases cover the plain boundary (256 and 257 bytes), random data that grows when compressed,
    // and head room up to kMaxHeadRoom.
    const frame_case cases[] = {
        {"one byte", {'x'}, 0},
        {"256 bytes stay plain", text_bytes(256), 0},
        {"257 bytes are compressed", text_bytes(257), 0},
        {"noise grows when compressed", random_bytes(20000, 4), 0},
        {"behind the longest WebSocket head", random_bytes(3000, 5), base_msg_filter::kMaxHeadRoom},
        {"plain behind a head", text_bytes(40), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reference frame comes from vornsocket_write, so in-place framing must match it byte
        // for byte.
        const bytes expected = framed(c.payload);
        io_buffer source(0);
        source.append(std::string("skipped"));
        source.append(c.payload.data(), c.payload.size());
        // Seven consumed bytes put the payload off the storage start, so framing_copy must copy
        // only the readable bytes.
        source.consume(7);
        io_buffer copy = base_msg_filter::framing_copy(source);
        // framing_copy sizes its storage exactly to frame_room for the payload.
        EXPECT_EQ(copy.storage_size(), base_msg_filter::frame_room(c.payload.size()));
        const uint8_t* storage = copy.storage();
        ASSERT_EQ(base_msg_filter::vornsocket_frame(copy, c.head_room), vorn::MSG_COMPLETE);
        // The storage pointer is unchanged: framing ran inside the copy without allocating.
        EXPECT_EQ(copy.storage(), storage);
        // The frame begins after the head room, leaving those bytes free for the caller to write a
        // head in front.
        EXPECT_EQ(copy.rpos(), c.head_room);
        EXPECT_EQ(readable(copy), expected);

        // A buffer holding only the payload has no room for the header, so framing must move it
        // into new storage.
        io_buffer tight = buffer_of(c.payload);
        ASSERT_EQ(base_msg_filter::vornsocket_frame(tight, c.head_room), vorn::MSG_COMPLETE);
        EXPECT_EQ(readable(tight), expected);
        EXPECT_EQ(tight.rpos(), c.head_room);
        // The new storage is at most the frame plus its head room, or the original size if that
        // was kept.
        EXPECT_LE(tight.storage_size(), std::max(c.payload.size(), c.head_room + expected.size()));
    }
}

// Mended: a small payload in a large buffer (a recycled packet keeps up to 4 KiB) is framed into
// a buffer of the frame's size, so that a queued frame, counted by its length against a send
// budget, does not keep the whole storage; up to kSpareStorage more than frame_room stays in
// place.
TEST(FrameInPlace, StorageFarBeyondTheFramesNeedIsNotKept) {
    const bytes payload = text_bytes(30);
    const bytes expected = framed(payload);
    // frame_room plus kSpareStorage is the largest storage kept in place; one byte more forces a
    // frame-sized buffer.
    const std::size_t most_in_place = base_msg_filter::frame_room(payload.size()) + base_msg_filter::kSpareStorage;
    struct storage_case {
        std::size_t storage;
        bool in_place;
    };
    for (const storage_case& c : {storage_case{4096, false}, storage_case{most_in_place + 1, false},
                                  storage_case{most_in_place, true}}) {
        SCOPED_TRACE(c.storage);
        // The payload is written into a buffer with a chosen storage size, so the case decides
        // whether framing keeps it.
        io_buffer buffer(c.storage);
        buffer.append(payload.data(), payload.size());
        const uint8_t* storage = buffer.storage();
        ASSERT_EQ(base_msg_filter::vornsocket_frame(buffer, 0), vorn::MSG_COMPLETE);
        EXPECT_EQ(readable(buffer), expected);
        EXPECT_EQ(buffer.storage() == storage, c.in_place);
        if (!c.in_place) {
            // When storage is replaced, its size is the frame's exact length, with no spare.
            EXPECT_EQ(buffer.storage_size(), expected.size());
        }
    }
}

TEST(FrameInPlace, ACompressedFrameKeepsNoStorageOfItsPayload) {
    // 64 KB that compresses to a few hundred bytes: the queued frame must not hold the 64 KB.
    const bytes payload(65000, 'a');
    const bytes expected = framed(payload);
    ASSERT_LT(expected.size(), 1000u);
    // framing_copy reserves room for the 65000-byte payload. After compression the storage shrinks
    // to the few hundred bytes of the frame.
    io_buffer buffer = base_msg_filter::framing_copy(buffer_of(payload));
    ASSERT_EQ(base_msg_filter::vornsocket_frame(buffer, 0), vorn::MSG_COMPLETE);
    EXPECT_EQ(readable(buffer), expected);
    EXPECT_EQ(buffer.storage_size(), expected.size());
}

TEST(FrameInPlace, RefusalsLeaveTheBufferAsItWas) {
    str_limit_scope scope(65400);
    log_capture logs;
    // The payload is over the 65400 limit: framing is refused, and the readable bytes are left
    // untouched.
    io_buffer over = base_msg_filter::framing_copy(buffer_of(text_bytes(65401)));
    EXPECT_EQ(base_msg_filter::vornsocket_frame(over, 0), vorn::MSG_ERR_SIZE);
    EXPECT_EQ(over.length(), 65401u);
    io_buffer refused(0);
    refused << std::string(70000, 't');
    // framing_copy carries the refused flag over from its source.
    io_buffer copy = base_msg_filter::framing_copy(refused);
    EXPECT_TRUE(copy.str_write_refused());
    EXPECT_EQ(base_msg_filter::vornsocket_frame(copy, 0), vorn::MSG_ERR_SIZE);
    io_buffer empty(0);
    EXPECT_EQ(base_msg_filter::vornsocket_frame(empty, 0), vorn::MSG_ERR_SIZE);
    // Two records: the over-limit drop and the refused-string drop. The empty buffer logs nothing,
    // as in the writer test.
    EXPECT_EQ(logs.records().size(), 2u);
}

TEST(OutPacketFraming, FramedOnceAndReused) {
    auto packet = std::make_shared<out_packet>(std::size_t(0));
    const bytes plain = text_bytes(3000);
    packet->append(plain.data(), plain.size());
    EXPECT_FALSE(packet->isProcessed());
    // The first write compresses the 3000 bytes and stores the frame in processed_buffer, sized
    // exactly to the frame.
    ASSERT_EQ(base_msg_filter::vornsocket_write(packet), vorn::MSG_COMPLETE);
    EXPECT_TRUE(packet->isProcessed());
    EXPECT_EQ(readable(packet->processed_buffer()), raw_frame(1, 3000, deflated(plain)));
    EXPECT_EQ(packet->processed_buffer().storage_size(), packet->processed_buffer().wpos());
    EXPECT_EQ(packet->length(), 3000u);  // the payload is not consumed

    const uint8_t* storage = packet->processed_buffer().storage();
    // Bytes added after framing are never sent: the second write returns the cached frame in the
    // same storage.
    packet->append(std::string("changed later"));
    ASSERT_EQ(base_msg_filter::vornsocket_write(packet), vorn::MSG_COMPLETE);
    EXPECT_EQ(packet->processed_buffer().storage(), storage);
    EXPECT_EQ(readable(packet->processed_buffer()), raw_frame(1, 3000, deflated(plain)));
}

TEST(OutPacketFraming, ContentTypeGoesIntoBitOne) {
    struct content_case {
        out_packet::PacketContentType type;
        std::size_t n;
        uint8_t flag;
    };
    // The flag is bit 0 for compression (size above 256) plus bit 1 for Protobuf content. For
    // example Protobuf at 257 bytes gives 3.
    const content_case cases[] = {{out_packet::Default, 100, 0},
                                  {out_packet::Default, 257, 1},
                                  {out_packet::Protobuf, 100, 2},
                                  {out_packet::Protobuf, 257, 3}};
    for (const auto& c : cases) {
        auto packet = std::make_shared<out_packet>(std::size_t(0));
        packet->set_content_type(c.type);
        const bytes plain = text_bytes(c.n);
        packet->append(plain.data(), plain.size());
        ASSERT_EQ(base_msg_filter::vornsocket_write(packet), vorn::MSG_COMPLETE);
        // Byte 4 follows the 4-byte length, so it is the flag.
        EXPECT_EQ(packet->processed_buffer().data()[4], c.flag) << c.n;
        // Reading a copy of the processed buffer leaves the packet's cached frame untouched.
        io_buffer in(packet->processed_buffer());
        EXPECT_EQ(read_one(in).payload, plain);
    }
}

TEST(OutPacketFraming, DropsAreLoggedOncePerPacketForTheLimitAndEachTimeForRefusedStrings) {
    log_capture logs;
    auto over = std::make_shared<out_packet>(std::size_t(0));
    // A JSON body of exactly 65401 bytes, one over the default limit, with cmd:Role.
    const std::string json = padded_json(65401);
    over->append(json);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(base_msg_filter::vornsocket_write(over), vorn::MSG_ERR_SIZE);
    EXPECT_FALSE(over->isProcessed());
    // Three refused writes log once: the packet remembers that its limit drop was logged.
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].text,
              "[Packet] over hard limit, drop packet, cmd:Role bytes:65401 limit:65400 at:vornsocket_write(out_packet)");

    logs.clear();
    auto refused = std::make_shared<out_packet>(std::size_t(0));
    *refused << uint8_t(2) << std::string(65401, 'r');
    EXPECT_EQ(logs.count("[Packet] string over hard limit"), 1u);
    logs.clear();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(base_msg_filter::vornsocket_write(refused), vorn::MSG_ERR_SIZE);
    EXPECT_FALSE(refused->isProcessed());
    // Unlike the limit drop, a refused string is logged on every write. bytes:1 is the lone
    // uint8_t, and cmd:- means no command was found.
    EXPECT_EQ(logs.records().size(), 3u);
    EXPECT_EQ(logs.records()[2].text,
              "[Packet] string write refused earlier, drop packet. bytes:1 limit:65400 cmd:- at:vornsocket_write(out_packet)");
}

TEST(OutPacketFraming, EmptyOrMissingPacketsAreNotFramed) {
    auto empty = std::make_shared<out_packet>();
    // A default-constructed packet has no payload, and a null pointer is refused the same way.
    EXPECT_EQ(base_msg_filter::vornsocket_write(empty), vorn::MSG_ERR_SIZE);
    EXPECT_FALSE(empty->isProcessed());
    EXPECT_EQ(base_msg_filter::vornsocket_write(std::shared_ptr<out_packet>()), vorn::MSG_ERR_SIZE);
}

// The transport's read buffer has a fixed size; bytes arrive in pieces of any size and frames
// are cut out as soon as they are whole.
TEST(FrameReader, CutsFramesOutOfAStreamArrivingInPieces) {
    std::vector<bytes> payloads;
    const std::size_t sizes[] = {1, 255, 256, 257, 1000, 4096, 30000, 2, 65400};
    uint32_t seed = 11;
    for (std::size_t n : sizes) {
        // Odd sizes use random data and even sizes use text, so both plain and compressed frames
        // occur at sizes around the 256 boundary.
        payloads.push_back(n % 2 ? random_bytes(n, seed++) : text_bytes(n));
    }
    bytes stream;
    for (const auto& p : payloads) {
        const bytes f = framed(p);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // Piece sizes run from one byte at a time up to the whole stream at once.
    const std::size_t pieces[] = {1, 3, 7, 1000, 65544, stream.size()};
    for (std::size_t piece : pieces) {
        SCOPED_TRACE(piece);
        // The read buffer never grows; if it filled before a whole frame could be cut, k would be
        // 0 and the case would fail.
        io_buffer read_buffer(65544 + 9);
        std::vector<bytes> got;
        std::size_t offset = 0;
        while (offset < stream.size()) {
            // Each piece is bounded by the bytes left in the stream and by the free space in the
            // buffer.
            const std::size_t k = std::min({piece, stream.size() - offset, read_buffer.space()});
            ASSERT_GT(k, 0u) << "read buffer full";
            std::memcpy(read_buffer.wdata(), stream.data() + offset, k);
            read_buffer.produce(k);
            offset += k;
            // All whole frames are drained after each piece, because vornsocket_read must also
            // free space for the next one.
            for (;;) {
                io_buffer out;
                const auto status = base_msg_filter::vornsocket_read(read_buffer, out);
                if (status == vorn::MSG_UNCOMPLETE) break;
                ASSERT_EQ(status, vorn::MSG_COMPLETE);
                got.push_back(readable(out));
            }
        }
        EXPECT_EQ(got, payloads);
        // Once the stream ends, every byte has been taken out in frames.
        EXPECT_EQ(read_buffer.length(), 0u);
    }
}

TEST(FrameCodec, CommandHeadForLogLines) {
    struct head_case {
        std::string payload;
        std::string head;
    };
    const std::string far = std::string(125, ' ') + "{\"Cmd\":\"Late.x\"}";
    // The head is the text after a "Cmd" key (spaces and tabs around the colon allowed), up to
    // '.', the closing quote or the end, and at most 64 characters. A Cmd whose value is not a
    // string is skipped and a later one is used. A key placed past the search window (125 spaces
    // in), an empty or dot-first name, or any incomplete key gives "-".
    const head_case cases[] = {
        {"{\"Cmd\":\"Role.logout\",\"Content\":{}}", "Role"},
        {"{\"Cmd\" \t: \t\"Bag.use\"}", "Bag"},
        {"xx{\"a\":1,\"Cmd\":\"Shop\"}", "Shop"},
        {"{\"Cmd\":\".x\"}", "-"},
        {"{\"Cmd\":\"\"}", "-"},
        {"{\"Cmd\":5,\"x\":{\"Cmd\":\"Deep.y\"}}", "Deep"},
        {"no brace", "-"},
        {"{\"Cmd\"", "-"},
        {"{\"Cmd\":", "-"},
        {"{\"Cmd\":\"", "-"},
        {"{\"Cmd\":\"Abc", "Abc"},
        {"{\"Cm\":\"Role.x\"}", "-"},
        {"", "-"},
        {far, "-"},
        {"{\"Cmd\":\"" + std::string(100, 'L') + ".x\"}", std::string(64, 'L')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base_msg_filter::packet_cmd_head(reinterpret_cast<const uint8_t*>(c.payload.data()),
                                                   c.payload.size()),
                  c.head)
            << c.payload;
    }
    // A null pointer gives "-" whatever size is passed.
    EXPECT_EQ(base_msg_filter::packet_cmd_head(nullptr, 10), "-");
}

TEST(FrameCodec, HardLimitTest) {
    // A limit of 0 disables the check; a size equal to the limit is still allowed.
    EXPECT_FALSE(base_msg_filter::packet_over_hard_limit(1000000, 0));
    EXPECT_FALSE(base_msg_filter::packet_over_hard_limit(65400, 65400));
    EXPECT_TRUE(base_msg_filter::packet_over_hard_limit(65401, 65400));
    // The transport read buffer must hold the largest frame with its 9-byte header.
    EXPECT_EQ(vorn::INNER_READ_BUFFER_NEED, base_msg_filter::kHeaderSize + base_msg_filter::kMaxFrameSize);
}

TEST(FrameCodec, MismatchWarningGate) {
    // Far from any wall-clock window another test may have started.
    const uint64_t t0 = 4000000000ull;
    const uint64_t suppressed = base_msg_filter::uncompress_mismatch_suppressed();
    // Ten mismatch warnings are allowed per window. Later ones in the same window return false and
    // add to the suppressed counter: two here.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(base_msg_filter::uncompress_mismatch_should_log(t0 + i)) << i;
    EXPECT_FALSE(base_msg_filter::uncompress_mismatch_should_log(t0 + 10));
    EXPECT_FALSE(base_msg_filter::uncompress_mismatch_should_log(t0 + 59));
    EXPECT_EQ(base_msg_filter::uncompress_mismatch_suppressed(), suppressed + 2);
    // More than 59 seconds after the window began: a new window.
    EXPECT_TRUE(base_msg_filter::uncompress_mismatch_should_log(t0 + 60));
    // The log at t0 + 60 opened a new window, so nine more fit at t0 + 61 and the eleventh is
    // refused.
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(base_msg_filter::uncompress_mismatch_should_log(t0 + 61));
    EXPECT_FALSE(base_msg_filter::uncompress_mismatch_should_log(t0 + 61));
    // A clock that went back starts a new window too.
    EXPECT_TRUE(base_msg_filter::uncompress_mismatch_should_log(t0 - 5));
}
