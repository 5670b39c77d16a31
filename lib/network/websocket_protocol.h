// Server side of RFC 6455 for player connections: recognising the HTTP upgrade request,
// the "101 Switching Protocols" reply, parsing and unmasking received frames and writing
// the header of outgoing frames.
//
// websocket_protocol holds no state; every operation is static and works on the caller's
// buffers, so any thread may call it. Received frames are parsed and unmasked in place.
//
// Receive side (per frame): get_frame, then ws_rx_log_frame with the header's fields, then
// for a data frame decoding_datas over the payload. Send side: the caller frames its
// payload, make_frame writes the header into an empty buffer, the payload goes behind it.
//
// Differences from RFC 6455 that peers see: request header names are case-sensitive and only
// "Sec-WebSocket-Key" and "Host" are required; a refused upgrade gets no HTTP reply; reply
// header names are lower case; reserved bits are ignored; unmasked client frames are
// accepted; fragments are never joined; text and pong frames are dropped; a ping gets no
// pong; a close frame gets no close frame back; payloads above kMaxPayloadLength are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "network/log_rate_limit.h"
#include "shared/byte_buffer.h"

namespace vorn {
namespace network {
namespace websocket {

// What get_frame found; the number is also printed by the receive log line, and make_frame
// writes its low byte as the first header byte.
enum FrameType : int32_t {
    NEXT_FRAME = 0,
    INCOMPLETE_TEXT_FRAME = 0x01,    // opcode 1, FIN clear
    INCOMPLETE_BINARY_FRAME = 0x02,  // opcode 0 or 2, FIN clear
    CLOSE_FRAME = 0x08,              // opcode 8
    PING_FRAME = 0x19,               // opcode 9
    PONG_FRAME = 0x1A,               // opcode 10
    END_FRAME = 0x80,
    TEXT_FRAME = 0x81,               // opcode 1, FIN set
    BINARY_FRAME = 0x82,             // opcode 0 or 2, FIN set
    OPENING_FRAME = 0x3300,
    CLOSING_FRAME = 0x3400,
    INCOMPLETE_FRAME = 0xFE00,       // header, masking key or payload not fully buffered
    ERROR_FRAME = 0xFF00,            // unknown opcode, or payload above kMaxPayloadLength
};

// The parsed header of one received frame.
struct websocket_header {
    uint8_t msg_opcode_ = 0;
    uint8_t msg_fin_ = 0;
    uint8_t msg_masked_ = 0;
    uint32_t msg_mask_ = 0;  // the masking-key bytes in wire order, as stored in memory
    int32_t msg_length_field_ = 0;  // the 7-bit length field as sent
    uint64_t msg_payload_length_ = 0;
    FrameType msg_frame_type_ = BINARY_FRAME;
};

// Appended to the client's key before hashing.
extern const char* const kWebSocketGuid;
// Largest payload get_frame accepts (the frame codec's largest frame).
constexpr uint64_t kMaxPayloadLength = 409000;
// Payloads longer than this make a receive log line notable.
constexpr uint64_t kNotablePayloadLength = 16383;
// Longest header of a frame the server sends (64-bit length form, no mask).
constexpr std::size_t kMaxServerHeaderSize = 10;

// Process-wide limiter of ws_rx_log_frame: 60 s window, 60 ordinary and 600 notable lines.
extern log_rate_limit g_ws_rx_limit;

// Recognises an upgrade request that arrives in pieces: each scan looks only at the bytes
// added since the previous one (plus the last 3 bytes, where a blank line may begin), so a
// request trickled one byte at a time costs the same per byte as one read whole.
// Used by one thread at a time (the owner of the request's buffer).
class upgrade_request_scanner {
public:
    // `text` is the whole request so far: the bytes of the previous scans, unchanged, followed
    // by any new ones. true when is_websocket_protocol holds for `text`.
    bool scan(std::string_view text);
    // Length of the request through its blank line; meaningful once scan returned true.
    std::size_t request_size() const { return request_size_; }
    // Bytes the scans looked at since the last reset.
    std::uint64_t bytes_examined() const { return bytes_examined_; }
    // Forgets everything (a new request).
    void reset() { *this = upgrade_request_scanner(); }

private:
    std::size_t char_tested_ = 0;  // bytes passed through the character tests
    bool key_char_ = false;        // one of the characters of "Sec-WebSocket-Key" seen
    bool get_char_ = false;        // one of 'G', 'E', 'T' seen
    std::size_t search_from_ = 0;  // where the search for the next blank line resumes
    int blank_lines_ = 0;          // blank lines found; counting stops at 2 (never a request)
    std::size_t request_size_ = 0;
    std::uint64_t bytes_examined_ = 0;
};

class websocket_protocol {
public:
    // true when the text looks like one complete upgrade request: it holds one of the
    // characters of "Sec-WebSocket-Key", one of 'G', 'E', 'T', and exactly one "\r\n\r\n"
    // (occurrences counted from the start without overlapping).
    static bool is_websocket_protocol(const std::string& data);

    // Appends the 101 reply for the request to `buffer`. false, with `buffer` untouched,
    // when the request has not exactly one "\r\n\r\n" or lacks "Sec-WebSocket-Key" or "Host".
    static bool handshake(const std::string& data, byte_buffer& buffer);

    // Parses the header of the frame at the read position of `buffer`. For a data or control
    // frame, and for an unknown opcode, the whole payload is buffered and the read position
    // stands at its first byte. For INCOMPLETE_FRAME nothing is consumed. For a payload above
    // kMaxPayloadLength (ERROR_FRAME with that length in the header) the read position stands
    // after the length field and a warning is logged.
    static FrameType get_frame(byte_buffer& buffer, websocket_header& header);

    // Appends the header of one unmasked frame carrying the unread bytes of `inBuffer`
    // (shortest length form) to `outBuffer`; the payload is not copied. Returns the unread
    // bytes of `outBuffer` afterwards.
    static int make_frame(FrameType frame_type, const byte_buffer& inBuffer, byte_buffer& outBuffer);

    // The same header for `length` payload bytes written to `out` (room for
    // kMaxServerHeaderSize bytes); returns its size: 2, 4 or 10.
    static std::size_t make_frame_header(FrameType frame_type, uint64_t length, uint8_t* out);

    // Unmasks `length` bytes from the read position in place when `msg_masked` is set. The
    // caller guarantees they are buffered. Always true.
    static bool decoding_datas(byte_buffer& buffer, uint64_t length, uint8_t msg_masked, uint32_t msg_mask);
};

// "NEXT", "END", "ERROR", ... "CLOSE"; "UNKNOWN" for any other value.
const char* ws_frame_type_name(int32_t frame_type);

// One rate-limited "[WsRx]" warning line per parse attempt (g_ws_rx_limit), preceded by the
// window summary when the window rolled over since the last line written. Any thread.
void ws_rx_log_frame(FrameType frame_type, uint8_t opcode, uint8_t fin, uint8_t masked,
                     uint64_t payload_length, size_t buffered, bool over_limit);
// The same against another limiter (the summary names that limiter's settings).
void ws_rx_log_frame(log_rate_limit& limit, FrameType frame_type, uint8_t opcode, uint8_t fin,
                     uint8_t masked, uint64_t payload_length, size_t buffered, bool over_limit);

}  // namespace websocket
}  // namespace network
}  // namespace vorn
