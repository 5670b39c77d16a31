/*
 * Implements the client-connection filter, which learns the protocol from a connection's first
 * bytes: a request starting "GET " is scanned as a WebSocket upgrade, anything else is read as
 * plain codec frames from then on. In WebSocket mode each binary frame must carry exactly one
 * codec frame; pings, pongs, text and unknown frames are skipped, and all of these are first
 * offered to the optional frame gate so a refusal leaves the buffer untouched. On sending, the
 * first WebSocket write is the handshake reply, queued raw; later payloads are framed in place and
 * given a WebSocket header in their head room. The per-connection state is type_, hasHandshake_
 * and upgrade_scanner_, which clear resets.
 */
#include "message/game_msg_filter.h"

#include <cctype>
#include <string>

#include <fmt/format.h>

#include "helper/boost_logger.h"
#include "network/log_rate_limit.h"
#include "network/websocket_protocol.h"

namespace vorn {

using network::io_buffer;
namespace ws = network::websocket;

// Process-wide count of skipped unsupported frames, shared by every connection; the function-local
// static is initialised on first use.
std::atomic<uint64_t>& unsupported_frame_counter() {
    static std::atomic<uint64_t> counter{0};
    return counter;
}

namespace {

// "GET " in any case; a zero byte never matches.
bool starts_with_get(const uint8_t* p) {
    // The caller guarantees four readable bytes: read returns before this whenever fewer than 4
    // are buffered.
    static const char kGet[] = "get ";
    for (int i = 0; i < 4; ++i) {
        if (std::tolower(p[i]) != kGet[i]) return false;
    }
    return true;
}

// One limiter shared by every connection, so a single noisy peer also silences these lines for the
// others.
network::log_rate_limit& frame_error_limit() {
    static network::log_rate_limit limit(60, 60, 600);
    return limit;
}

// A peer can send unknown opcodes without end: the line passes its own limiter.
void log_frame_error() {
    auto& limit = frame_error_limit();
    if (!limit.allow(true)) return;
    // The window summary is checked only after allow admits this line, so a summary goes out only
    // together with a logged line.
    if (limit.consume_rollover()) {
        VORN_LOG(error) << "WebSocketPacketReader::recv: frame is error! window summary -- suppressed:"
                        << limit.take_suppressed() << " window_s:" << limit.window_seconds()
                        << " notable_max:" << limit.notable_max() << " at:game_msg_filter::read";
    }
    VORN_LOG(error) << "WebSocketPacketReader::recv: frame is error!";
}

network::log_rate_limit& bad_binary_frame_limit() {
    static network::log_rate_limit limit(60, 60, 600);
    return limit;
}

void log_bad_binary_frame(uint64_t payload_length, int64_t inner_length) {
    auto& limit = bad_binary_frame_limit();
    // Unlike log_frame_error, the rollover summary is taken before allow is asked, so it does not
    // depend on this line being admitted.
    if (limit.consume_rollover()) {
        VORN_LOG(error) << "[WsBadFrame] window summary -- suppressed:" << limit.take_suppressed()
                        << " window_s:" << limit.window_seconds() << " notable_max:" << limit.notable_max()
                        << " at:game_msg_filter::read";
    }
    if (!limit.allow(true)) return;
    VORN_LOG(error) << "[WsBadFrame] binary frame does not carry exactly one frame, closing -- payload_len:"
                    << payload_length << " inner_len:" << inner_length << " at:game_msg_filter::read";
}

}  // namespace

game_msg_filter::game_msg_filter(uint32_t slice_size) : base_msg_filter(slice_size) {}

// Bytes dropped here follow the same compaction rule as frames the codec consumes.
void game_msg_filter::skip_bytes(io_buffer& buffer, uint64_t length) {
    buffer.consume(length);
    compact_after_frame(buffer);
}

// Returns the filter to the undetected state: the next read sniffs the protocol again and the next
// WebSocket write is treated as the handshake reply.
void game_msg_filter::clear() {
    type_ = PT_NULL;
    hasHandshake_ = false;
    upgrade_scanner_.reset();
}

network_message_status game_msg_filter::read(io_buffer& buffer_received, io_buffer& out_buffer, frame_gate* gate) {
    const size_t n = buffer_received.length();
    // Four bytes are enough both to tell "GET " apart and to hold a codec length field; with
    // fewer, the unread bytes move to the front and the reader waits.
    if (n < 4) {
        compact_before_wait(buffer_received);
        return MSG_UNCOMPLETE;
    }

    // Example: a stream starting "POST" becomes PT_VORN for good, while one starting "get /" is
    // scanned for a complete upgrade request.
    if (type_ == PT_NULL) {
        const auto* p = reinterpret_cast<const uint8_t*>(buffer_received.data());
        if (!starts_with_get(p)) {
            type_ = PT_VORN;
        } else {
            // Nothing is consumed while undecided, so the bytes scanned before are still in front.
            if (!upgrade_scanner_.scan({reinterpret_cast<const char*>(p), n})) return MSG_UNCOMPLETE;
            type_ = PT_WEBSOCKET;
            hasHandshake_ = false;
            // The whole upgrade request goes to out as this read's message and is consumed;
            // hasHandshake_ is cleared so websocket_write queues the next payload raw as the
            // reply.
            const size_t request_size = upgrade_scanner_.request_size();
            out_buffer.append(p, request_size);
            skip_bytes(buffer_received, request_size);
            return MSG_COMPLETE;
        }
    }

    if (type_ == PT_WEBSOCKET) return read_websocket(buffer_received, out_buffer, gate);
    // PT_FLASH is read as plain codec frames and stays PT_VORN from then on.
    if (type_ == PT_FLASH) type_ = PT_VORN;
    return vornsocket_read(buffer_received, out_buffer, gate);
}

// Returns how many whole frames were dropped: every codec frame, or only WebSocket binary frames
// (other kinds are dropped uncounted). In PT_NULL or PT_FLASH nothing is dropped.
std::size_t game_msg_filter::drop_whole_frames(io_buffer& buffer_received) {
    std::size_t dropped = 0;
    if (type_ == PT_VORN) {
        while (vornsocket_skip(buffer_received) == MSG_COMPLETE) ++dropped;
        return dropped;
    }
    if (type_ != PT_WEBSOCKET) return 0;
    for (;;) {
        const size_t rpos = buffer_received.rpos();
        ws::websocket_header header;
        const ws::FrameType frame_type = ws::websocket_protocol::get_frame(buffer_received, header);
        // get_frame moves the read position past the WebSocket header, so skip_bytes then drops
        // only the payload; an incomplete or oversized frame gets its position back, leaving the
        // header unread.
        if (frame_type == ws::INCOMPLETE_FRAME || header.msg_payload_length_ > ws::kMaxPayloadLength) {
            buffer_received.rpos(rpos);
            return dropped;
        }
        if (frame_type == ws::BINARY_FRAME || frame_type == ws::INCOMPLETE_BINARY_FRAME) ++dropped;
        skip_bytes(buffer_received, header.msg_payload_length_);
    }
}

// The gate sees the codec head read from the still-masked payload: key byte i & 3 applies because
// the mask starts at the payload's first byte. A payload that is not one valid codec frame is let
// through (true), so read_websocket rejects it instead of holding it.
bool game_msg_filter::admit_binary(const io_buffer& buffer_received, const ws::websocket_header& header,
                                   frame_gate& gate) {
    // The frame's head, unmasked aside: the payload stays as it came until it is admitted.
    constexpr size_t kHead = kHeaderSize + kCompressHeaderSize;
    const uint64_t length = header.msg_payload_length_;
    if (length < kHead) return true;  // not a frame: refused unread by the checks that follow
    uint8_t head[kHead + 1] = {};
    const auto* p = reinterpret_cast<const uint8_t*>(buffer_received.data());
    const auto* key = reinterpret_cast<const uint8_t*>(&header.msg_mask_);
    // Example: a 300-byte payload must start with L = 296 (296 + 4 = 300); the gate then sees
    // stored 291 and first = head[9]. A 9-byte payload reads no tenth byte and reports first 0,
    // stored 0.
    const size_t seen = length > kHead ? kHead + 1 : kHead;
    for (size_t i = 0; i < seen; ++i) head[i] = header.msg_masked_ ? p[i] ^ key[i & 3] : p[i];
    const auto be32 = [](const uint8_t* b) {
        return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
    };
    if (uint64_t(be32(head)) + kHeaderSize != length) return true;
    const uint32_t declared = be32(head + kHeaderSize + 1);
    if (declared < 1 || declared > kMaxFrameSize) return true;  // a size error: closes at once
    return gate.admit(frame_head{head[kHeaderSize], declared, length - kHead, head[kHead]});
}

// Only kind and stored are set; flag, declared and first stay 0. Error and text frames both map to
// ws_skipped.
bool game_msg_filter::admit_carrying_none(ws::FrameType frame_type, uint64_t length, frame_gate& gate) {
    frame_head head;
    head.stored = length;
    head.kind = frame_type == ws::PING_FRAME   ? frame_head::carrier::ws_ping
                : frame_type == ws::PONG_FRAME ? frame_head::carrier::ws_pong
                                               : frame_head::carrier::ws_skipped;
    return gate.admit(head);
}

network_message_status game_msg_filter::read_websocket(io_buffer& buffer_received, io_buffer& out_buffer,
                                                       frame_gate* gate) {
    // The saved positions let an incomplete or held frame leave the buffer exactly as get_frame
    // found it.
    const size_t buffered = buffer_received.length();
    const size_t rpos = buffer_received.rpos();
    const size_t wpos = buffer_received.wpos();

    ws::websocket_header header;
    const ws::FrameType frame_type = ws::websocket_protocol::get_frame(buffer_received, header);
    const uint64_t length = header.msg_payload_length_;
    const bool over_limit = length > ws::kMaxPayloadLength;
    ws::ws_rx_log_frame(frame_type, header.msg_opcode_, header.msg_fin_, header.msg_masked_, length,
                        buffered, over_limit);

    switch (frame_type) {
    case ws::INCOMPLETE_FRAME:
        buffer_received.rpos(rpos);
        buffer_received.wpos(wpos);
        compact_before_wait(buffer_received);
        return MSG_UNCOMPLETE;

    // Nothing after the header is consumed; the status alone reports the close.
    case ws::CLOSE_FRAME:
        return MSG_CLOSE;

    case ws::ERROR_FRAME:
    case ws::TEXT_FRAME:
    case ws::INCOMPLETE_TEXT_FRAME:
    case ws::PONG_FRAME:
    case ws::PING_FRAME:
        // An oversized frame of these kinds is an error before the gate is consulted.
        if (over_limit) {
            log_frame_error();
            return MSG_ERR_SIZE;
        }
        // Skipped, but only once the gate has let it pass.
        if (gate != nullptr && !admit_carrying_none(frame_type, length, *gate)) {
            buffer_received.rpos(rpos);
            buffer_received.wpos(wpos);
            return MSG_HOLD;
        }
        if (frame_type == ws::ERROR_FRAME) {
            log_frame_error();
        } else if (frame_type != ws::PING_FRAME) {
            const uint64_t total = unsupported_frame_counter().fetch_add(1) + 1;
            if (should_log_unsupported_frame(total)) {
                VORN_LOG(error) << fmt::format("WebSocketPacketReader::recv: Does not support FRAME_TYPE{}! total={}",
                                               static_cast<int32_t>(frame_type), total);
            }
        }
        skip_bytes(buffer_received, length);
        return MSG_COMPLETE;

    case ws::BINARY_FRAME:
    case ws::INCOMPLETE_BINARY_FRAME: {
        if (gate != nullptr && !admit_binary(buffer_received, header, *gate)) {
            buffer_received.rpos(rpos);
            buffer_received.wpos(wpos);
            return MSG_HOLD;
        }
        // Decoding happens only after admission, in the buffer with the frame's mask, so the
        // length field read below is in plain bytes.
        ws::websocket_protocol::decoding_datas(buffer_received, length, header.msg_masked_, header.msg_mask_);
        // The payload must be exactly one frame: its length field plus 4 bytes.
        int64_t inner = -1;
        // Example: a 300-byte payload passes with L = 296; L = 295, or a payload under 4 bytes
        // (inner -1), gives MSG_LOGIC_ERROR. A fragment (INCOMPLETE_BINARY_FRAME) must hold one
        // whole codec frame too.
        if (length >= 4) {
            const auto* p = reinterpret_cast<const uint8_t*>(buffer_received.data());
            inner = (int64_t(p[0]) << 24) | (int64_t(p[1]) << 16) | (int64_t(p[2]) << 8) | int64_t(p[3]);
        }
        if (inner < 0 || uint64_t(inner) + 4 != length) {
            log_bad_binary_frame(length, inner);
            return MSG_LOGIC_ERROR;
        }
        // No gate is passed: this frame was already admitted above.
        return vornsocket_read(buffer_received, out_buffer);
    }

    default:
        return MSG_LOGIC_ERROR;
    }
}

network_message_status game_msg_filter::write(io_buffer&& buffer_to_be_sent, network::send_queue& out_buffers) {
    // An empty payload queues nothing and reports MSG_NONE rather than an error.
    if (buffer_to_be_sent.length() == 0) return MSG_NONE;
    if (type_ == PT_WEBSOCKET) return websocket_write(std::move(buffer_to_be_sent), out_buffers);

    const auto res = vornsocket_frame(buffer_to_be_sent, 0);
    if (res == MSG_COMPLETE) out_buffers.emplace_back(std::move(buffer_to_be_sent));
    return res;
}

// vornsocket_frame takes at most kMaxHeadRoom bytes of head room, so the WebSocket header room
// requested below must fit within it.
static_assert(ws::kMaxServerHeaderSize <= base_msg_filter::kMaxHeadRoom, "a WebSocket head fits the framing room");

network_message_status game_msg_filter::websocket_write(io_buffer&& buffer_to_be_sent, network::send_queue& out_buffers) {
    // The first write after the upgrade is the handshake reply: it goes out raw, without codec or
    // WebSocket framing.
    if (!hasHandshake_) {
        if (buffer_to_be_sent.length() > 0) out_buffers.emplace_back(std::move(buffer_to_be_sent));
        hasHandshake_ = true;
        return MSG_COMPLETE;
    }

    // Framed where it lies behind room for the longest header, then the header goes right in
    // front of the frame: the frame is never copied.
    io_buffer& out = buffer_to_be_sent;
    const auto res = vornsocket_frame(out, ws::kMaxServerHeaderSize);
    if (res != MSG_COMPLETE) {
        VORN_LOG(error) << "[Packet] vornsocket_write failed, drop websocket frame. res:" << static_cast<int>(res);
        return res;
    }
    uint8_t head[ws::kMaxServerHeaderSize];
    const size_t head_size = ws::websocket_protocol::make_frame_header(ws::BINARY_FRAME, out.length(), head);
    // The header is written so it ends exactly where the frame begins; moving rpos to start makes
    // header and frame one readable run. Example: a 4-byte header starts at kMaxServerHeaderSize -
    // 4.
    const size_t start = ws::kMaxServerHeaderSize - head_size;
    out.put(start, head, head_size);
    out.rpos(start);
    out_buffers.emplace_back(std::move(out));
    return MSG_COMPLETE;
}

network_message_status game_msg_filter::write(const std::shared_ptr<out_packet>& packet_ptr,
                                              network::send_queue& out_buffers) {
    // Packets are queued only on WebSocket connections, and only after they have been framed, for
    // example through static_websocket_write; the queued entry views the packet's WebSocket form
    // and holds the packet alive.
    if (!packet_ptr || packet_ptr->length() == 0) return MSG_NONE;
    if (type_ != PT_WEBSOCKET) {
        VORN_LOG(error) << "数据发送错误 type_ != PT_WEBSOCKET, type_:" << static_cast<int32_t>(type_);
        return MSG_LOGIC_ERROR;
    }
    if (!packet_ptr->isProcessed()) return MSG_LOGIC_ERROR;
    out_buffers.emplace_back(packet_ptr, packet_ptr->websocket_frame(), packet_ptr->websocket_frame_size());
    return MSG_COMPLETE;
}

// Makes the packet's framed forms once, whatever connections it will go to, and queues nothing; a
// failure is logged here and also returned.
network_message_status game_msg_filter::static_websocket_write(const std::shared_ptr<out_packet>& packet_ptr) {
    const auto res = vornsocket_write(packet_ptr);
    if (res != MSG_COMPLETE) {
        VORN_LOG(error) << "[Packet] vornsocket_write failed, drop websocket packet. res:" << static_cast<int>(res);
    }
    return res;
}

}  // namespace vorn
