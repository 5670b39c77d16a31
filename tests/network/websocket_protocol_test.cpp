/*
 * Tests the WebSocket helpers: the upgrade handshake reply, recognition of an upgrade request both
 * in one call and incrementally through upgrade_request_scanner, frame header parsing with
 * get_frame, header building with make_frame, unmasking in place, frame type names, and the
 * rate-limited receive log. byte_buffer values built from strings feed get_frame and
 * decoding_datas. unread shows what lies between the read and write positions, so the tests can
 * see how much each call consumed. Expected accept values come from OpenSSL rather than from the
 * code under test.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "network/log_rate_limit.h"
#include "network/websocket_protocol.h"
#include "shared/byte_buffer.h"
#include "shared/strutil.h"
#include "support/log_capture.h"

using namespace vorn;
using namespace vorn::network::websocket;
using vorn_test::log_capture;

namespace {

byte_buffer buffer_of(const std::string& s) {
    // The buffer starts at read position 0 with the string as its unread bytes.
    byte_buffer b(0);
    b.append(s);
    return b;
}

std::string unread(const byte_buffer& b) {
    // Only the bytes from the read position to the write position; moving rpos changes what this
    // returns.
    return std::string(reinterpret_cast<const char*>(b.data()), b.length());
}

std::string bytes(std::initializer_list<int> v) {
    std::string s;
    // Each int is narrowed to char, so values 0x80 to 0xFF give single raw bytes.
    for (int c : v) s += static_cast<char>(c);
    return s;
}

// Base64 of the SHA-1 of a text, computed with OpenSSL.
std::string accept_of(const std::string& hashed) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // SHA-1 gives a 20-byte digest. EVP_EncodeBlock turns it into 28 Base64 characters plus a
    // terminating zero, well inside the 64-byte buffer.
    EVP_Digest(hashed.data(), hashed.size(), md, &len, EVP_sha1(), nullptr);
    unsigned char out[64] = {};
    EVP_EncodeBlock(out, md, static_cast<int>(len));
    return reinterpret_cast<char*>(out);
}

std::string reply_for(const std::string& accept) {
    // The reply must match byte for byte, including lower-case header names, their order and the
    // closing blank line.
    return "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nsec-websocket-accept: " + accept +
           "\r\nupgrade: websocket\r\n\r\n";
}

const std::string kRfcRequest =
    "GET /chat HTTP/1.1\r\n"
    "Host: server.example.com\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Origin: http://example.com\r\n"
    "Sec-WebSocket-Protocol: chat, superchat\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "\r\n";

}  // namespace

// RFC 6455 section 1.3.
TEST(WebSocketHandshake, RfcExampleGivesExactReply) {
    byte_buffer out(0);
    // The RFC gives this accept value for the sample key.
    ASSERT_TRUE(websocket_protocol::handshake(kRfcRequest, out));
    EXPECT_EQ(unread(out), reply_for("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
}

TEST(WebSocketHandshake, RequestVariants) {
    const std::string line = "GET / HTTP/1.1\r\n";
    // Every accept is the hash of the key value followed by this GUID, except where a zero byte
    // cuts the text.
    const std::string guid = kWebSocketGuid;
    struct Case {
        const char* name;
        std::string request;
        bool ok;
        std::string hashed;  // the text whose digest is the accept value
    };
    // The accepted cases show a later key replacing an earlier one, only one blank after the colon
    // being dropped, and a line whose value holds ": " defining nothing. They also show that
    // hashing stops at a zero byte, so "ab" is hashed without the GUID. The failing cases show
    // that Host and Sec-WebSocket-Key are matched case-sensitively, and that exactly one blank
    // line must end the request.
    const Case cases[] = {
        {"minimal", line + "Host: h\r\nSec-WebSocket-Key: abc\r\n\r\n", true, "abc" + guid},
        {"later key wins", line + "Sec-WebSocket-Key: one\r\nHost: h\r\nSec-WebSocket-Key: two\r\n\r\n", true,
         "two" + guid},
        {"two blanks keep one", line + "Host: h\r\nSec-WebSocket-Key:  abc\r\n\r\n", true, " abc" + guid},
        {"origin plays no part", line + "Host: h\r\nOrigin: x\r\nSec-WebSocket-Key: abc\r\n\r\n", true, "abc" + guid},
        {"old origin plays no part", line + "Host: h\r\nSec-WebSocket-Origin: x\r\nSec-WebSocket-Key: abc\r\n\r\n",
         true, "abc" + guid},
        {"value holding ': ' defines nothing",
         line + "Host: h\r\nSec-WebSocket-Key: k\r\nSec-WebSocket-Key: a: b\r\n\r\n", true, "k" + guid},
        {"zero byte ends the hashed text",
         line + "Host: h\r\nSec-WebSocket-Key: ab" + std::string(1, '\0') + "cd\r\n\r\n", true, "ab"},
        {"lower-case key name", line + "Host: h\r\nsec-websocket-key: abc\r\n\r\n", false, ""},
        {"no host", line + "Sec-WebSocket-Key: abc\r\n\r\n", false, ""},
        {"lower-case host", line + "host: h\r\nSec-WebSocket-Key: abc\r\n\r\n", false, ""},
        {"no blank after colon", line + "Host:h\r\nSec-WebSocket-Key: abc\r\n\r\n", false, ""},
        {"no blank line", line + "Host: h\r\nSec-WebSocket-Key: abc\r\n", false, ""},
        {"two blank lines", line + "Host: h\r\nSec-WebSocket-Key: abc\r\n\r\n\r\n\r\n", false, ""},
        {"empty", "", false, ""},
    };
    for (const auto& c : cases) {
        byte_buffer out(0);
        // Starting from "keep" proves the reply is appended after it, and that a refused request
        // adds nothing.
        out.append(std::string("keep"));
        EXPECT_EQ(websocket_protocol::handshake(c.request, out), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(unread(out), "keep" + reply_for(accept_of(c.hashed))) << c.name;
        } else {
            EXPECT_EQ(unread(out), "keep") << c.name;
        }
    }
}

TEST(WebSocketHandshake, Recognition) {
    const std::pair<std::string, bool> cases[] = {
        {kRfcRequest, true},
        // Only single characters are tested, not header names.
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: h\r\n", false},
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n\r\n", true},  // one occurrence, then "\r\n"
        {"GET / HTTP/1.1\r\n\r\n", false},                // none of the key's characters
        // No upper-case G, E or T anywhere.
        {"get / http/1.1\r\nhost: h\r\n\r\n", false},
        {"get / HTTP/1.1\r\nhost: h\r\n\r\n", true},
        // None of the characters of "Sec-WebSocket-Key".
        {"GET\r\n\r\n", false},
        {"", false},
    };
    // Recognition tests only whether any single character of "Sec-WebSocket-Key" and any of "GET"
    // appear, and whether the text splits on "\r\n\r\n" into exactly two parts.
    for (const auto& c : cases) EXPECT_EQ(websocket_protocol::is_websocket_protocol(c.first), c.second) << c.first;
}

// A request read in pieces is judged at every piece as the whole text read so far would be:
// the same character tests, and the blank lines counted as a search from the start finds them.
TEST(WebSocketHandshake, RecognitionInPieces) {
    const std::string texts[] = {
        kRfcRequest,
        kRfcRequest + "trailing",
        "GET / HTTP/1.1\r\nHost: h\r\n\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: h\r\n\r\n\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: h\r\n\r\r\n\r\n\n",
        "\r\n\r\n\r\n\r\nGET",
        "get / http/1.1\r\nhost: h\r\n\r\nlate T",
        "get / http/1.1\r\nhost: h\r\n\r\nlate T\r\n\r\n",
        std::string("GET /\0x\r\nHost: h\r\n\r\n", 21),
    };
    // What the text as a whole gives, computed directly.
    auto whole = [](const std::string& t) {
        // find_first_of matches any one character of its argument, not the whole word.
        return t.find_first_of("Sec-WebSocket-Key") != std::string::npos &&
               t.find_first_of("GET") != std::string::npos &&
               strutil::vorn_splits(t, "\r\n\r\n", true).size() == 2;
    };
    for (const std::string& text : texts) {
        // Piece sizes 1, 2, 3 and 5, plus the whole text, cut the separators and the upper-case
        // letters at every offset.
        for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(5), text.size()}) {
            upgrade_request_scanner scanner;
            // Each step shows the scanner the entire prefix read so far, not only the new bytes,
            // and stops once the full text has been shown.
            for (size_t end = std::min(piece, text.size());; end = std::min(end + piece, text.size())) {
                const std::string seen = text.substr(0, end);
                const bool expected = whole(seen);
                ASSERT_EQ(scanner.scan(seen), expected) << text << " piece " << piece << " end " << end;
                ASSERT_EQ(websocket_protocol::is_websocket_protocol(seen), expected) << seen;
                if (expected) {
                    // request_size ends just after the first blank line; for kRfcRequest that is
                    // the whole request.
                    EXPECT_EQ(scanner.request_size(), seen.find("\r\n\r\n") + 4) << seen;
                }
                if (end == text.size()) break;
            }
        }
    }
    // The same bytes scanned again change nothing; reset starts over.
    upgrade_request_scanner scanner;
    EXPECT_TRUE(scanner.scan(kRfcRequest));
    EXPECT_TRUE(scanner.scan(kRfcRequest));
    // A second blank line makes the split three parts, so the same scanner now answers false.
    EXPECT_FALSE(scanner.scan(kRfcRequest + "\r\n\r\n"));
    scanner.reset();
    EXPECT_TRUE(scanner.scan(kRfcRequest));
}

// Each byte is looked at a bounded number of times however the request is cut.
TEST(WebSocketHandshake, ScannerLooksAtNewBytesOnly) {
    // The first upper-case G, E or T is near the end, so that character test reads nearly all.
    const std::string text = "get /" + std::string(40000, 'x') + " HTTP/1.1\r\nhost: h\r\n\r\n";
    upgrade_request_scanner whole;
    EXPECT_TRUE(whole.scan(text));
    // Scanning the whole text at once may look at each byte at most twice.
    EXPECT_LE(whole.bytes_examined(), 2 * text.size());

    upgrade_request_scanner trickled;
    // Every shorter prefix lacks the blank line, so each call must return false.
    for (size_t end = 1; end < text.size(); ++end) ASSERT_FALSE(trickled.scan(std::string_view(text).substr(0, end)));
    EXPECT_TRUE(trickled.scan(text));
    EXPECT_EQ(trickled.request_size(), text.size());
    // Up to 5 looks per byte over about 40,000 calls shows each call works on new bytes, not on
    // the whole prefix again.
    EXPECT_LE(trickled.bytes_examined(), 5 * text.size());
}

namespace {

struct FrameCase {
    const char* name;
    std::string wire;
    FrameType type;
    uint8_t opcode, fin, masked;
    // The 7-bit length value from the second byte; 126 and 127 select the 16-bit and 64-bit
    // extended lengths.
    int32_t length_field;
    uint64_t payload_length;
    // get_frame advances rpos past the header only once the whole frame is present; an incomplete
    // frame leaves it at 0.
    size_t consumed;  // read position after the call
};

void check_frame(const FrameCase& c) {
    byte_buffer b = buffer_of(c.wire);
    websocket_header h;
    EXPECT_EQ(websocket_protocol::get_frame(b, h), c.type) << c.name;
    EXPECT_EQ(h.msg_frame_type_, c.type) << c.name;
    // For input of two bytes or fewer that is still incomplete, the header fields are not
    // compared.
    if (c.type != INCOMPLETE_FRAME || c.wire.size() > 2) {
        EXPECT_EQ(h.msg_opcode_, c.opcode) << c.name;
        EXPECT_EQ(h.msg_fin_, c.fin) << c.name;
        EXPECT_EQ(h.msg_masked_, c.masked) << c.name;
        EXPECT_EQ(h.msg_length_field_, c.length_field) << c.name;
    }
    EXPECT_EQ(h.msg_payload_length_, c.payload_length) << c.name;
    EXPECT_EQ(b.rpos(), c.consumed) << c.name;
    // get_frame never writes to the buffer, so the write position stays at the wire size.
    EXPECT_EQ(b.wpos(), c.wire.size()) << c.name;
}

}  // namespace

TEST(WebSocketFrame, EveryOpcodeWithAndWithoutFin) {
    for (int opcode = 0; opcode < 16; ++opcode) {
        for (int fin = 0; fin < 2; ++fin) {
            FrameType expected = ERROR_FRAME;
            // Opcode 0 is treated like opcode 2. For these and opcode 1, fin chooses the complete
            // or incomplete type; fin does not change the other types.
            if (opcode == 0 || opcode == 2) expected = fin ? BINARY_FRAME : INCOMPLETE_BINARY_FRAME;
            if (opcode == 1) expected = fin ? TEXT_FRAME : INCOMPLETE_TEXT_FRAME;
            if (opcode == 8) expected = CLOSE_FRAME;
            if (opcode == 9) expected = PING_FRAME;
            if (opcode == 10) expected = PONG_FRAME;
            const std::string name = "opcode " + std::to_string(opcode) + " fin " + std::to_string(fin);
            // Two payload bytes; reserved bits set on every other case change nothing.
            const int rsv = (opcode % 2) ? 0x70 : 0;
            // Each frame is fin/rsv/opcode, length 2 and two bytes; even ERROR_FRAME cases consume
            // the 2-byte header.
            check_frame({name.c_str(), bytes({(fin << 7) | rsv | opcode, 2, 'a', 'b'}), expected, uint8_t(opcode),
                         uint8_t(fin), 0, 2, 2, 2});
        }
    }
}

TEST(WebSocketFrame, LengthsMasksAndIncompleteInput) {
    const std::string key = bytes({0x11, 0x22, 0x33, 0x44});
    const std::string p126(126, 'x'), p65535(65535, 'y'), p65536(65536, 'z');
    // In "64-bit over the cap", bytes 0x06 0x3D 0xA9 give 6*65536 + 61*256 + 169 = 409001. That is
    // one over the 409000 limit; the header is still consumed, 10 bytes. In "64-bit huge", 0xFF
    // sets the mask bit and length 127, and a length with its top bit set fails before the mask
    // key is read. "trailing bytes stay" consumes only its own 2-byte header and leaves the
    // payload and the next frame in the buffer.
    const FrameCase cases[] = {
        {"nothing", "", INCOMPLETE_FRAME, 0, 0, 0, 0, 0, 0},
        {"one byte", bytes({0x82}), INCOMPLETE_FRAME, 0, 0, 0, 0, 0, 0},
        {"two bytes announcing a payload", bytes({0x82, 1}), INCOMPLETE_FRAME, 0, 0, 0, 0, 0, 0},
        {"empty payload needs a third byte", bytes({0x82, 0}), INCOMPLETE_FRAME, 0, 0, 0, 0, 0, 0},
        {"empty payload", bytes({0x82, 0, 0x82}), BINARY_FRAME, 2, 1, 0, 0, 0, 2},
        {"7-bit 125", bytes({0x82, 125}) + std::string(125, 'p'), BINARY_FRAME, 2, 1, 0, 125, 125, 2},
        {"7-bit payload short", bytes({0x82, 5, 'a'}), INCOMPLETE_FRAME, 2, 1, 0, 5, 5, 0},
        {"16-bit: 3 bytes", bytes({0x82, 126, 0}), INCOMPLETE_FRAME, 2, 1, 0, 126, 0, 0},
        {"16-bit 126", bytes({0x82, 126, 0, 126}) + p126, BINARY_FRAME, 2, 1, 0, 126, 126, 4},
        {"16-bit 65535", bytes({0x82, 126, 0xFF, 0xFF}) + p65535, BINARY_FRAME, 2, 1, 0, 126, 65535, 4},
        {"16-bit payload short", bytes({0x82, 126, 0, 126}) + "abc", INCOMPLETE_FRAME, 2, 1, 0, 126, 126, 0},
        {"64-bit: 9 bytes", bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0}), INCOMPLETE_FRAME, 2, 1, 0, 127, 0, 0},
        {"64-bit 65536", bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}) + p65536, BINARY_FRAME, 2, 1, 0, 127, 65536, 10},
        {"64-bit over the cap", bytes({0x82, 127, 0, 0, 0, 0, 0, 0x06, 0x3D, 0xA9}), ERROR_FRAME, 2, 1, 0, 127,
         409001, 10},
        {"64-bit huge", bytes({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}), ERROR_FRAME, 2, 1, 1, 127,
         0x8000000000000000ull, 10},
        {"masked, key missing", bytes({0x82, 0x82, 0x11, 0x22, 0x33, 'a'}), INCOMPLETE_FRAME, 2, 1, 1, 2, 2, 0},
        {"masked", bytes({0x82, 0x82}) + key + "ab", BINARY_FRAME, 2, 1, 1, 2, 2, 6},
        {"masked 16-bit", bytes({0x82, 0xFE, 0, 126}) + key + p126, BINARY_FRAME, 2, 1, 1, 126, 126, 8},
        {"masked close", bytes({0x88, 0x80}) + key, CLOSE_FRAME, 8, 1, 1, 0, 0, 6},
        {"trailing bytes stay", bytes({0x82, 1, 'a', 0x82, 1}), BINARY_FRAME, 2, 1, 0, 1, 1, 2},
    };
    for (const auto& c : cases) check_frame(c);
}

TEST(WebSocketFrame, MaskKeptInWireOrder) {
    byte_buffer b = buffer_of(bytes({0x82, 0x81, 0x11, 0x22, 0x33, 0x44, 'q'}));
    websocket_header h;
    ASSERT_EQ(websocket_protocol::get_frame(b, h), BINARY_FRAME);
    // msg_mask_ holds the four key bytes in memory in the order they came off the wire.
    const auto* key = reinterpret_cast<const uint8_t*>(&h.msg_mask_);
    EXPECT_EQ(key[0], 0x11);
    EXPECT_EQ(key[3], 0x44);

    byte_buffer plain = buffer_of(bytes({0x82, 1, 'q'}));
    websocket_header fresh;
    ASSERT_EQ(websocket_protocol::get_frame(plain, fresh), BINARY_FRAME);
    // An unmasked frame leaves the mask at zero.
    EXPECT_EQ(fresh.msg_mask_, 0u);
}

TEST(WebSocketFrame, CapIsInclusiveAndOverCapWarns) {
    // The same encoding as in the over-the-cap case, ending in 0xA8, so the length is exactly
    // 409000.
    const std::string at_cap_header = bytes({0x82, 127, 0, 0, 0, 0, 0, 0x06, 0x3D, 0xA8});
    byte_buffer b = buffer_of(at_cap_header + std::string(409000, 'c'));
    websocket_header h;
    log_capture logs;
    EXPECT_EQ(websocket_protocol::get_frame(b, h), BINARY_FRAME);
    EXPECT_EQ(h.msg_payload_length_, 409000u);
    // A frame at the cap is accepted without a warning.
    EXPECT_EQ(logs.count_leveled("exceeds the limit"), 0u);

    byte_buffer over = buffer_of(bytes({0x82, 127, 0, 0, 0, 0, 0, 0x06, 0x3D, 0xA9}));
    websocket_header h2;
    EXPECT_EQ(websocket_protocol::get_frame(over, h2), ERROR_FRAME);
    // The over-cap frame gives exactly one warning, with both the length and the limit in its
    // text.
    const auto lines = log_capture::leveled(logs.matching("getFrame"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "warning|websocket_protocol::getFrame: msglen exceeds the limit! msglen=(409001), maxlen=409000.\n");
}

TEST(WebSocketFrame, MakeFrameHeaders) {
    struct Case {
        size_t payload;
        std::string header;
    };
    // Lengths up to 125 fit in the second byte, 126 to 65535 use the 16-bit form, and larger
    // lengths use the 64-bit form. All headers are unmasked binary frames.
    const Case cases[] = {
        {0, bytes({0x82, 0})},
        {1, bytes({0x82, 1})},
        {125, bytes({0x82, 125})},
        {126, bytes({0x82, 126, 0, 126})},
        {65535, bytes({0x82, 126, 0xFF, 0xFF})},
        {65536, bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0})},
        {409000, bytes({0x82, 127, 0, 0, 0, 0, 0, 0x06, 0x3D, 0xA8})},
    };
    for (const auto& c : cases) {
        byte_buffer payload = buffer_of(std::string(c.payload, 'p'));
        byte_buffer out(0);
        // make_frame writes only the header into out and returns its size; the payload buffer is
        // left unread.
        EXPECT_EQ(websocket_protocol::make_frame(BINARY_FRAME, payload, out), int(c.header.size())) << c.payload;
        EXPECT_EQ(unread(out), c.header) << c.payload;
        EXPECT_EQ(payload.length(), c.payload);

        // The header parses back to the same frame once the payload follows (an empty payload
        // needs one more byte behind it to be parsed at all).
        out.append(std::string(c.payload, 'p'));
        if (c.payload == 0) out.append(std::string("+"));
        websocket_header h;
        EXPECT_EQ(websocket_protocol::get_frame(out, h), BINARY_FRAME) << c.payload;
        EXPECT_EQ(h.msg_payload_length_, c.payload);
        EXPECT_EQ(h.msg_masked_, 0);
        // After parsing, the header is consumed and only the payload, or the single '+', remains.
        EXPECT_EQ(out.length(), c.payload == 0 ? 1u : c.payload);
    }
}

TEST(WebSocketFrame, UnmaskingInPlace) {
    const uint8_t key[4] = {0xA1, 0x07, 0x5C, 0xFF};
    uint32_t mask;
    // memcpy keeps the key bytes in wire order, matching how get_frame stores msg_mask_.
    std::memcpy(&mask, key, 4);
    // Lengths run from 0 through values just below, at and above 4, 8 and 16, plus larger ones.
    for (size_t len : {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 100, 1001}) {
        std::string plain;
        for (size_t i = 0; i < len; ++i) plain += static_cast<char>((i * 37 + 5) & 0xFF);
        std::string masked = plain;
        // Masking is XOR with key[i % 4], so applying the same key again recovers the plain bytes.
        for (size_t i = 0; i < len; ++i) masked[i] = static_cast<char>(masked[i] ^ key[i % 4]);

        // Bytes before the read position and after the payload are not touched.
        byte_buffer b = buffer_of("HEAD" + masked + "TAIL");
        b.rpos(4);
        // With the masked flag at 1, len bytes from the read position are unmasked in place. HEAD
        // before it and TAIL after it stay unchanged.
        EXPECT_TRUE(websocket_protocol::decoding_datas(b, len, 1, mask));
        EXPECT_EQ(unread(b), plain + "TAIL") << len;
        b.rpos(0);
        EXPECT_EQ(unread(b).substr(0, 4), "HEAD");

        byte_buffer untouched = buffer_of(masked);
        // With the flag at 0 the bytes are left as they are, still returning true.
        EXPECT_TRUE(websocket_protocol::decoding_datas(untouched, len, 0, mask));
        EXPECT_EQ(unread(untouched), masked) << len;
    }
}

TEST(WebSocketFrame, TypeNames) {
    const std::pair<int32_t, const char*> cases[] = {
        {NEXT_FRAME, "NEXT"}, {END_FRAME, "END"}, {ERROR_FRAME, "ERROR"}, {INCOMPLETE_FRAME, "INCOMPLETE"},
        {OPENING_FRAME, "OPENING"}, {CLOSING_FRAME, "CLOSING"}, {INCOMPLETE_TEXT_FRAME, "INCOMPLETE_TEXT"},
        {INCOMPLETE_BINARY_FRAME, "INCOMPLETE_BINARY"}, {TEXT_FRAME, "TEXT"}, {BINARY_FRAME, "BINARY"},
        {PING_FRAME, "PING"}, {PONG_FRAME, "PONG"}, {CLOSE_FRAME, "CLOSE"}, {3, "UNKNOWN"}, {-1, "UNKNOWN"},
    };
    // Values with no name, such as 3 and -1, give "UNKNOWN".
    for (const auto& c : cases) EXPECT_STREQ(ws_frame_type_name(c.first), c.second) << c.first;
}

TEST(WebSocketRxLog, LineTextsAndImportance) {
    struct Case {
        FrameType type;
        uint8_t opcode, fin, masked;
        uint64_t payload;
        size_t buffered;
        bool over;
        const char* line;
    };
    // Every line is at warning level and shows the numeric type value in parentheses. Here notable
    // is 1 for TEXT, CLOSE, INCOMPLETE, ERROR, INCOMPLETE_BINARY and BINARY payloads of 16384
    // bytes or more. It is 0 for PING, PONG and smaller BINARY payloads. incomplete:1 appears only
    // for INCOMPLETE_FRAME, not INCOMPLETE_BINARY_FRAME.
    const Case cases[] = {
        {PING_FRAME, 9, 1, 1, 10, 16, false,
         "warning|[WsRx] frame rx -- type:PING(25) opcode:9 fin:1 masked:1 payload_len:10 buffered:16 "
         "incomplete:0 over_limit:0 notable:0"},
        {BINARY_FRAME, 2, 1, 0, 16383, 16387, false,
         "warning|[WsRx] frame rx -- type:BINARY(130) opcode:2 fin:1 masked:0 payload_len:16383 buffered:16387 "
         "incomplete:0 over_limit:0 notable:0"},
        {BINARY_FRAME, 2, 1, 1, 16384, 16392, false,
         "warning|[WsRx] frame rx -- type:BINARY(130) opcode:2 fin:1 masked:1 payload_len:16384 buffered:16392 "
         "incomplete:0 over_limit:0 notable:1"},
        {PONG_FRAME, 10, 1, 1, 0, 6, false,
         "warning|[WsRx] frame rx -- type:PONG(26) opcode:10 fin:1 masked:1 payload_len:0 buffered:6 "
         "incomplete:0 over_limit:0 notable:0"},
        {TEXT_FRAME, 1, 1, 1, 3, 9, false,
         "warning|[WsRx] frame rx -- type:TEXT(129) opcode:1 fin:1 masked:1 payload_len:3 buffered:9 "
         "incomplete:0 over_limit:0 notable:1"},
        {CLOSE_FRAME, 8, 1, 1, 2, 8, false,
         "warning|[WsRx] frame rx -- type:CLOSE(8) opcode:8 fin:1 masked:1 payload_len:2 buffered:8 "
         "incomplete:0 over_limit:0 notable:1"},
        {INCOMPLETE_FRAME, 2, 1, 0, 5, 3, false,
         "warning|[WsRx] frame rx -- type:INCOMPLETE(65024) opcode:2 fin:1 masked:0 payload_len:5 buffered:3 "
         "incomplete:1 over_limit:0 notable:1"},
        {ERROR_FRAME, 2, 1, 0, 409001, 10, true,
         "warning|[WsRx] frame rx -- type:ERROR(65280) opcode:2 fin:1 masked:0 payload_len:409001 buffered:10 "
         "incomplete:0 over_limit:1 notable:1"},
        {INCOMPLETE_BINARY_FRAME, 0, 0, 1, 1, 7, false,
         "warning|[WsRx] frame rx -- type:INCOMPLETE_BINARY(2) opcode:0 fin:0 masked:1 payload_len:1 buffered:7 "
         "incomplete:0 over_limit:0 notable:1"},
    };
    for (const auto& c : cases) {
        // A fresh limiter per case (60-second window, 60 normal lines, 600 notable) keeps earlier
        // cases from using up the allowance.
        network::log_rate_limit fresh(60, 60, 600);
        log_capture logs;
        ws_rx_log_frame(fresh, c.type, c.opcode, c.fin, c.masked, c.payload, c.buffered, c.over);
        EXPECT_EQ(log_capture::leveled(logs.records()), std::vector<std::string>{c.line});
    }
}

TEST(WebSocketRxLog, ProcessLimiterSettings) {
    // The process-wide limiter used for receive logging has the same settings as the fresh ones
    // above.
    EXPECT_EQ(g_ws_rx_limit.window_seconds(), 60u);
    EXPECT_EQ(g_ws_rx_limit.normal_max(), 60u);
    EXPECT_EQ(g_ws_rx_limit.notable_max(), 600u);
}

TEST(WebSocketRxLog, OrdinaryLinesCappedWhileNotableGoOn) {
    network::log_rate_limit limit(60, 60, 600);
    log_capture logs;
    // Of 70 ordinary lines in one window, only the first 60 are written.
    for (int i = 0; i < 70; ++i) ws_rx_log_frame(limit, BINARY_FRAME, 2, 1, 1, 10, 16, false);
    EXPECT_EQ(logs.count_leveled("type:BINARY"), 60u);
    // Notable lines have their own allowance, so these still appear after the normal one is spent.
    for (int i = 0; i < 5; ++i) ws_rx_log_frame(limit, TEXT_FRAME, 1, 1, 1, 10, 16, false);
    EXPECT_EQ(logs.count_leveled("type:TEXT"), 5u);
    EXPECT_EQ(logs.count_leveled("window summary"), 0u);
}

// The summary comes once the window rolled over, before the first line allowed in the new
// window, with the count refused in the old one. The new window is begun by a call stamped a
// window later; the wall clock then stands before its start, which keeps it current.
TEST(WebSocketRxLog, SummaryAfterWindowRollsOver) {
    // A normal allowance of 2 makes suppression show after three lines.
    network::log_rate_limit limit(60, 2, 600);
    log_capture logs;
    // Two pings are written and three are refused within this window.
    for (int i = 0; i < 5; ++i) ws_rx_log_frame(limit, PING_FRAME, 9, 1, 1, 0, 6, false);
    ASSERT_EQ(logs.count_leveled("type:PING"), 2u);
    // The call dated one window later opens a new window and counts itself as one allowed normal
    // line.
    ASSERT_TRUE(limit.allow(false, network::log_rate_limit::now_seconds() + 60));

    // This line takes the second slot of the new window, after the summary of the 3 refused lines.
    // The next call is refused, which leaves 4 lines in all.
    ws_rx_log_frame(limit, PING_FRAME, 9, 1, 1, 0, 6, false);
    ws_rx_log_frame(limit, PING_FRAME, 9, 1, 1, 0, 6, false);
    const auto lines = log_capture::leveled(logs.records());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2],
              "warning|[WsRx] window summary -- suppressed:3 window_s:60 normal_max:2 notable_max:600 "
              "at:ws_rx_log_frame");
    EXPECT_NE(lines[3].find("type:PING(25)"), std::string::npos);
}
