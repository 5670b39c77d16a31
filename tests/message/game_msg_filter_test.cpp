#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "message/compose_msg_filter.h"
#include "message/game_msg_filter.h"
#include "network/io_buffer.h"
#include "network/websocket_protocol.h"
#include "server/packet/out_packet.h"
#include "support/log_capture.h"
#include "support/run_at_once.h"

using namespace vorn;
using network::io_buffer;
using vorn_test::log_capture;
using vorn_test::run_at_once;
namespace ws = vorn::network::websocket;

namespace {

const std::string kRequest =
    "GET /game HTTP/1.1\r\n"
    "Host: 127.0.0.1:9000\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "\r\n";

std::string be32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

// One frame of the length-prefixed format, written by hand.
std::string plain_frame(const std::string& payload) {
    return be32(uint32_t(payload.size() + 5)) + std::string(1, '\0') + be32(uint32_t(payload.size())) + payload;
}

std::string compressed_frame(const std::string& payload) {
    uLongf size = compressBound(payload.size());
    std::string z(size, '\0');
    compress2(reinterpret_cast<Bytef*>(&z[0]), &size, reinterpret_cast<const Bytef*>(payload.data()),
              payload.size(), 6);
    z.resize(size);
    return be32(uint32_t(z.size() + 5)) + std::string(1, '\1') + be32(uint32_t(payload.size())) + z;
}

// A WebSocket frame as a client sends it: FIN/opcode byte, length, optional mask.
std::string ws_frame(int first_byte, const std::string& payload, bool masked = true,
                     uint32_t key_bytes = 0x3A17C5E2) {
    std::string s(1, static_cast<char>(first_byte));
    const int mask_bit = masked ? 0x80 : 0;
    const size_t n = payload.size();
    if (n < 126) {
        s += static_cast<char>(mask_bit | n);
    } else if (n < 65536) {
        s += static_cast<char>(mask_bit | 126);
        s += static_cast<char>(n >> 8);
        s += static_cast<char>(n);
    } else {
        s += static_cast<char>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) s += static_cast<char>(uint64_t(n) >> shift);
    }
    if (!masked) return s + payload;
    const std::string key = be32(key_bytes);
    s += key;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(payload[i] ^ key[i % 4]);
    return s;
}

template <class Bytes>
std::string unread(const Bytes& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.length());
}

// A connection's read side: bytes arrive in the buffer, the filter takes messages out.
struct stream {
    game_msg_filter filter;
    io_buffer in{0};

    void feed(const std::string& bytes) { in.append(bytes); }

    // One read; the message (if any) in `message`.
    network_message_status read(std::string& message) {
        io_buffer out;
        const auto status = filter.read(in, out);
        message = unread(out);
        return status;
    }

    // Feeds `bytes` one byte per read; every read but the last must ask for more. Returns the
    // last read's status, its message in `message`.
    network_message_status trickle(const std::string& bytes, std::string& message) {
        for (size_t i = 0; i + 1 < bytes.size(); ++i) {
            feed(bytes.substr(i, 1));
            const auto status = read(message);
            if (status != MSG_UNCOMPLETE) {
                ADD_FAILURE() << "status " << status << " at byte " << i;
                return status;
            }
        }
        feed(bytes.substr(bytes.size() - 1));
        return read(message);
    }

    // Reads until the filter asks for more or refuses; returns the messages and the last status.
    std::vector<std::string> drain(network_message_status& last) {
        std::vector<std::string> messages;
        for (;;) {
            std::string m;
            last = read(m);
            if (last != MSG_COMPLETE) return messages;
            if (!m.empty()) messages.push_back(m);
        }
    }

    void upgrade() {
        feed(kRequest);
        std::string m;
        ASSERT_EQ(read(m), MSG_COMPLETE);
        ASSERT_EQ(m, kRequest);
        ASSERT_EQ(filter.type(), game_msg_filter::PT_WEBSOCKET);
    }
};

// A gate that refuses the first time it sees each frame and keeps what it saw.
struct refusing_once_gate : base_msg_filter::frame_gate {
    std::vector<base_msg_filter::frame_head> seen;
    bool admit(const base_msg_filter::frame_head& head) override {
        seen.push_back(head);
        return seen.size() % 2 == 0;
    }
};

io_buffer buffer_of(const std::string& s) {
    io_buffer b(0);
    b.append(s);
    return b;
}

}  // namespace

TEST(GameMsgFilterSniff, FewerThanFourBytesDecideNothing) {
    for (const std::string& bytes : {std::string("GET"), std::string("abc"), std::string(3, '\0'), std::string()}) {
        stream s;
        s.feed(bytes);
        std::string m;
        EXPECT_EQ(s.read(m), MSG_UNCOMPLETE);
        EXPECT_EQ(s.filter.type(), game_msg_filter::PT_NULL);
        EXPECT_EQ(s.in.length(), bytes.size());
    }
}

TEST(GameMsgFilterSniff, UpgradeRequestInPieces) {
    // Every split point of the request, fed in two pieces, and the request byte by byte.
    for (size_t cut = 1; cut < kRequest.size(); ++cut) {
        stream s;
        std::string m;
        s.feed(kRequest.substr(0, cut));
        ASSERT_EQ(s.read(m), MSG_UNCOMPLETE) << cut;
        ASSERT_EQ(s.filter.type(), game_msg_filter::PT_NULL) << cut;
        s.feed(kRequest.substr(cut));
        ASSERT_EQ(s.read(m), MSG_COMPLETE) << cut;
        ASSERT_EQ(m, kRequest) << cut;
        EXPECT_EQ(s.in.length(), 0u);
    }
    stream s;
    std::string m;
    EXPECT_EQ(s.trickle(kRequest, m), MSG_COMPLETE);
    EXPECT_EQ(m, kRequest);
    EXPECT_FALSE(s.filter.has_handshake());
}

TEST(GameMsgFilterSniff, CaseOfGetAndWhatFollowsTheRequest) {
    struct Case {
        const char* name;
        std::string bytes;
        network_message_status status;
        game_msg_filter::ProtocolType type;
        size_t left;  // unread bytes after the call
    };
    const std::string lower = "get /game HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key: k\r\n\r\n";
    const std::string frame = ws_frame(0x82, plain_frame("hi"));
    const Case cases[] = {
        {"lower-case get", lower, MSG_COMPLETE, game_msg_filter::PT_WEBSOCKET, 0},
        {"mixed-case get", "gEt " + lower.substr(4), MSG_COMPLETE, game_msg_filter::PT_WEBSOCKET, 0},
        {"no upper-case G, E or T anywhere", "get /x http/1.1\r\nhost: h\r\n\r\n", MSG_UNCOMPLETE,
         game_msg_filter::PT_NULL, 28},
        {"a frame behind the request stays", kRequest + frame, MSG_COMPLETE, game_msg_filter::PT_WEBSOCKET,
         frame.size()},
        {"a second blank line keeps waiting", kRequest + "x\r\n\r\n", MSG_UNCOMPLETE, game_msg_filter::PT_NULL,
         kRequest.size() + 5},
        // Not "GET ": read as a frame, whose length field is then far too big.
        {"zero byte in the first four", std::string("GE\0 /", 5) + "\r\n\r\n", MSG_ERR_SIZE,
         game_msg_filter::PT_VORN, 9},
    };
    for (const auto& c : cases) {
        stream s;
        s.feed(c.bytes);
        std::string m;
        EXPECT_EQ(s.read(m), c.status) << c.name;
        EXPECT_EQ(s.filter.type(), c.type) << c.name;
        EXPECT_EQ(s.in.length(), c.left) << c.name;
    }
}

// A client trickling a long request one byte per read: each read looks only at what is new,
// so the request costs a few looks per byte instead of one pass over everything per read.
TEST(GameMsgFilterSniff, TrickledLongRequestIsScannedOnce) {
    const std::string pad = "X-Pad: " + std::string(60000, 'p') + "\r\n";
    const std::string request = kRequest.substr(0, kRequest.size() - 2) + pad + "\r\n";
    stream s;
    std::string m;
    ASSERT_EQ(s.trickle(request, m), MSG_COMPLETE);
    EXPECT_EQ(m, request);
    EXPECT_EQ(s.in.length(), 0u);
    EXPECT_LE(s.filter.upgrade_scanner().bytes_examined(), 5 * request.size());
}

TEST(GameMsgFilterSniff, RequestThenFrameInOneRead) {
    stream s;
    s.feed(kRequest + ws_frame(0x82, plain_frame("after")));
    network_message_status last;
    const auto messages = s.drain(last);
    EXPECT_EQ(last, MSG_UNCOMPLETE);
    EXPECT_EQ(messages, (std::vector<std::string>{kRequest, "after"}));
}

TEST(GameMsgFilterPlain, WholeStreamReadAsFrames) {
    stream s;
    // An empty payload still declares a size of 1.
    const std::string empty = be32(5) + std::string(1, '\0') + be32(1);
    s.feed(plain_frame("first") + empty + compressed_frame(std::string(1000, 'z')) +
           plain_frame("GET ").substr(0, 6));
    network_message_status last;
    const auto messages = s.drain(last);
    EXPECT_EQ(s.filter.type(), game_msg_filter::PT_VORN);
    EXPECT_EQ(last, MSG_UNCOMPLETE);
    EXPECT_EQ(messages, (std::vector<std::string>{"first", std::string(1000, 'z')}));
    // A frame whose payload is "GET " is just a frame once the stream is plain.
    s.feed(plain_frame("GET ").substr(6));
    std::string m;
    EXPECT_EQ(s.read(m), MSG_COMPLETE);
    EXPECT_EQ(m, "GET ");
    // Bad frames are the codec's: a length below 5 is a size error.
    s.feed(be32(4) + "xxxx");
    EXPECT_EQ(s.read(m), MSG_ERR_SIZE);
}

TEST(GameMsgFilterWebSocket, BinaryFramesCarryingOneFrame) {
    const std::string big(70000, 'b');
    struct Case {
        const char* name;
        std::string wire;
        std::string message;
    };
    const Case cases[] = {
        {"masked", ws_frame(0x82, plain_frame("hello")), "hello"},
        {"unmasked", ws_frame(0x82, plain_frame("hello"), false), "hello"},
        {"opcode 0 with FIN", ws_frame(0x80, plain_frame("cont")), "cont"},
        {"first fragment", ws_frame(0x02, plain_frame("frag")), "frag"},
        {"reserved bits", ws_frame(0xF2, plain_frame("rsv")), "rsv"},
        {"16-bit length", ws_frame(0x82, plain_frame(std::string(300, 'm'))), std::string(300, 'm')},
        {"64-bit length", ws_frame(0x82, plain_frame(big)), big},
        {"compressed inside", ws_frame(0x82, compressed_frame(big)), big},
    };
    for (const auto& c : cases) {
        stream s;
        s.upgrade();
        s.feed(c.wire);
        std::string m;
        EXPECT_EQ(s.read(m), MSG_COMPLETE) << c.name;
        EXPECT_EQ(m, c.message) << c.name;
        EXPECT_EQ(s.in.length(), 0u) << c.name;
    }
}

TEST(GameMsgFilterWebSocket, FragmentsAreDecodedOneByOne) {
    stream s;
    s.upgrade();
    s.feed(ws_frame(0x02, plain_frame("part one")) + ws_frame(0x00, plain_frame("part two")) +
           ws_frame(0x80, plain_frame("last")));
    network_message_status last;
    EXPECT_EQ(s.drain(last), (std::vector<std::string>{"part one", "part two", "last"}));
    EXPECT_EQ(last, MSG_UNCOMPLETE);
}

TEST(GameMsgFilterWebSocket, FrameArrivingInPieces) {
    const std::string wire = ws_frame(0x82, plain_frame(std::string(200, 'p')));
    for (size_t cut = 1; cut < wire.size(); cut += (cut < 20 ? 1 : 37)) {
        stream s;
        s.upgrade();
        std::string m;
        s.feed(wire.substr(0, cut));
        ASSERT_EQ(s.read(m), MSG_UNCOMPLETE) << cut;
        ASSERT_EQ(s.in.length(), cut) << cut;
        ASSERT_EQ(unread(s.in), wire.substr(0, cut)) << "masked bytes untouched while waiting, cut " << cut;
        s.feed(wire.substr(cut));
        ASSERT_EQ(s.read(m), MSG_COMPLETE) << cut;
        EXPECT_EQ(m, std::string(200, 'p')) << cut;
    }
}

TEST(GameMsgFilterWebSocket, ControlAndUnsupportedFramesAreSkipped) {
    struct Case {
        const char* name;
        std::string wire;
        bool counted;  // in unsupported_frame_counter
    };
    const Case cases[] = {
        {"text", ws_frame(0x81, "{\"a\":1}"), true},
        {"incomplete text", ws_frame(0x01, "te"), true},
        {"pong", ws_frame(0x8A, "pp"), true},
        {"ping", ws_frame(0x89, "ping data"), false},
        {"empty ping", ws_frame(0x89, ""), false},
        {"opcode 3", ws_frame(0x83, "???"), false},
        {"opcode 15 unmasked", ws_frame(0x8F, "zz", false), false},
    };
    for (const auto& c : cases) {
        stream s;
        s.upgrade();
        s.feed(c.wire + ws_frame(0x82, plain_frame("next")));
        const uint64_t before = unsupported_frame_counter().load();
        std::string m;
        EXPECT_EQ(s.read(m), MSG_COMPLETE) << c.name;
        EXPECT_TRUE(m.empty()) << c.name;
        EXPECT_EQ(unsupported_frame_counter().load() - before, c.counted ? 1u : 0u) << c.name;
        // The stream stays in step: the next frame decodes.
        EXPECT_EQ(s.read(m), MSG_COMPLETE) << c.name;
        EXPECT_EQ(m, "next") << c.name;
    }
}

TEST(GameMsgFilterWebSocket, RunOfSmallFramesIsNotMovedFrameByFrame) {
    stream s;
    s.upgrade();
    const std::string ping = ws_frame(0x89, "");
    const std::string binary = ws_frame(0x82, plain_frame("m"));
    std::string wire;
    for (int i = 0; i < 16; ++i) wire += ping + binary;
    const std::string partial = binary.substr(0, 5);
    s.feed(wire + partial);

    std::string m;
    ASSERT_EQ(s.read(m), MSG_COMPLETE);
    EXPECT_TRUE(m.empty());
    // The frames behind the ping stay where they are.
    EXPECT_EQ(s.in.rpos(), ping.size());
    ASSERT_EQ(s.read(m), MSG_COMPLETE);
    EXPECT_EQ(m, "m");
    EXPECT_EQ(s.in.rpos(), ping.size() + binary.size());

    network_message_status last;
    EXPECT_EQ(s.drain(last), std::vector<std::string>(15, "m"));
    EXPECT_EQ(last, MSG_UNCOMPLETE);
    // Waiting for the rest of the last frame: it starts the buffer, still masked.
    EXPECT_EQ(s.in.rpos(), 0u);
    EXPECT_EQ(unread(s.in), partial);
}

TEST(GameMsgFilterWebSocket, UnknownOpcodeLogsFrameError) {
    stream s;
    s.upgrade();
    log_capture logs;
    s.feed(ws_frame(0x8B, "x"));
    std::string m;
    EXPECT_EQ(s.read(m), MSG_COMPLETE);
    EXPECT_EQ(logs.count_leveled("error|WebSocketPacketReader::recv: frame is error!"), 1u);
}

// 60 KB of frames with reserved opcodes: every frame is skipped, but the error line is written
// at most 600 times a minute for the whole process.
TEST(GameMsgFilterWebSocket, ReservedOpcodeLineIsRateLimited) {
    stream s;
    s.upgrade();
    log_capture logs;
    const int opcodes[] = {0x3, 0x4, 0x5, 0x6, 0x7, 0xB, 0xC, 0xD, 0xE, 0xF};
    constexpr int kFrames = 10000;
    for (int i = 0; i < kFrames; ++i) {
        s.feed(ws_frame(0x80 | opcodes[i % 10], ""));
        std::string m;
        ASSERT_EQ(s.read(m), MSG_COMPLETE) << i;
        ASSERT_TRUE(m.empty());
    }
    EXPECT_EQ(s.in.length(), 0u);
    const size_t lines = logs.count_leveled("error|WebSocketPacketReader::recv: frame is error!");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 600u);
}

TEST(GameMsgFilterWebSocket, UnsupportedFrameLineAtFirstAndEveryThousandth) {
    stream s;
    s.upgrade();
    log_capture logs;
    const uint64_t before = unsupported_frame_counter().load();
    // Enough frames to pass the next multiple of 1000.
    const uint64_t frames = 1000 - before % 1000 + 1;
    const std::string text = ws_frame(0x81, "t");
    std::vector<uint64_t> expected;
    for (uint64_t i = 1; i <= frames; ++i) {
        if (should_log_unsupported_frame(before + i)) expected.push_back(before + i);
        s.feed(text);
        std::string m;
        ASSERT_EQ(s.read(m), MSG_COMPLETE);
    }
    const auto lines = log_capture::leveled(logs.matching("Does not support"));
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], "error|WebSocketPacketReader::recv: Does not support FRAME_TYPE129! total=" +
                                std::to_string(expected[i]));
    }
    EXPECT_TRUE(should_log_unsupported_frame(1));
    EXPECT_FALSE(should_log_unsupported_frame(2));
    EXPECT_TRUE(should_log_unsupported_frame(2000));
    EXPECT_FALSE(should_log_unsupported_frame(1999));
}

TEST(GameMsgFilterWebSocket, ClosingStatuses) {
    struct Case {
        const char* name;
        std::string wire;
        network_message_status status;
    };
    const std::string two = plain_frame("a") + plain_frame("b");
    const Case cases[] = {
        {"close", ws_frame(0x88, ""), MSG_CLOSE},
        {"close with code", ws_frame(0x88, "\x03\xE8"), MSG_CLOSE},
        // Over the cap: refused from the header alone, before any payload.
        {"one byte over the cap", std::string("\x82\xFF\0\0\0\0\0\x06\x3D\xA9", 10), MSG_ERR_SIZE},
        {"huge length", std::string("\x82\x7F\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10), MSG_ERR_SIZE},
        // A binary frame must carry exactly one whole frame.
        {"empty binary", ws_frame(0x82, ""), MSG_LOGIC_ERROR},
        {"three bytes", ws_frame(0x82, "abc"), MSG_LOGIC_ERROR},
        {"half a frame", ws_frame(0x82, plain_frame("hello").substr(0, 7)), MSG_LOGIC_ERROR},
        {"two frames", ws_frame(0x82, two), MSG_LOGIC_ERROR},
        {"frame plus a byte", ws_frame(0x82, plain_frame("x") + "!"), MSG_LOGIC_ERROR},
        {"length field huge", ws_frame(0x82, be32(0xFFFFFFF0u) + "12345"), MSG_LOGIC_ERROR},
        {"fragment with half a frame", ws_frame(0x02, plain_frame("hello").substr(0, 9)), MSG_LOGIC_ERROR},
        // One whole frame that the codec refuses is the codec's size error.
        {"inner length below 5", ws_frame(0x82, be32(4) + "abcd"), MSG_ERR_SIZE},
        {"inner declared size 0", ws_frame(0x82, be32(6) + std::string("\0\0\0\0\0x", 6)), MSG_ERR_SIZE},
    };
    for (const auto& c : cases) {
        stream s;
        s.upgrade();
        log_capture logs;
        s.feed(c.wire);
        std::string m;
        EXPECT_EQ(s.read(m), c.status) << c.name;
        EXPECT_TRUE(m.empty()) << c.name;
        if (c.status == MSG_LOGIC_ERROR) {
            const auto lines = log_capture::leveled(logs.matching("[WsBadFrame]"));
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(lines[0].rfind("error|[WsBadFrame] binary frame does not carry exactly one frame, closing "
                                     "-- payload_len:" + std::to_string(c.wire.size() - 6), 0), 0u)
                << lines[0];
        }
        // They end the connection at once: a gate that would refuse them is never asked.
        stream gated;
        gated.upgrade();
        gated.feed(c.wire);
        refusing_once_gate gate;
        io_buffer out;
        EXPECT_EQ(gated.filter.read(gated.in, out, &gate), c.status) << c.name;
        EXPECT_TRUE(gate.seen.empty()) << c.name;
    }
}

TEST(GameMsgFilterWebSocket, RxDiagnosticLineForEveryParse) {
    stream s;
    s.upgrade();
    log_capture logs;
    const std::string wire = ws_frame(0x89, "1234567890");
    // Fewer than four bytes are not parsed at all.
    s.feed(wire.substr(0, 3));
    std::string m;
    ASSERT_EQ(s.read(m), MSG_UNCOMPLETE);
    s.feed(wire.substr(3, 2));
    ASSERT_EQ(s.read(m), MSG_UNCOMPLETE);
    s.feed(wire.substr(5));
    ASSERT_EQ(s.read(m), MSG_COMPLETE);
    const auto lines = log_capture::leveled(logs.matching("[WsRx] frame rx"));
    ASSERT_LE(lines.size(), 2u);
    if (lines.size() < 2) {
        // ctest runs every test in a process of its own; a run of the whole program may have
        // spent the process-wide budget of these lines in earlier tests.
        GTEST_SKIP() << "[WsRx] line budget of this process already spent";
    }
    EXPECT_EQ(lines[0],
              "warning|[WsRx] frame rx -- type:INCOMPLETE(65024) opcode:9 fin:1 masked:1 payload_len:10 "
              "buffered:5 incomplete:1 over_limit:0 notable:1");
    EXPECT_EQ(lines[1],
              "warning|[WsRx] frame rx -- type:PING(25) opcode:9 fin:1 masked:1 payload_len:10 buffered:16 "
              "incomplete:0 over_limit:0 notable:0");
}

TEST(GameMsgFilterWrite, PlainClients) {
    game_msg_filter f;
    network::send_queue q;
    // Before the first bytes are classified the data is framed for plain TCP.
    EXPECT_EQ(f.write(buffer_of("early"), q), MSG_COMPLETE);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(unread(q.back()), plain_frame("early"));

    EXPECT_EQ(f.write(buffer_of(""), q), MSG_NONE);
    EXPECT_EQ(q.size(), 1u);

    // Over the packet hard limit: the codec refuses, nothing is queued.
    EXPECT_EQ(f.write(buffer_of(std::string(65401, 'h')), q), MSG_ERR_SIZE);
    EXPECT_EQ(q.size(), 1u);
}

TEST(GameMsgFilterWrite, WebSocketClients) {
    stream s;
    s.upgrade();
    network::send_queue q;
    // The first write after the upgrade is the 101 reply: raw.
    const std::string reply = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
    EXPECT_EQ(s.filter.write(buffer_of(reply), q), MSG_COMPLETE);
    EXPECT_TRUE(s.filter.has_handshake());
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(unread(q.back()), reply);

    // Then one unmasked binary frame around one frame, shortest length form.
    EXPECT_EQ(s.filter.write(buffer_of("msg"), q), MSG_COMPLETE);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(unread(q.back()), ws_frame(0x82, plain_frame("msg"), false));

    for (size_t n : {116u, 117u, 256u, 257u, 65000u}) {
        const std::string payload(n, 'q');
        EXPECT_EQ(s.filter.write(buffer_of(payload), q), MSG_COMPLETE) << n;
        // Read it back the way a client does: header, then the frame inside.
        stream back;
        back.upgrade();
        back.feed(unread(q.back()));
        std::string m;
        EXPECT_EQ(back.read(m), MSG_COMPLETE) << n;
        EXPECT_EQ(m, payload) << n;
    }
    // Payload 116 gives a 125-byte frame (7-bit length); 117 gives 126 (16-bit).
    EXPECT_EQ(s.filter.write(buffer_of(std::string(116, 'a')), q), MSG_COMPLETE);
    EXPECT_EQ(q.back().length(), 2u + 125u);
    EXPECT_EQ(s.filter.write(buffer_of(std::string(117, 'a')), q), MSG_COMPLETE);
    EXPECT_EQ(q.back().length(), 4u + 126u);

    log_capture logs;
    const size_t queued = q.size();
    EXPECT_EQ(s.filter.write(buffer_of(std::string(65401, 'h')), q), MSG_ERR_SIZE);
    EXPECT_EQ(q.size(), queued);
    EXPECT_EQ(logs.count_leveled("error|[Packet] vornsocket_write failed, drop websocket frame. res:8"), 1u);
    EXPECT_EQ(s.filter.write(buffer_of(""), q), MSG_NONE);
    EXPECT_EQ(q.size(), queued);
}

TEST(GameMsgFilterWrite, QueuedSmallFrameHoldsOnlyItsBytes) {
    // A slow client's send queue holds many frames: each keeps what it needs, not a page.
    network::send_queue q;
    game_msg_filter plain;
    ASSERT_EQ(plain.write(buffer_of("small"), q), MSG_COMPLETE);
    EXPECT_EQ(q.back().owned().storage_size(), plain_frame("small").size());

    stream s;
    s.upgrade();
    ASSERT_EQ(s.filter.write(buffer_of("HTTP/1.1 101 Switching Protocols\r\n\r\n"), q), MSG_COMPLETE);
    ASSERT_EQ(s.filter.write(buffer_of("small"), q), MSG_COMPLETE);
    // The frame behind room for the longest header, of which 2 bytes are used.
    EXPECT_EQ(unread(q.back()), ws_frame(0x82, plain_frame("small"), false));
    EXPECT_EQ(q.back().owned().storage_size(), ws::kMaxServerHeaderSize + plain_frame("small").size());
}

TEST(GameMsgFilterWrite, SharedPacketFanOut) {
    auto packet = std::make_shared<out_packet>();
    packet->append(std::string(1000, 's'));
    ASSERT_EQ(game_msg_filter::static_websocket_write(packet), MSG_COMPLETE);
    ASSERT_TRUE(packet->isProcessed());

    stream a, b;
    a.upgrade();
    b.upgrade();
    network::send_queue qa, qb;
    ASSERT_EQ(a.filter.write(buffer_of("reply"), qa), MSG_COMPLETE);  // the 101 goes first
    EXPECT_EQ(a.filter.write(packet, qa), MSG_COMPLETE);
    EXPECT_EQ(b.filter.write(packet, qb), MSG_COMPLETE);
    ASSERT_EQ(qa.size(), 2u);
    ASSERT_EQ(qb.size(), 1u);
    EXPECT_EQ(unread(qa.back()), unread(qb.back()));
    // Both queues refer to the packet's own WebSocket frame: nothing was copied.
    for (const network::queued_frame* queued : {&qa.back(), &qb.back()}) {
        ASSERT_TRUE(queued->shared());
        EXPECT_EQ(queued->data(), packet->websocket_frame());
        EXPECT_EQ(queued->length(), packet->websocket_frame_size());
    }
    EXPECT_EQ(packet.use_count(), 3);
    // The queued bytes are one binary frame around one compressed frame of the payload.
    stream client;
    client.upgrade();
    client.feed(unread(qb.back()));
    std::string m;
    EXPECT_EQ(client.read(m), MSG_COMPLETE);
    EXPECT_EQ(m, std::string(1000, 's'));

    // Plain clients never get a shared packet.
    stream plain;
    plain.feed(plain_frame("x"));
    ASSERT_EQ(plain.read(m), MSG_COMPLETE);
    log_capture logs;
    network::send_queue qp;
    EXPECT_EQ(plain.filter.write(packet, qp), MSG_LOGIC_ERROR);
    EXPECT_TRUE(qp.empty());
    EXPECT_EQ(logs.count_leveled("error|数据发送错误 type_ != PT_WEBSOCKET, type_:1"), 1u);
    game_msg_filter undecided;
    EXPECT_EQ(undecided.write(packet, qp), MSG_LOGIC_ERROR);
    EXPECT_EQ(logs.count_leveled("error|数据发送错误 type_ != PT_WEBSOCKET, type_:0"), 1u);

    // A packet never framed is refused without a line; an empty one is nothing to send.
    logs.clear();
    auto raw = std::make_shared<out_packet>();
    raw->append(std::string("unframed"));
    EXPECT_EQ(b.filter.write(raw, qb), MSG_LOGIC_ERROR);
    EXPECT_EQ(b.filter.write(std::make_shared<out_packet>(0), qb), MSG_NONE);
    EXPECT_EQ(qb.size(), 1u);
    EXPECT_TRUE(log_capture::leveled(logs.records()).empty());
}

// One packet goes to WebSocket clients and to inner links alike: the WebSocket form never
// replaces the plain frame, and framing it again changes nothing.
TEST(GameMsgFilterWrite, SharedPacketKeepsItsPlainFrame) {
    auto packet = std::make_shared<out_packet>();
    packet->append(std::string(1000, 'k'));
    ASSERT_EQ(game_msg_filter::static_websocket_write(packet), MSG_COMPLETE);
    stream s;
    s.upgrade();
    network::send_queue q;
    ASSERT_EQ(s.filter.write(buffer_of("reply"), q), MSG_COMPLETE);
    ASSERT_EQ(s.filter.write(packet, q), MSG_COMPLETE);
    const std::string first = unread(q.back());
    ASSERT_EQ(game_msg_filter::static_websocket_write(packet), MSG_COMPLETE);
    ASSERT_EQ(s.filter.write(packet, q), MSG_COMPLETE);
    EXPECT_EQ(unread(q.back()), first);

    network::send_queue inner;
    ASSERT_EQ(compose_msg_filter().write(packet, inner), MSG_COMPLETE);
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(ws_frame(0x82, unread(inner[0]), false), first);
    io_buffer out;
    io_buffer inner_frame(inner[0].length(), inner[0].data());
    ASSERT_EQ(compose_msg_filter().read(inner_frame, out), MSG_COMPLETE);
    EXPECT_EQ(unread(out), std::string(1000, 'k'));
}

// Several senders fan one packet out at the same time, each to its own WebSocket clients:
// every client gets the same whole frame.
TEST(GameMsgFilterWrite, SharedPacketFannedOutFromManyThreadsAtOnce) {
    constexpr int kSenders = 6;
    for (int round = 0; round < 40; ++round) {
        const std::string text(20000 + round, static_cast<char>('a' + round % 26));
        auto packet = std::make_shared<out_packet>(0);
        packet->append(text);
        stream clients[kSenders];
        network::send_queue queues[kSenders];
        for (int i = 0; i < kSenders; ++i) {
            clients[i].upgrade();
            ASSERT_EQ(clients[i].filter.write(buffer_of("reply"), queues[i]), MSG_COMPLETE);
        }
        std::string sent[kSenders];
        run_at_once(kSenders, [&](int i) {
            if (game_msg_filter::static_websocket_write(packet) == MSG_COMPLETE &&
                clients[i].filter.write(packet, queues[i]) == MSG_COMPLETE)
                sent[i] = unread(queues[i].back());
        });
        stream client;
        client.upgrade();
        client.feed(sent[0]);
        std::string m;
        ASSERT_EQ(client.read(m), MSG_COMPLETE) << round;
        EXPECT_EQ(m, text) << round;
        for (const std::string& bytes : sent) EXPECT_EQ(bytes, sent[0]) << round;
    }
}

TEST(GameMsgFilterWrite, FailedSharedFramingIsNotFannedOut) {
    auto packet = std::make_shared<out_packet>();
    packet->append(std::string(65401, 'h'));  // over the default hard limit
    log_capture logs;
    EXPECT_EQ(game_msg_filter::static_websocket_write(packet), MSG_ERR_SIZE);
    EXPECT_EQ(logs.count_leveled("error|[Packet] vornsocket_write failed, drop websocket packet. res:8"), 1u);
    stream s;
    s.upgrade();
    network::send_queue q;
    ASSERT_EQ(s.filter.write(buffer_of("reply"), q), MSG_COMPLETE);
    EXPECT_EQ(s.filter.write(packet, q), MSG_LOGIC_ERROR);
    EXPECT_EQ(q.size(), 1u);
}

TEST(GameMsgFilterState, ClearStartsOver) {
    stream s;
    s.upgrade();
    network::send_queue q;
    ASSERT_EQ(s.filter.write(buffer_of("reply"), q), MSG_COMPLETE);
    ASSERT_TRUE(s.filter.has_handshake());
    s.filter.clear();
    EXPECT_EQ(s.filter.type(), game_msg_filter::PT_NULL);
    EXPECT_FALSE(s.filter.has_handshake());
    // A new connection on the same filter may speak plain frames.
    io_buffer in = buffer_of(plain_frame("new"));
    io_buffer out;
    EXPECT_EQ(s.filter.read(in, out), MSG_COMPLETE);
    EXPECT_EQ(unread(out), "new");
    EXPECT_EQ(s.filter.type(), game_msg_filter::PT_VORN);
}

// A request left unfinished on a reused filter does not weigh on the next connection's.
TEST(GameMsgFilterState, ClearForgetsAnUnfinishedRequest) {
    stream s;
    s.feed(kRequest + "x\r\n\r\n");  // two blank lines: never an upgrade request
    std::string m;
    ASSERT_EQ(s.read(m), MSG_UNCOMPLETE);
    s.filter.clear();
    s.in.clear();
    s.feed(kRequest);
    EXPECT_EQ(s.read(m), MSG_COMPLETE);
    EXPECT_EQ(m, kRequest);
    EXPECT_EQ(s.filter.type(), game_msg_filter::PT_WEBSOCKET);
}

// Garbage after the upgrade never crashes and never loops: every MSG_COMPLETE consumed bytes,
// and a refusal ends the connection.
TEST(GameMsgFilterBadInput, RandomBytesAfterUpgrade) {
    std::mt19937 rng(1234);
    for (int round = 0; round < 300; ++round) {
        stream s;
        s.upgrade();
        std::string garbage(1 + rng() % 600, '\0');
        for (auto& c : garbage) c = static_cast<char>(rng() & 0xFF);
        // Keep lengths small now and then so that whole frames occur.
        if (garbage.size() > 1 && round % 2) garbage[1] = static_cast<char>(garbage[1] & 0x8F);
        s.feed(garbage);
        for (int step = 0; step < 1000; ++step) {
            const size_t before = s.in.length();
            std::string m;
            const auto status = s.read(m);
            if (status != MSG_COMPLETE) break;
            ASSERT_LT(s.in.length(), before) << "round " << round;
        }
    }
}

// The gate sees a frame's head before anything of it is decoded, plain or inside a WebSocket
// frame: a refused frame stays in the buffer as it came (still masked, still compressed) and is
// read whole once admitted; the upgrade request is not offered to it.
TEST(GameMsgFilterGate, HeadSeenBeforeDecoding) {
    const std::string big(100000, '\0');
    struct gate_case {
        const char* name;
        std::string frame;
        std::string message;
        base_msg_filter::frame_head head;
    };
    const gate_case cases[] = {
        {"plain heartbeat", plain_frame(std::string(1, '\0')), std::string(1, '\0'), {0, 1, 1, 0}},
        {"plain game frame", plain_frame("\x02rest"), "\x02rest", {0, 5, 5, 2}},
        {"compressed heartbeat", compressed_frame(big), big,
         {1, 100000, compressed_frame(big).size() - 9, static_cast<uint8_t>(compressed_frame(big)[9])}},
    };
    for (const bool websocket : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (websocket ? " over WebSocket" : ""));
            stream s;
            if (websocket) s.upgrade();
            const std::string wire = websocket ? ws_frame(0x82, c.frame) : c.frame;
            s.feed(wire);
            refusing_once_gate gate;
            io_buffer out;
            ASSERT_EQ(s.filter.read(s.in, out, &gate), MSG_HOLD);
            EXPECT_EQ(unread(s.in), wire);
            EXPECT_EQ(out.length(), 0u);
            EXPECT_EQ(out.storage_size(), io_buffer().storage_size());
            ASSERT_EQ(s.filter.read(s.in, out, &gate), MSG_COMPLETE);
            EXPECT_EQ(unread(out), c.message);
            ASSERT_EQ(gate.seen.size(), 2u);
            EXPECT_EQ(gate.seen[0].flag, c.head.flag);
            EXPECT_EQ(gate.seen[0].declared, c.head.declared);
            EXPECT_EQ(gate.seen[0].stored, c.head.stored);
            EXPECT_EQ(gate.seen[0].first, c.head.first);
            EXPECT_EQ(gate.seen[0].kind, base_msg_filter::frame_head::carrier::frame);
        }
    }
}

// On WebSocket the frames that carry no frame are shown to the gate before they are skipped:
// only their kind and payload size. A refused one stays as it came and counts nowhere yet; once
// admitted it is skipped (and counted where it is counted) and the stream goes on.
TEST(GameMsgFilterGate, FramesCarryingNoneAreShownBeforeTheyAreSkipped) {
    using carrier = base_msg_filter::frame_head::carrier;
    struct skip_case {
        const char* name;
        std::string wire;
        carrier kind;
        std::size_t stored;
        bool counted;  // in unsupported_frame_counter
    };
    const skip_case cases[] = {
        {"ping", ws_frame(0x89, "ping data"), carrier::ws_ping, 9, false},
        {"empty ping", ws_frame(0x89, ""), carrier::ws_ping, 0, false},
        {"ping of 200 bytes", ws_frame(0x89, std::string(200, 'p')), carrier::ws_ping, 200, false},
        {"pong", ws_frame(0x8A, "pp"), carrier::ws_pong, 2, true},
        {"text", ws_frame(0x81, "{\"a\":1}"), carrier::ws_skipped, 7, true},
        {"incomplete text", ws_frame(0x01, "te"), carrier::ws_skipped, 2, true},
        {"opcode 3", ws_frame(0x83, "???"), carrier::ws_skipped, 3, false},
        {"opcode 15 unmasked", ws_frame(0x8F, "zz", false), carrier::ws_skipped, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stream s;
        s.upgrade();
        const std::string wire = c.wire + ws_frame(0x82, plain_frame("next"));
        s.feed(wire);
        refusing_once_gate gate;
        io_buffer out;
        const uint64_t before = unsupported_frame_counter().load();
        ASSERT_EQ(s.filter.read(s.in, out, &gate), MSG_HOLD);
        EXPECT_EQ(unread(s.in), wire);
        EXPECT_EQ(unsupported_frame_counter().load(), before);
        ASSERT_EQ(s.filter.read(s.in, out, &gate), MSG_COMPLETE);
        EXPECT_EQ(out.length(), 0u);
        EXPECT_EQ(unsupported_frame_counter().load() - before, c.counted ? 1u : 0u);
        ASSERT_EQ(gate.seen.size(), 2u);
        EXPECT_EQ(gate.seen[0].kind, c.kind);
        EXPECT_EQ(gate.seen[0].stored, c.stored);
        EXPECT_EQ(gate.seen[0].flag, 0);
        EXPECT_EQ(gate.seen[0].declared, 0u);
        // The stream stays in step: the next frame is offered, then decoded.
        ASSERT_EQ(s.filter.read(s.in, out, &gate), MSG_HOLD);
        ASSERT_EQ(s.filter.read(s.in, out, &gate), MSG_COMPLETE);
        EXPECT_EQ(unread(out), "next");
        EXPECT_EQ(gate.seen.back().kind, carrier::frame);
    }
}

// A closing connection's unread frames are dropped whole and counted, without decoding: plain
// frames, and WebSocket binary frames (a ping is dropped, not counted); a partial frame stays.
TEST(GameMsgFilterGate, WholeFramesDroppedAndCounted) {
    const std::string frames = plain_frame("a") + compressed_frame(std::string(5000, 'c')) + plain_frame("b");
    stream plain;
    plain.feed(frames + plain_frame("partial").substr(0, 7));
    std::string m;
    ASSERT_EQ(plain.read(m), MSG_COMPLETE);
    EXPECT_EQ(plain.filter.drop_whole_frames(plain.in), 2u);
    EXPECT_EQ(plain.in.length(), 7u);

    stream ws;
    ws.upgrade();
    ws.feed(ws_frame(0x82, plain_frame("a")) + ws_frame(0x89, "p") + ws_frame(0x82, compressed_frame("zz")) +
            ws_frame(0x82, plain_frame("c")).substr(0, 3));
    EXPECT_EQ(ws.filter.drop_whole_frames(ws.in), 2u);
    EXPECT_EQ(ws.in.length(), 3u);
}
