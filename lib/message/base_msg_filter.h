// The length-prefixed frame every connection carries, all integers big-endian:
//
//   offset 0  4 bytes  L = 5 + n, the length of the rest of the frame
//   offset 4  1 byte   flag: bit 0 = payload is a zlib stream, bit 1 = Protobuf content
//   offset 5  4 bytes  declared size: the payload's uncompressed size
//   offset 9  n bytes  payload, compressed or not
//
// Payloads above kCompressLength bytes are compressed (zlib level kCompressLevel). On reading,
// L must lie in PACKET_MIN_SIZE..kMaxFrameSize and the declared size in 1..kMaxFrameSize; an
// inflated payload never exceeds kMaxFrameSize. An outgoing payload above the string hard limit
// of byte_buffer is dropped.
//
// The codec keeps no per-connection state; its operations are static and run on whichever
// thread calls them (a connection's work thread for reads, the sending thread for writes). The
// only shared state is the hard limit (read once per call) and the size-mismatch log gate.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "network/io_buffer.h"
#include "network/queued_frame.h"
#include "server/packet/out_packet.h"
#include "shared/define.h"

namespace vorn {

// Smallest inner read buffer that holds the largest frame (length field + kMaxFrameSize).
constexpr uint32_t INNER_READ_BUFFER_NEED = 409004;
// Smallest read buffer of a client connection.
constexpr uint32_t PLAYER_READ_BUFFER_NEED = 65544;

class base_msg_filter {
public:
    static constexpr uint32_t kHeaderSize = 4;           // length field
    static constexpr uint32_t kCompressHeaderSize = 5;   // flag byte and declared size
    static constexpr uint32_t kCompressLength = 256;     // larger payloads are compressed
    static constexpr int kCompressLevel = 6;
    static constexpr uint32_t kMaxFrameSize = 409000;    // bound of L and of a payload
    static constexpr uint8_t kFlagCompressed = 0x01;
    static constexpr uint8_t kFlagProtobuf = 0x02;

    static constexpr uint64_t UNCOMPRESS_MISMATCH_WINDOW_SECONDS = 60;
    static constexpr uint64_t UNCOMPRESS_MISMATCH_MAX_LINES_PER_WINDOW = 10;

    explicit base_msg_filter(std::size_t slice_size) : slice_size_(slice_size) {}
    std::size_t slice_size() const { return slice_size_; }

    // What the reader knows of a whole frame before it takes the frame: nothing is inflated yet.
    // A stream that carries frames inside frames of its own (WebSocket) also shows the gate those
    // of its frames that carry none: then only `kind` and `stored` (their payload's bytes) are set.
    struct frame_head {
        enum class carrier : uint8_t {
            frame,       // a frame of this codec
            ws_ping,     // a WebSocket ping
            ws_pong,     // a WebSocket pong
            ws_skipped,  // a WebSocket text frame (whole or a fragment) or one of an unknown opcode
        };
        uint8_t flag = 0;
        uint32_t declared = 0;     // the payload's declared size
        std::size_t stored = 0;    // payload bytes as sent
        uint8_t first = 0;         // the first of them (0 when there is none)
        carrier kind = carrier::frame;
        bool compressed() const { return (flag & kFlagCompressed) != 0; }
    };
    // Asked, on the reading thread, before a whole frame is taken off the read buffer.
    class frame_gate {
    public:
        // false: the frame stays unread in the buffer.
        virtual bool admit(const frame_head& head) = 0;

    protected:
        ~frame_gate() = default;
    };

    // Cuts at most one frame off the front of in and appends its payload (inflated) to out,
    // a fresh buffer. MSG_COMPLETE: one frame consumed (see compact_after_frame);
    // MSG_UNCOMPLETE: more bytes needed, nothing consumed, the unread bytes moved to the front
    // of in; MSG_ERR_SIZE: a bad frame (logged), close the connection; MSG_HOLD: the gate, asked
    // once the whole frame is there with a valid head, refused it: nothing consumed, nothing
    // decoded and out untouched.
    static network_message_status vornsocket_read(network::io_buffer& in, network::io_buffer& out,
                                                  frame_gate* gate = nullptr);
    // Drops one whole frame off the front of in without decoding it: MSG_COMPLETE, or
    // MSG_UNCOMPLETE when no whole frame is there (nothing consumed).
    static network_message_status vornsocket_skip(network::io_buffer& in);

    // Frames the readable bytes of in and appends the frame to out; in is not consumed.
    // MSG_COMPLETE, or MSG_ERR_SIZE when nothing may be sent: no payload, a payload over the
    // hard limit, a string write into it was refused, compression failed, or the frame would
    // exceed the cap (out's positions unchanged).
    static network_message_status vornsocket_write(const network::io_buffer& in, network::io_buffer& out);

    // Frames the readable bytes of `buffer` in its own storage: the frame becomes its readable
    // bytes, with `head_room` bytes free in front of it. Nothing is allocated when the storage
    // holds the frame and at most kSpareStorage more than the frame with kMaxHeadRoom in front
    // (a payload that is compressed is compressed aside, in a buffer this thread keeps, and
    // copied back; the frame is then the compressed one); otherwise the frame is made in a new
    // buffer of its exact size, which replaces `buffer`, so a queued frame never keeps much
    // more storage than the bytes its send budget counts. The payload thus
    // never needs a second buffer on the thread that frames it. Results and refusals as
    // vornsocket_write (the buffer is then unchanged). head_room is at most kMaxHeadRoom.
    static network_message_status vornsocket_frame(network::io_buffer& buffer, std::size_t head_room);
    // Longest head a filter puts in front of a frame (a WebSocket frame's).
    static constexpr std::size_t kMaxHeadRoom = 10;
    // Storage beyond the frame (with kMaxHeadRoom in front) that a frame made in place may keep.
    static constexpr std::size_t kSpareStorage = 256;
    // Storage in which any filter frames an n-byte payload where it lies (vornsocket_frame).
    static std::size_t frame_room(std::size_t n);
    // A copy of the readable bytes of `from` (its refused flag kept) in storage of
    // frame_room(length): the frame of the copy is made in it.
    static network::io_buffer framing_copy(const network::io_buffer& from);

    // Makes the packet's framed forms (out_packet::process) unless they exist already (then
    // MSG_COMPLETE at once). On failure the packet stays unframed and MSG_ERR_SIZE is returned;
    // the hard-limit drop is logged once per packet, a refused string write on every call.
    // Any thread, also several at once for one packet: it is framed once.
    static network_message_status vornsocket_write(const std::shared_ptr<out_packet>& packet);

    // Moves the buffer to the back of the send queue when it holds readable bytes.
    static void vornsocket_slice(network::io_buffer&& buffer, network::send_queue& queue);

    // Command head of a payload for log lines: the text before the first '.' of the "Cmd"
    // member's value within the first 128 bytes (at most 64 bytes), or "-".
    static std::string packet_cmd_head(const uint8_t* data, std::size_t len);

    // True when limit is non-zero and bytes exceed it.
    static bool packet_over_hard_limit(uint64_t bytes, uint32_t limit) { return limit != 0 && bytes > limit; }

    // True when the payload is over the string hard limit and must be dropped; logs the drop
    // (for a packet, only its first drop).
    static bool packet_hard_limit_drop(const uint8_t* data, std::size_t bytes, const char* where,
                                       out_packet* packet);

    // Gate of the size-mismatch warning: at most UNCOMPRESS_MISMATCH_MAX_LINES_PER_WINDOW lines
    // per window; now is the wall clock in whole seconds.
    static bool uncompress_mismatch_should_log();
    static bool uncompress_mismatch_should_log(uint64_t now);
    static uint64_t uncompress_mismatch_suppressed() {
        return s_uncompress_mismatch_suppressed_.load(std::memory_order_relaxed);
    }

protected:
    // Compaction of a read buffer as frames are taken off its front. After a frame, an
    // exhausted buffer is cleared, and the unread bytes move to the front only once at least
    // as many bytes were consumed before them: the bytes of one socket read are then moved a
    // bounded number of times, however many small frames they hold. Before the reader waits
    // for more bytes, the unread bytes always move to the front, freeing the tail for the read.
    static void compact_after_frame(network::io_buffer& in);
    static void compact_before_wait(network::io_buffer& in) { in.crunch(); }

private:
    // The length L of the whole frame at the front of in: MSG_COMPLETE with `len` set,
    // MSG_UNCOMPLETE (the unread bytes moved to the front) or MSG_ERR_SIZE (logged).
    static network_message_status whole_frame(network::io_buffer& in, uint32_t& len);
    // No payload, one over the hard limit, or one whose string write was refused (logged).
    static bool payload_refused(const network::io_buffer& in, const char* where);
    static network_message_status write_frame(const uint8_t* payload, std::size_t n, uint8_t flag,
                                              network::io_buffer& out, const char* where);
    static void log_packet_over_hard_limit(const std::string& cmd, std::size_t bytes, uint32_t limit,
                                           const char* where);
    // Compresses the n-byte payload into `dest` (`room` bytes, at least zlib's bound): the
    // compressed length, or 0 after an error line when zlib fails or the frame would pass the cap.
    static std::size_t compress_into(uint8_t* dest, std::size_t room, const uint8_t* payload, std::size_t n,
                                     const char* where);
    static void log_frame_over_cap(std::size_t bytes, const char* where);
    static void log_str_write_refused(std::size_t bytes, const std::string& cmd, const char* where);
    static void log_uncompress_size_mismatch(uint64_t declared, uint64_t got, uint64_t compressed);

    std::size_t slice_size_;

    static inline std::atomic<uint64_t> s_uncompress_mismatch_window_start_{0};
    static inline std::atomic<uint64_t> s_uncompress_mismatch_lines_in_window_{0};
    static inline std::atomic<uint64_t> s_uncompress_mismatch_suppressed_{0};
};

}  // namespace vorn
