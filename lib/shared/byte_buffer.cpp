/*
 * Out-of-line parts of byte_buffer: moves that empty their source, raw appends that grow the
 * storage, the length-prefixed string write and read with the 65535 escape, in-place zeroing of a
 * written string, and a start-up check of read buffer sizes against the string hard limit. Writes
 * grow the storage to wpos + n. Reads never grow it and throw on short data.
 */
#include "shared/byte_buffer.h"

#include <algorithm>
#include <utility>

#include "helper/boost_logger.h"

namespace vorn {

byte_buffer::byte_buffer(byte_buffer&& other) noexcept
    : rpos_(std::exchange(other.rpos_, 0)),
      wpos_(std::exchange(other.wpos_, 0)),
      storage_(std::move(other.storage_)),
      str_write_refused_(std::exchange(other.str_write_refused_, false)) {
    // A moved-from vector is only valid but unspecified, so clear() makes the source's storage
    // empty for certain.
    other.storage_.clear();
}

byte_buffer& byte_buffer::operator=(byte_buffer&& other) noexcept {
    if (this != &other) {
        rpos_ = std::exchange(other.rpos_, 0);
        wpos_ = std::exchange(other.wpos_, 0);
        storage_ = std::move(other.storage_);
        other.storage_.clear();
        str_write_refused_ = std::exchange(other.str_write_refused_, false);
    }
    return *this;
}

void byte_buffer::shrink_to(std::size_t n) {
    storage_.resize(n);
    storage_.shrink_to_fit();
    clear();
}

void byte_buffer::append(const uint8_t* bytes, std::size_t n) {
    if (n == 0) return;
    // The storage grows only when the write would pass its end. For example, wpos 4090 in 4096
    // bytes with n 10 gives 4100 bytes.
    if (storage_.size() < wpos_ + n) storage_.resize(wpos_ + n);
    std::memcpy(storage_.data() + wpos_, bytes, n);
    wpos_ += n;
}

void byte_buffer::write(const char* text, std::size_t n) {
    // The limit is loaded once, so the check and the log line agree even if a reload changes it
    // meanwhile.
    const uint32_t limit = str_hard_limit();
    if (limit != 0 && n > limit) {
        str_write_refused_ = true;
        VORN_LOG(error) << "[Packet] string over hard limit, reject write, len:" << n << " limit:" << limit;
        return;
    }
    // Lengths 0 to 65534 take the 2-byte prefix. Longer strings take 65535 and then a 4-byte
    // length, so 70000 bytes take 2 + 4 + 70000 bytes.
    if (n < WIDE_ESCAPE) {
        append<uint16_t>(static_cast<uint16_t>(n));
        if (n == 0) return;
    } else {
        append<uint16_t>(WIDE_ESCAPE);
        append<uint32_t>(static_cast<uint32_t>(n));
    }
    append(text, n);
}

void byte_buffer::clear_str(std::size_t pos) {
    const std::size_t size = storage_.size();
    std::size_t prefix = 2;
    std::size_t len = 0;
    // If even the 2-byte prefix would pass the storage, len stays 0 and the check below fails on
    // the prefix.
    if (pos <= size && size - pos >= prefix) {
        len = read<uint16_t>(pos);
        // The wide form is honoured under the same condition as read_str_len, so both agree on
        // where the characters start.
        if (len == WIDE_ESCAPE && wide_escape_read_enabled()) {
            prefix = 6;
            len = size - pos >= prefix ? read<uint32_t>(pos + 2) : 0;
        }
    }
    // The prefix itself must lie inside the storage as well as the characters.
    if (pos > size || size - pos < prefix || size - pos - prefix < len) {
        VORN_LOG(error) << "!!ERROR!! byte_buffer::clear_str pos:" << pos << " len:" << len
                        << " storage_ size:" << size;
        return;
    }
    std::memset(storage_.data() + pos + prefix, 0, len);
}

void byte_buffer::read(uint8_t* dest, std::size_t n) {
    // The check comes before the copy, so a short read leaves dest and rpos untouched.
    if (length() < n) throw std::runtime_error(kErrReadDest);
    if (n == 0) return;
    std::memcpy(dest, storage_.data() + rpos_, n);
    rpos_ += n;
}

byte_buffer::wide_str_len_type byte_buffer::read_str_len() {
    const uint16_t v = read<uint16_t>();
    // The narrow length is checked before the escape test, so it is rejected with kErrStrLen even
    // when wide reading is off.
    if (v > length()) throw std::runtime_error(kErrStrLen);
    if (v != WIDE_ESCAPE || !wide_escape_read_enabled()) return v;
    // A 65535 prefix passed the check above, so the four length bytes are there.
    const uint32_t w = read<uint32_t>();
    // A wide length under 65535 would have fitted the narrow form, so it is rejected.
    if (w < WIDE_ESCAPE) throw std::runtime_error(kErrWideShort);
    if (w > length()) throw std::runtime_error(kErrWideLen);
    return w;
}

void byte_buffer::read(std::string& s, wide_str_len_type& len) {
    len = read_str_len();
    // len was already checked against the readable bytes, so this copy cannot run short.
    s.resize(len);
    read(&s[0], len);
}

void log_read_buffer_size_guard(uint32_t limit, uint64_t inner_read_buffer_size, const char* where) {
    constexpr uint64_t kFrameOverhead = 9;  // length field, flag byte, declared size
    const uint64_t need = static_cast<uint64_t>(limit) + kFrameOverhead;
    // For example, a limit of 65400 needs 65409 bytes: a 65536-byte buffer passes silently and a
    // 65400-byte one is warned about.
    if (limit == 0 || inner_read_buffer_size >= need) return;
    VORN_LOG(warning) << "[Packet] packet_str_hard_limit does not fit read_buffer_size, risk of"
                         " no_buffer_space disconnects. X:"
                      << limit << " inner_read_buffer_size:" << inner_read_buffer_size << " need(X+9):" << need
                      << " at:" << where << " -- incompressible payloads >= " << inner_read_buffer_size
                      << " bytes will be closed with no_buffer_space (no strike, no bad-packet line)";
}

}  // namespace vorn
