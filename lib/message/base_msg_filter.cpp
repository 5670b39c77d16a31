/*
 * Frames and unframes link messages. A frame is a big-endian 32-bit length counting what follows
 * it, then a flag byte, then the payload's own big-endian 32-bit size, then the payload,
 * zlib-compressed when it is longer than kCompressLength. vornsocket_read takes one complete frame
 * from the input (a frame_gate may hold it back) and appends its payload to the output. The three
 * public writers build frames: after an output's write position, in place behind a head room, or
 * once per shared out_packet. Each writer first refuses empty, over-limit or string-refused
 * payloads. Compression reuses one zlib stream per thread, and size-mismatch warnings are
 * rate-limited per time window.
 */
#include "message/base_msg_filter.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "helper/boost_logger.h"
#include "shared/byte_converter.h"

namespace vorn {

namespace {

// The bytes before the payload in every frame: the length field, then the flag and the size field.
// A held frame is put back by rewinding this much.
constexpr std::size_t kFrameOverhead = base_msg_filter::kHeaderSize + base_msg_filter::kCompressHeaderSize;
// packet_cmd_head searches only the first 128 bytes and returns at most 64 bytes of a command.
constexpr std::size_t kCmdHeadWindow = 128;
constexpr std::size_t kCmdHeadMax = 64;

// Writes through memcpy, so the frame position needs no alignment.
void store_be32(uint8_t* at, uint32_t v) {
    const uint32_t be = byte_converter::endian_convert(v);
    std::memcpy(at, &be, sizeof(be));
}

// Room for the frame of an n-byte payload: the framing plus the payload, or plus zlib's
// bound of its compressed form when it will be compressed.
std::size_t room_of_frame(std::size_t n) {
    std::size_t room = n + kFrameOverhead;
    // compressBound is zlib's worst case for incompressible input and can exceed n, so the larger
    // of the two is kept. At or below kCompressLength the payload is copied as it is.
    if (n > base_msg_filter::kCompressLength) {
        room = std::max<std::size_t>(room, compressBound(static_cast<uLong>(n)) + kFrameOverhead);
    }
    return room;
}

// The head of a frame: its length after the length field, the flag, the payload's own length.
void store_head(uint8_t* frame, std::size_t stored, uint8_t flag, std::size_t n) {
    // The length field counts what follows it: the stored payload plus the flag and size field.
    // For example, 300 stored bytes give 300 + kCompressHeaderSize. n stays the uncompressed size,
    // which the reader uses to size its output.
    store_be32(frame, static_cast<uint32_t>(stored + base_msg_filter::kCompressHeaderSize));
    frame[base_msg_filter::kHeaderSize] = flag;
    store_be32(frame + base_msg_filter::kHeaderSize + 1, static_cast<uint32_t>(n));
}

// Only spaces and tabs may stand around the colon of the Cmd key.
bool is_blank(uint8_t c) { return c == ' ' || c == '\t'; }

// zlib compression at kCompressLevel through one deflate stream per thread, reset for each
// payload: the same bytes as compress2, without setting up and tearing down zlib's state
// (some 270 KB) for every frame. Results follow compress2: Z_OK, or the zlib error.
class thread_deflater {
public:
    thread_deflater() = default;
    thread_deflater(const thread_deflater&) = delete;
    thread_deflater& operator=(const thread_deflater&) = delete;
    ~thread_deflater() {
        if (ready_) deflateEnd(&stream_);
    }

    // dest_len holds the room on entry and the bytes written on return.
    int compress(uint8_t* dest, uLongf* dest_len, const uint8_t* src, std::size_t n) {
        if (!ready_) {
            // The stream is zeroed so that deflateInit finds null allocators and uses zlib's own.
            // This happens on a thread's first use only.
            std::memset(&stream_, 0, sizeof(stream_));
            const int rc = deflateInit(&stream_, base_msg_filter::kCompressLevel);
            if (rc != Z_OK) return rc;
            ready_ = true;
        } else if (deflateReset(&stream_) != Z_OK) {
            return Z_STREAM_ERROR;
        }
        stream_.next_in = const_cast<Bytef*>(src);
        stream_.avail_in = static_cast<uInt>(n);
        stream_.next_out = dest;
        stream_.avail_out = static_cast<uInt>(*dest_len);
        // A single Z_FINISH call: Z_STREAM_END means all input was written out. Z_OK means the
        // room ran out first, which is reported as Z_BUF_ERROR.
        const int rc = deflate(&stream_, Z_FINISH);
        *dest_len = stream_.total_out;
        if (rc == Z_STREAM_END) return Z_OK;
        return rc == Z_OK ? Z_BUF_ERROR : rc;
    }

private:
    z_stream stream_;
    bool ready_ = false;
};

// Being thread_local, each thread has its own stream and scratch vector, so the writers take no
// lock. Both are released when the thread ends.
thread_local thread_deflater t_deflater;
// Where vornsocket_frame compresses a payload before the frame takes its place.
thread_local std::vector<uint8_t> t_compressed;

}  // namespace

// Keeps the input short between frames. A drained buffer is cleared. Otherwise crunch runs only
// once the read position is at least the unread length: for example, rpos 600 with 200 left
// triggers it, but rpos 100 with 200 left does not.
void base_msg_filter::compact_after_frame(network::io_buffer& in) {
    if (in.empty()) {
        in.clear();
    } else if (in.rpos() >= in.length()) {
        in.crunch();
    }
}

// Checks, without consuming anything, whether a complete frame waits at the read position; the
// length field is read in place. On success len counts the bytes after the length field. A short
// buffer gives MSG_UNCOMPLETE. A length below PACKET_MIN_SIZE or over kMaxFrameSize gives
// MSG_ERR_SIZE before the rest of the frame arrives.
network_message_status base_msg_filter::whole_frame(network::io_buffer& in, uint32_t& len) {
    if (in.length() < kHeaderSize) {
        compact_before_wait(in);
        return MSG_UNCOMPLETE;
    }
    len = in.read<uint32_t>(in.rpos());
    if (len < PACKET_MIN_SIZE || len > kMaxFrameSize) {
        VORN_LOG(error) << "vornsocket_read buffer_received data size error!" << static_cast<int32_t>(len);
        return MSG_ERR_SIZE;
    }
    // Example: len 100 needs 100 + kHeaderSize readable bytes; with fewer, the frame is waited
    // for.
    if (in.length() < static_cast<std::size_t>(len) + kHeaderSize) {
        compact_before_wait(in);
        return MSG_UNCOMPLETE;
    }
    return MSG_COMPLETE;
}

// Drops one complete frame unread.
network_message_status base_msg_filter::vornsocket_skip(network::io_buffer& in) {
    uint32_t len = 0;
    if (whole_frame(in, len) != MSG_COMPLETE) return MSG_UNCOMPLETE;
    in.consume(kHeaderSize + len);
    compact_after_frame(in);
    return MSG_COMPLETE;
}

network_message_status base_msg_filter::vornsocket_read(network::io_buffer& in, network::io_buffer& out,
                                                        frame_gate* gate) {
    uint32_t len = 0;
    const network_message_status whole = whole_frame(in, len);
    if (whole != MSG_COMPLETE) return whole;

    // The length was only peeked. Consuming it and reading the flag and size leaves the read
    // position at the payload.
    in.consume(kHeaderSize);
    const uint8_t flag = in.read<uint8_t>();
    const uint32_t declared = in.read<uint32_t>();
    // The declared size sets the output room below, so zero or anything above the cap is refused.
    if (declared < 1 || declared > kMaxFrameSize) {
        VORN_LOG(error) << "vornsocket_read buffer_received soureceSize error!" << static_cast<int32_t>(declared);
        return MSG_ERR_SIZE;
    }
    const std::size_t n = len - kCompressHeaderSize;
    if (gate != nullptr) {
        // The gate sees the flag, both sizes and the payload's first byte (0 for an empty payload)
        // before anything is decompressed or copied.
        const frame_head head{flag, declared, n, n > 0 ? *in.data() : uint8_t{0}};
        if (!gate->admit(head)) {
            // Rewinding over the whole frame head leaves the frame unread and out untouched, so a
            // later call reads it again from its length field.
            in.rpos(in.rpos() - kFrameOverhead);
            return MSG_HOLD;
        }
    }

    // The flag is tested bit by bit, so other bits may be set alongside compression.
    if (flag & kFlagCompressed) {
        const std::size_t at = out.wpos();
        // Room for the declared size at the write position; output already before wpos is kept.
        if (out.storage_size() < at + declared) out.data_resize(at + declared);
        uLongf got = static_cast<uLongf>(out.storage_size() - at);
        int rc = uncompress(out.storage() + at, &got, in.data(), static_cast<uLong>(n));
        if (rc == Z_BUF_ERROR) {
            // The declared size was too small: one retry with room for the largest payload.
            if (out.storage_size() - at >= kMaxFrameSize) {
                VORN_LOG(error) << "[Compress] uncompress buffer insufficient at frame cap, reject packet."
                                << " zrc:" << rc << " declared:" << declared << " compressed:" << n
                                << " cap:" << kMaxFrameSize;
                return MSG_ERR_SIZE;
            }
            out.data_resize(at + kMaxFrameSize);
            got = kMaxFrameSize;
            rc = uncompress(out.storage() + at, &got, in.data(), static_cast<uLong>(n));
        }
        if (rc != Z_OK) {
            VORN_LOG(error) << "[Compress] uncompress failed, reject packet. zrc:" << rc << " declared:" << declared
                            << " got:" << got << " compressed:" << n;
            return MSG_ERR_SIZE;
        }
        // produce advances by the bytes actually decompressed, not by the declared size.
        out.produce(got);
        // A size mismatch is accepted; only its log line is rate-limited.
        if (got != declared) log_uncompress_size_mismatch(declared, got, n);
    } else {
        // An uncompressed payload is copied as stored; declared is not compared with n on this
        // path.
        out.append(in.data(), n);
    }

    // The payload is consumed only after it has reached out.
    in.consume(n);
    compact_after_frame(in);
    return MSG_COMPLETE;
}

// Appends one frame after out's write position. It reserves room_of_frame, writes the payload
// (copied, or compressed straight into the buffer past the head), then writes the head, and moves
// wpos last. where names the caller in the logs.
network_message_status base_msg_filter::write_frame(const uint8_t* payload, std::size_t n, uint8_t flag,
                                                    network::io_buffer& out, const char* where) {
    // Every peer refuses a frame beyond the cap; it would only cost the link.
    if (n > kMaxFrameSize) {
        log_frame_over_cap(n, where);
        return MSG_ERR_SIZE;
    }
    const std::size_t start = out.wpos();
    const std::size_t room = room_of_frame(n);
    if (out.storage_size() < start + room) out.data_resize(start + room);
    uint8_t* frame = out.storage() + start;
    std::size_t stored = n;
    if (n <= kCompressLength) {
        std::memcpy(frame + kFrameOverhead, payload, n);
    } else {
        // On a failure nothing of the frame counts as written: the write position has not moved.
        stored = compress_into(frame + kFrameOverhead, out.storage_size() - start - kFrameOverhead, payload, n, where);
        if (stored == 0) return MSG_ERR_SIZE;
        // The compressed bit is added to whatever flag the caller passed, such as the protobuf
        // flag.
        flag |= kFlagCompressed;
    }
    store_head(frame, stored, flag, n);
    out.wpos(start + kFrameOverhead + stored);
    return MSG_COMPLETE;
}

// Returns the compressed length, or 0 after logging when zlib fails or the frame would still
// exceed kMaxFrameSize; callers treat 0 as a drop. zlib's output always holds at least its header
// and checksum, so 0 never means a real length.
std::size_t base_msg_filter::compress_into(uint8_t* dest, std::size_t room, const uint8_t* payload, std::size_t n,
                                           const char* where) {
    uLongf c = static_cast<uLongf>(room);
    const int rc = t_deflater.compress(dest, &c, payload, n);
    if (rc != Z_OK) {
        VORN_LOG(error) << "[Compress] compress2 failed, drop packet. zrc:" << rc << " bytes:" << n << " at:" << where;
        return 0;
    }
    if (c + kCompressHeaderSize > kMaxFrameSize) {
        log_frame_over_cap(n, where);
        return 0;
    }
    return c;
}

// True when a payload must not be framed: it is empty, over the string hard limit, or marked by an
// earlier refused string write. The second and third cases are logged with the command head.
bool base_msg_filter::payload_refused(const network::io_buffer& in, const char* where) {
    const std::size_t n = in.length();
    if (n == 0) return true;
    if (packet_hard_limit_drop(in.data(), n, where, nullptr)) return true;
    if (!in.str_write_refused()) return false;
    log_str_write_refused(n, packet_cmd_head(in.data(), n), where);
    return true;
}

network_message_status base_msg_filter::vornsocket_write(const network::io_buffer& in, network::io_buffer& out) {
    static const char* const kWhere = "vornsocket_write";
    if (payload_refused(in, kWhere)) return MSG_ERR_SIZE;
    return write_frame(in.data(), in.length(), 0, out, kWhere);
}

// The storage a framing copy needs so that vornsocket_frame can frame it in place with any head
// room up to kMaxHeadRoom, whether or not the payload gets compressed.
std::size_t base_msg_filter::frame_room(std::size_t n) { return kMaxHeadRoom + room_of_frame(n); }

network::io_buffer base_msg_filter::framing_copy(const network::io_buffer& from) {
    return network::io_buffer::copy_readable(from, frame_room(from.length()));
}

// Turns buffer's readable bytes into one frame inside the same buffer, starting head_room bytes
// in. Afterwards rpos is head_room and wpos is the frame's end, so head_room bytes stay free
// before the frame. A compressed payload passes through the thread's scratch vector.
network_message_status base_msg_filter::vornsocket_frame(network::io_buffer& buffer, std::size_t head_room) {
    static const char* const kWhere = "vornsocket_write";
    if (payload_refused(buffer, kWhere)) return MSG_ERR_SIZE;
    const std::size_t n = buffer.length();
    if (n > kMaxFrameSize) {
        log_frame_over_cap(n, kWhere);
        return MSG_ERR_SIZE;
    }
    const uint8_t* stored_bytes = buffer.data();
    std::size_t stored = n;
    uint8_t flag = 0;
    if (n > kCompressLength) {
        const std::size_t bound = compressBound(static_cast<uLong>(n));
        if (t_compressed.size() < bound) t_compressed.resize(bound);
        stored = compress_into(t_compressed.data(), bound, buffer.data(), n, kWhere);
        if (stored == 0) return MSG_ERR_SIZE;
        stored_bytes = t_compressed.data();
        flag = kFlagCompressed;
    }
    // Example: head_room 16 and 200 stored bytes give end = 16 + kFrameOverhead + 200.
    const std::size_t end = head_room + kFrameOverhead + stored;
    // A compressed frame is measured by what it keeps, not by the payload it came from.
    const std::size_t room = kMaxHeadRoom + kFrameOverhead + stored;
    // A new buffer is made when the frame does not fit, or when the storage exceeds this frame's
    // need by more than kSpareStorage, as after a large payload compressed well. Otherwise the
    // frame is built in place.
    if (buffer.storage_size() < end || buffer.storage_size() > room + kSpareStorage) {
        network::io_buffer framed(end);
        // The copy happens before the move assignment because stored_bytes may point into the old
        // storage, which the assignment releases.
        std::memcpy(framed.storage() + head_room + kFrameOverhead, stored_bytes, stored);
        buffer = std::move(framed);
    } else {
        // memmove is used because an uncompressed payload's source and destination overlap inside
        // the same storage.
        std::memmove(buffer.storage() + head_room + kFrameOverhead, stored_bytes, stored);
    }
    // The head is written last: if the payload's old bytes lay where the head goes, writing the
    // head first would overwrite them before the move.
    store_head(buffer.storage() + head_room, stored, flag, n);
    buffer.rpos(head_room);
    buffer.wpos(end);
    return MSG_COMPLETE;
}

// Frames a shared out_packet once, into the packet's own frame. Later calls find it processed and
// return MSG_COMPLETE without framing again. Refusals match payload_refused, except that an
// over-limit packet is logged only the first time.
network_message_status base_msg_filter::vornsocket_write(const std::shared_ptr<out_packet>& packet) {
    static const char* const kWhere = "vornsocket_write(out_packet)";
    if (!packet) return MSG_ERR_SIZE;
    if (packet->isProcessed()) return MSG_COMPLETE;
    const std::size_t n = packet->length();
    if (n == 0) return MSG_ERR_SIZE;
    if (packet_hard_limit_drop(packet->data(), n, kWhere, packet.get())) return MSG_ERR_SIZE;
    if (packet->str_write_refused()) {
        log_str_write_refused(n, packet_cmd_head(packet->data(), n), kWhere);
        return MSG_ERR_SIZE;
    }
    // Protobuf content is marked in the flag so the receiver can tell it apart from other content.
    const uint8_t flag = packet->content_type == out_packet::Protobuf ? kFlagProtobuf : 0;
    // status starts as MSG_ERR_SIZE, so a false from process without running the lambda also
    // reports an error.
    network_message_status status = MSG_ERR_SIZE;
    // Framed once: a sender that finds another framing the packet waits and takes its frame.
    const bool framed = packet->process([&](network::io_buffer& out) {
        status = write_frame(packet->data(), n, flag, out, kWhere);
        return status == MSG_COMPLETE;
    });
    return framed ? MSG_COMPLETE : status;
}

// An empty buffer is never queued.
void base_msg_filter::vornsocket_slice(network::io_buffer&& buffer, network::send_queue& queue) {
    if (buffer.empty()) return;
    queue.emplace_back(std::move(buffer));
}

// Pulls a command name from a JSON-like head for log lines. It finds the first '{' in the first
// 128 bytes, then a "Cmd" key after it, blanks, ':', blanks and a quoted value cut at its first
// '.' or closing quote, or at 64 bytes. Example: {"Cmd":"Login.Req"} gives Login; no brace, no key
// or an empty value gives "-".
std::string base_msg_filter::packet_cmd_head(const uint8_t* data, std::size_t len) {
    static const std::string kNone = "-";
    if (data == nullptr || len == 0) return kNone;
    const std::size_t w = std::min(len, kCmdHeadWindow);
    const uint8_t* brace = static_cast<const uint8_t*>(std::memchr(data, '{', w));
    if (brace == nullptr) return kNone;
    static const char kCmd[] = "\"Cmd\"";
    for (std::size_t p = static_cast<std::size_t>(brace - data); p + 6 <= w; ++p) {
        if (std::memcmp(data + p + 1, kCmd, 5) != 0) continue;
        std::size_t q = p + 6;
        while (q < w && is_blank(data[q])) ++q;
        if (q >= w || data[q] != ':') continue;
        ++q;
        while (q < w && is_blank(data[q])) ++q;
        if (q >= w || data[q] != '"') continue;
        const std::size_t v = q + 1;
        if (v >= w || data[v] == '.' || data[v] == '"') return kNone;
        std::size_t end = v;
        while (end < w && end - v < kCmdHeadMax && data[end] != '.' && data[end] != '"') ++end;
        return std::string(reinterpret_cast<const char*>(data + v), end - v);
    }
    return kNone;
}

bool base_msg_filter::packet_hard_limit_drop(const uint8_t* data, std::size_t bytes, const char* where,
                                             out_packet* packet) {
    // Over the limit always means a drop. An out_packet remembers its first drop, so repeated
    // sends of it log once; a raw buffer (null packet) logs every time.
    const uint32_t limit = byte_buffer::str_hard_limit();
    if (!packet_over_hard_limit(bytes, limit)) return false;
    if (packet != nullptr && !packet->note_drop_once()) return true;
    log_packet_over_hard_limit(packet_cmd_head(data, bytes), bytes, limit, where);
    return true;
}

void base_msg_filter::log_packet_over_hard_limit(const std::string& cmd, std::size_t bytes, uint32_t limit,
                                                 const char* where) {
    VORN_LOG(error) << "[Packet] over hard limit, drop packet, cmd:" << cmd << " bytes:" << bytes
                    << " limit:" << limit << " at:" << where;
}

void base_msg_filter::log_frame_over_cap(std::size_t bytes, const char* where) {
    VORN_LOG(error) << "[Packet] frame over cap, drop packet. bytes:" << bytes << " cap:" << kMaxFrameSize
                    << " at:" << where;
}

void base_msg_filter::log_str_write_refused(std::size_t bytes, const std::string& cmd, const char* where) {
    VORN_LOG(error) << "[Packet] string write refused earlier, drop packet. bytes:" << bytes
                    << " limit:" << byte_buffer::str_hard_limit() << " cmd:" << cmd << " at:" << where;
}

// Rate limit for the mismatch warning, counted in wall-clock seconds.
bool base_msg_filter::uncompress_mismatch_should_log() {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return uncompress_mismatch_should_log(static_cast<uint64_t>(now.count()));
}

// A window opens on the first call, when the clock goes back, or after
// UNCOMPRESS_MISMATCH_WINDOW_SECONDS. Within a window the first
// UNCOMPRESS_MISMATCH_MAX_LINES_PER_WINDOW calls log, and later ones are only counted as
// suppressed. Relaxed atomics let any thread call without a lock; two calls at a window's edge may
// both open it.
bool base_msg_filter::uncompress_mismatch_should_log(uint64_t now) {
    const uint64_t start = s_uncompress_mismatch_window_start_.load(std::memory_order_relaxed);
    if (start == 0 || now < start || now - start >= UNCOMPRESS_MISMATCH_WINDOW_SECONDS) {
        s_uncompress_mismatch_window_start_.store(now, std::memory_order_relaxed);
        s_uncompress_mismatch_lines_in_window_.store(0, std::memory_order_relaxed);
    }
    if (s_uncompress_mismatch_lines_in_window_.fetch_add(1, std::memory_order_relaxed) >=
        UNCOMPRESS_MISMATCH_MAX_LINES_PER_WINDOW) {
        s_uncompress_mismatch_suppressed_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void base_msg_filter::log_uncompress_size_mismatch(uint64_t declared, uint64_t got, uint64_t compressed) {
    if (!uncompress_mismatch_should_log()) return;
    VORN_LOG(warning) << "[Compress] declared size != uncompressed size, accept anyway"
                         " (old-client wire convention). declared:"
                      << declared << " got:" << got << " compressed:" << compressed;
}

}  // namespace vorn
