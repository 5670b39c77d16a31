// Growable byte array with a read and a write position and the wire encodings of every
// message: integers big-endian, single bytes raw, floats and doubles in host order, and the
// length-prefixed string form guarded by the process-wide string hard limit.
//
// A buffer has one user at a time; it is handed between threads by moving it, never shared.
// The only shared state is the string hard limit, an atomic read once per use: it is set by
// the main thread at start-up and on reload and read by every thread.
//
// Invariants: rpos() and wpos() are indices into the storage; callers that set them keep
// wpos() within the storage size. A short read throws std::runtime_error with one of the
// texts below and leaves the read position where the failing check found it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "shared/byte_converter.h"

namespace vorn {

// Bounds of the configurable string hard limit (bytes; 0 = no limit).
constexpr uint32_t PACKET_STR_HARD_LIMIT_DEFAULT = 65400;
constexpr uint32_t PACKET_STR_HARD_LIMIT_MIN = 0;
constexpr uint32_t PACKET_STR_HARD_LIMIT_MAX = 400000;

class byte_buffer {
public:
    static constexpr std::size_t DEFAULT_SIZE = 4096;
    // A 16-bit string length prefix of this value announces a 32-bit length.
    enum : uint16_t { WIDE_ESCAPE = 65535 };
    using wide_str_len_type = uint32_t;

    // Texts of the exceptions a short read throws.
    static constexpr const char* kErrReadBeyond = "byte_buffer:read<T> beyond readable bytes, packet rejected";
    static constexpr const char* kErrStrLen = "byte_buffer:string length exceeds readable bytes, packet rejected";
    static constexpr const char* kErrWideShort = "byte_buffer:WIDE_ESCAPE escape with length < 65535, packet rejected";
    static constexpr const char* kErrWideLen =
        "byte_buffer:WIDE_ESCAPE escape length exceeds readable bytes, packet rejected";
    static constexpr const char* kErrReadDest = "byte_buffer:read(dest,len) beyond readable bytes, packet rejected";

    // DEFAULT_SIZE zero bytes, positions 0.
    byte_buffer() : storage_(DEFAULT_SIZE) {}
    // n zero bytes (no storage for 0).
    explicit byte_buffer(std::size_t n) : storage_(n) {}
    // A copy of n bytes; wpos() = n.
    byte_buffer(std::size_t n, const uint8_t* bytes) : wpos_(n), storage_(bytes, bytes + n) {}

    byte_buffer(const byte_buffer&) = default;
    byte_buffer& operator=(const byte_buffer&) = default;
    // The source is left with no storage, positions 0 and the flag clear.
    byte_buffer(byte_buffer&& other) noexcept;
    byte_buffer& operator=(byte_buffer&& other) noexcept;
    virtual ~byte_buffer() = default;

    // Readable bytes: wpos - rpos, 0 when the read position is not below the write position.
    virtual std::size_t length() const { return wpos_ > rpos_ ? wpos_ - rpos_ : 0; }
    // Writable bytes left in the storage after the write position.
    virtual std::size_t space() const { return storage_.size() > wpos_ ? storage_.size() - wpos_ : 0; }

    // ---- process-wide string hard limit ----
    static uint32_t str_hard_limit() { return s_str_hard_limit_.load(std::memory_order_relaxed); }
    static void set_str_hard_limit(uint32_t v) { s_str_hard_limit_.store(v, std::memory_order_relaxed); }
    // Whether a received 65535 prefix announces a 32-bit length: limit 0 (none) or at least
    // 65535, the limits under which the writer uses the wide form for 65535 bytes and more.
    static bool wide_escape_read_enabled() { return wide_escape_for(str_hard_limit()); }

    // ---- state ----
    // Both positions to 0 and the refused flag cleared; the storage is untouched.
    void clear() {
        rpos_ = 0;
        wpos_ = 0;
        str_write_refused_ = false;
    }
    std::size_t rpos() const { return rpos_; }
    std::size_t wpos() const { return wpos_; }
    void rpos(std::size_t n) { rpos_ = n; }
    void wpos(std::size_t n) { wpos_ = n; }
    // Byte at the read position, byte at the write position, byte 0.
    uint8_t* data() { return storage_.data() + rpos_; }
    const uint8_t* data() const { return storage_.data() + rpos_; }
    uint8_t* wdata() { return storage_.data() + wpos_; }
    uint8_t* storage() { return storage_.data(); }
    const uint8_t* storage() const { return storage_.data(); }
    std::size_t storage_size() const { return storage_.size(); }
    // The storage becomes exactly n bytes (growth zero-filled).
    void data_resize(std::size_t n) { storage_.resize(n); }
    // The storage becomes n bytes with its spare capacity released, then clear().
    void shrink_to(std::size_t n);
    bool str_write_refused() const { return str_write_refused_; }

    // ---- writing at the write position ----
    void append(const uint8_t* bytes, std::size_t n);
    void append(const char* bytes, std::size_t n) { append(reinterpret_cast<const uint8_t*>(bytes), n); }
    void append(const std::string& s) { append(s.data(), s.size()); }
    // Integers big-endian (single bytes raw), floating-point values as their raw host bytes.
    template <typename T>
    void append(T v) {
        static_assert(std::is_arithmetic<T>::value, "append<T> takes arithmetic values");
        const auto raw = to_wire(v);
        append(reinterpret_cast<const uint8_t*>(&raw), sizeof(raw));
    }
    // The string form: 16-bit length and bytes, or 65535, 32-bit length and bytes for 65535
    // bytes and more. Over the hard limit nothing is written, the refused flag is set and an
    // error line is logged.
    void write(const char* text, std::size_t n);
    // Overwrites n bytes at an absolute position without moving a position and without a
    // bounds check: callers patch only bytes they wrote before.
    void put(std::size_t pos, const uint8_t* bytes, std::size_t n) { std::memcpy(storage_.data() + pos, bytes, n); }
    // Zeroes the characters of the string whose length prefix starts at pos (prefix kept);
    // a string that would run past the storage is left alone and an error line is logged.
    void clear_str(std::size_t pos);

    template <typename T, typename = std::enable_if_t<std::is_arithmetic<T>::value>>
    byte_buffer& operator<<(T v) {
        append<T>(v);
        return *this;
    }
    byte_buffer& operator<<(const std::string& s) {
        write(s.data(), s.size());
        return *this;
    }
    byte_buffer& operator<<(const char* s) {
        write(s, std::strlen(s));
        return *this;
    }

    // ---- reading at the read position ----
    template <typename T>
    T read() {
        static_assert(std::is_arithmetic<T>::value, "read<T> takes arithmetic values");
        if (length() < sizeof(T)) throw std::runtime_error(kErrReadBeyond);
        T v = read<T>(rpos_);
        rpos_ += sizeof(T);
        return v;
    }
    // A value at an absolute position, without moving the read position and without a bounds
    // check: the caller guarantees pos + sizeof(T) is within the storage.
    template <typename T>
    T read(std::size_t pos) const {
        static_assert(std::is_arithmetic<T>::value, "read<T> takes arithmetic values");
        if constexpr (std::is_same<T, bool>::value) {
            return static_cast<int8_t>(storage_[pos]) > 0;
        } else {
            wire_t<T> raw;
            std::memcpy(&raw, storage_.data() + pos, sizeof(raw));
            return from_wire<T>(raw);
        }
    }
    // Copies n readable bytes out.
    void read(uint8_t* dest, std::size_t n);
    void read(char* dest, std::size_t n) { read(reinterpret_cast<uint8_t*>(dest), n); }
    // Reads a string length prefix and returns the length; the read position is left at the
    // string's first byte.
    wide_str_len_type read_str_len();
    // A whole string; also gives its length.
    void read(std::string& s, wide_str_len_type& len);

    template <typename T, typename = std::enable_if_t<std::is_arithmetic<T>::value>>
    byte_buffer& operator>>(T& v) {
        v = read<T>();
        return *this;
    }
    byte_buffer& operator>>(std::string& s) {
        wide_str_len_type len;
        read(s, len);
        return *this;
    }

protected:
    std::size_t rpos_ = 0;
    std::size_t wpos_ = 0;
    std::vector<uint8_t> storage_;
    bool str_write_refused_ = false;

private:
    static bool wide_escape_for(uint32_t limit) { return limit == 0 || limit >= WIDE_ESCAPE; }

    template <std::size_t N> struct uint_of;
    // Unsigned integer of T's size; bool and floating-point values travel as themselves.
    template <typename T>
    using wire_t = typename std::conditional_t<std::is_integral<T>::value && !std::is_same<T, bool>::value,
                                               uint_of<sizeof(T)>, std::common_type<T>>::type;

    template <typename T>
    static wire_t<T> to_wire(T v) {
        if constexpr (std::is_integral<T>::value && sizeof(T) > 1) {
            return byte_converter::endian_convert(static_cast<wire_t<T>>(v));
        } else {
            return static_cast<wire_t<T>>(v);
        }
    }
    template <typename T>
    static T from_wire(wire_t<T> raw) {
        if constexpr (std::is_integral<T>::value && sizeof(T) > 1) {
            return static_cast<T>(byte_converter::endian_convert_reverse(raw));
        } else {
            return static_cast<T>(raw);
        }
    }

    static inline std::atomic<uint32_t> s_str_hard_limit_{PACKET_STR_HARD_LIMIT_DEFAULT};
};

template <> struct byte_buffer::uint_of<1> { using type = uint8_t; };
template <> struct byte_buffer::uint_of<2> { using type = uint16_t; };
template <> struct byte_buffer::uint_of<4> { using type = uint32_t; };
template <> struct byte_buffer::uint_of<8> { using type = uint64_t; };

// Warns when an inner read buffer cannot hold a frame whose payload is as large as the
// string hard limit (limit + 9 bytes of framing). Nothing for a limit of 0.
void log_read_buffer_size_guard(uint32_t limit, uint64_t inner_read_buffer_size, const char* where);

}  // namespace vorn
