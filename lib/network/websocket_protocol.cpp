/*
 * Implements the server side of the WebSocket handshake and frame codec, plus rate-limited receive
 * logging. upgrade_request_scanner checks a growing request buffer incrementally, and
 * is_websocket_protocol runs a fresh scanner over a whole string. handshake parses the header
 * lines and appends the 101 reply carrying the base64 SHA-1 accept value. get_frame reads one
 * frame header at the buffer's read position and advances past the header and mask, leaving the
 * payload for decoding_datas to unmask in place. make_frame_header emits the shortest unmasked
 * length form, and ws_rx_log_frame decides whether each parse result is worth a warning line under
 * a log_rate_limit.
 */
#include "network/websocket_protocol.h"

#include <cstring>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "helper/boost_logger.h"
#include "shared/crypto/base64.h"
#include "shared/crypto/sha1.h"
#include "shared/strutil.h"

namespace vorn {
namespace network {
namespace websocket {

const char* const kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

log_rate_limit g_ws_rx_limit(60, 60, 600);

namespace {

const char kHeaderEnd[] = "\r\n\r\n";
constexpr std::size_t kHeaderEndSize = sizeof(kHeaderEnd) - 1;

// Reads `bytes` bytes as a big-endian unsigned number, e.g. {0x01, 0x00} gives 256.
uint64_t load_be(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

bool upgrade_request_scanner::scan(std::string_view text) {
    if (text.size() > char_tested_) {
        // find_first_of matches any single character of the set, not the whole word, and once a
        // flag is set these tests are skipped.
        if (!key_char_) key_char_ = text.find_first_of("Sec-WebSocket-Key", char_tested_) != text.npos;
        if (!get_char_) get_char_ = text.find_first_of("GET", char_tested_) != text.npos;
        bytes_examined_ += text.size() - char_tested_;
        char_tested_ = text.size();
    }
    // Blank lines are counted as a left-to-right search finds them, each search starting
    // behind the previous find; a third one changes nothing.
    while (blank_lines_ < 2 && search_from_ + kHeaderEndSize <= text.size()) {
        // The loop condition keeps text.size() at least search_from_ + 4, so the subtraction below
        // cannot underflow.
        const std::size_t at = text.find(std::string_view(kHeaderEnd, kHeaderEndSize), search_from_);
        if (at == text.npos) {
            bytes_examined_ += text.size() - search_from_;
            // Backs up 3 bytes so a terminator split across reads is still found: a 10-byte text
            // without one resumes at 7, and the next scan sees "\r\n\r" plus the new "\n".
            search_from_ = text.size() - (kHeaderEndSize - 1);
            break;
        }
        bytes_examined_ += at + kHeaderEndSize - search_from_;
        // Only the first terminator sets the request size; a second one makes blank_lines_ 2,
        // which fails the test below for good.
        if (++blank_lines_ == 1) request_size_ = at + kHeaderEndSize;
        search_from_ = at + kHeaderEndSize;
    }
    return key_char_ && get_char_ && blank_lines_ == 1;
}

bool websocket_protocol::is_websocket_protocol(const std::string& data) {
    return upgrade_request_scanner().scan(data);
}

bool websocket_protocol::handshake(const std::string& data, byte_buffer& buffer) {
    // Exactly two parts are required: the header block and whatever follows the first "\r\n\r\n".
    const auto parts = strutil::vorn_splits(data, kHeaderEnd, true);
    if (parts.size() != 2) return false;

    std::unordered_map<std::string, std::string> headers;
    // A line without exactly one ": " split is ignored, and a repeated name keeps its last value.
    for (const auto& line : strutil::vorn_splits(parts[0], "\r\n", true)) {
        auto kv = strutil::vorn_splits(line, ": ", true);
        if (kv.size() == 2) headers[std::move(kv[0])] = std::move(kv[1]);
    }
    const auto key = headers.find("Sec-WebSocket-Key");
    if (key == headers.end()) return false;
    if (headers.find("Host") == headers.end()) return false;

    SHA1 sha;
    // The client key and the GUID are hashed as one string.
    sha << (key->second + kWebSocketGuid).c_str();
    uint32_t words[5] = {};
    sha.Result(words);
    std::string digest(20, '\0');
    // SHA1 gives five 32-bit words; each is written most significant byte first to form the
    // 20-byte digest, e.g. 0x01020304 becomes 01 02 03 04.
    for (int i = 0; i < 5; ++i) {
        for (int b = 0; b < 4; ++b) digest[i * 4 + b] = static_cast<char>(words[i] >> (24 - 8 * b));
    }
    buffer.append(fmt::format("HTTP/1.1 101 Switching Protocols\r\n"
                              "connection: upgrade\r\n"
                              "sec-websocket-accept: {}\r\n"
                              "upgrade: websocket\r\n\r\n",
                              Base64::encode64(digest)));
    return true;
}

FrameType websocket_protocol::get_frame(byte_buffer& buffer, websocket_header& header) {
    const size_t n = buffer.length();
    // Two bytes or fewer count as incomplete, and nothing is consumed.
    if (n <= 2) return header.msg_frame_type_ = INCOMPLETE_FRAME;

    const auto* p = reinterpret_cast<const uint8_t*>(buffer.data());
    header.msg_fin_ = (p[0] >> 7) & 1;
    header.msg_opcode_ = p[0] & 0x0F;
    header.msg_masked_ = (p[1] >> 7) & 1;
    header.msg_length_field_ = p[1] & 0x7F;

    size_t header_size = 2;
    // Example: 0x81 0x7E 0x01 0x00 gives FIN 1, opcode 1, unmasked, length field 126, so the
    // 16-bit form yields a payload of 256 bytes and a header of 4 bytes.
    if (header.msg_length_field_ < 126) {
        header.msg_payload_length_ = static_cast<uint64_t>(header.msg_length_field_);
    } else if (header.msg_length_field_ == 126) {
        if (n < 4) return header.msg_frame_type_ = INCOMPLETE_FRAME;
        header.msg_payload_length_ = load_be(p + 2, 2);
        header_size = 4;
    } else {
        if (n < 10) return header.msg_frame_type_ = INCOMPLETE_FRAME;
        header.msg_payload_length_ = load_be(p + 2, 8);
        header_size = 10;
        // Only the 64-bit form can exceed the limit, since the 16-bit form tops out at 65535.
        if (header.msg_payload_length_ > kMaxPayloadLength) {
            VORN_LOG(warning) << fmt::format(
                "websocket_protocol::getFrame: msglen exceeds the limit! msglen=({}), maxlen={}.\n",
                header.msg_payload_length_, kMaxPayloadLength);
            // Skips just the header so the caller can see the error; the payload itself is not
            // consumed.
            buffer.rpos(buffer.rpos() + header_size);
            return header.msg_frame_type_ = ERROR_FRAME;
        }
    }

    // Both lengths are at most 409000 + 14 here, so the sums cannot overflow.
    const uint64_t key_size = header.msg_masked_ ? 4 : 0;
    if (n < header_size + key_size + header.msg_payload_length_) {
        return header.msg_frame_type_ = INCOMPLETE_FRAME;
    }
    // The key is copied as raw bytes, so msg_mask_ holds them in wire order whatever the host byte
    // order.
    if (header.msg_masked_) std::memcpy(&header.msg_mask_, p + header_size, 4);
    // Advances past the header and key only; the payload stays unread for decoding_datas.
    buffer.rpos(buffer.rpos() + header_size + key_size);

    // Opcode 0 (continuation) is reported like opcode 2, so fragments are not told apart from
    // binary data.
    switch (header.msg_opcode_) {
    case 0x0:
    case 0x2:
        header.msg_frame_type_ = header.msg_fin_ ? BINARY_FRAME : INCOMPLETE_BINARY_FRAME;
        break;
    case 0x1:
        header.msg_frame_type_ = header.msg_fin_ ? TEXT_FRAME : INCOMPLETE_TEXT_FRAME;
        break;
    case 0x8:
        header.msg_frame_type_ = CLOSE_FRAME;
        break;
    case 0x9:
        header.msg_frame_type_ = PING_FRAME;
        break;
    case 0xA:
        header.msg_frame_type_ = PONG_FRAME;
        break;
    default:
        header.msg_frame_type_ = ERROR_FRAME;
        break;
    }
    return header.msg_frame_type_;
}

int websocket_protocol::make_frame(FrameType frame_type, const byte_buffer& inBuffer, byte_buffer& outBuffer) {
    uint8_t head[kMaxServerHeaderSize];
    // Only the header is appended; the returned count includes whatever outBuffer already held.
    outBuffer.append(head, make_frame_header(frame_type, inBuffer.length(), head));
    return static_cast<int>(outBuffer.length());
}

std::size_t websocket_protocol::make_frame_header(FrameType frame_type, uint64_t length, uint8_t* out) {
    std::size_t size = 0;
    out[size++] = static_cast<uint8_t>(frame_type & 0xFF);
    // Example: 300 bytes needs the 16-bit form, giving 126, 0x01, 0x2C and a size of 4.
    if (length < 126) {
        out[size++] = static_cast<uint8_t>(length);
    } else if (length < 65536) {
        out[size++] = 126;
        out[size++] = static_cast<uint8_t>(length >> 8);
        out[size++] = static_cast<uint8_t>(length);
    } else {
        out[size++] = 127;
        // The 64-bit length is written most significant byte first, giving a size of 10.
        for (int shift = 56; shift >= 0; shift -= 8) out[size++] = static_cast<uint8_t>(length >> shift);
    }
    return size;
}

bool websocket_protocol::decoding_datas(byte_buffer& buffer, uint64_t length, uint8_t msg_masked, uint32_t msg_mask) {
    if (msg_masked == 0) return true;
    auto* p = reinterpret_cast<uint8_t*>(buffer.data());
    // The key repeats every 4 bytes, so 8 bytes at a time use it twice in memory order.
    const uint64_t key8 = (static_cast<uint64_t>(msg_mask) << 32) | msg_mask;
    uint64_t i = 0;
    // Both halves of key8 hold the same four key bytes, so XORing a word copied from memory
    // matches the key byte by byte on any byte order.
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        word ^= key8;
        std::memcpy(p + i, &word, 8);
    }
    const auto* key = reinterpret_cast<const uint8_t*>(&msg_mask);
    // i starts the tail on a multiple of 8, so i & 3 stays aligned with the key; for a length of
    // 11, bytes 8 to 10 use key[0] to key[2].
    for (; i < length; ++i) p[i] ^= key[i & 3];
    return true;
}

const char* ws_frame_type_name(int32_t frame_type) {
    switch (frame_type) {
    case NEXT_FRAME: return "NEXT";
    case END_FRAME: return "END";
    case ERROR_FRAME: return "ERROR";
    case INCOMPLETE_FRAME: return "INCOMPLETE";
    case OPENING_FRAME: return "OPENING";
    case CLOSING_FRAME: return "CLOSING";
    case INCOMPLETE_TEXT_FRAME: return "INCOMPLETE_TEXT";
    case INCOMPLETE_BINARY_FRAME: return "INCOMPLETE_BINARY";
    case TEXT_FRAME: return "TEXT";
    case BINARY_FRAME: return "BINARY";
    case PING_FRAME: return "PING";
    case PONG_FRAME: return "PONG";
    case CLOSE_FRAME: return "CLOSE";
    default: return "UNKNOWN";
    }
}

void ws_rx_log_frame(FrameType frame_type, uint8_t opcode, uint8_t fin, uint8_t masked,
                     uint64_t payload_length, size_t buffered, bool over_limit) {
    ws_rx_log_frame(g_ws_rx_limit, frame_type, opcode, fin, masked, payload_length, buffered, over_limit);
}

void ws_rx_log_frame(log_rate_limit& limit, FrameType frame_type, uint8_t opcode, uint8_t fin,
                     uint8_t masked, uint64_t payload_length, size_t buffered, bool over_limit) {
    const bool incomplete = frame_type == INCOMPLETE_FRAME;
    // Incomplete, error, close, text, fragmented, over-limit and large frames count as notable, so
    // only complete binary, ping and pong frames of 16383 bytes or fewer are ordinary.
    const bool notable = incomplete || over_limit || frame_type == ERROR_FRAME ||
                         frame_type == CLOSE_FRAME || frame_type == TEXT_FRAME ||
                         frame_type == INCOMPLETE_TEXT_FRAME || frame_type == INCOMPLETE_BINARY_FRAME ||
                         payload_length > kNotablePayloadLength;
    if (!limit.allow(notable)) return;
    // The summary reports the lines suppressed in the previous window before the first line of the
    // new one.
    if (limit.consume_rollover()) {
        VORN_LOG(warning) << "[WsRx] window summary -- suppressed:" << limit.take_suppressed()
                          << " window_s:" << limit.window_seconds() << " normal_max:" << limit.normal_max()
                          << " notable_max:" << limit.notable_max() << " at:ws_rx_log_frame";
    }
    VORN_LOG(warning) << "[WsRx] frame rx -- type:" << ws_frame_type_name(frame_type) << "("
                      << static_cast<int32_t>(frame_type) << ")"
                      << " opcode:" << unsigned(opcode) << " fin:" << unsigned(fin)
                      << " masked:" << unsigned(masked) << " payload_len:" << payload_length
                      << " buffered:" << buffered << " incomplete:" << (incomplete ? 1 : 0)
                      << " over_limit:" << (over_limit ? 1 : 0) << " notable:" << (notable ? 1 : 0);
}

}  // namespace websocket
}  // namespace network
}  // namespace vorn
