// Byte-order conversion between host order and the big-endian order of the wire.
// Pure functions; safe on every thread.
#pragma once

#include <cstdint>

namespace vorn {
namespace byte_converter {

inline constexpr bool host_is_little_endian() {
    return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
}

// Host order to big-endian.
inline uint16_t endian_convert(uint16_t v) { return host_is_little_endian() ? __builtin_bswap16(v) : v; }
inline uint32_t endian_convert(uint32_t v) { return host_is_little_endian() ? __builtin_bswap32(v) : v; }
inline uint64_t endian_convert(uint64_t v) { return host_is_little_endian() ? __builtin_bswap64(v) : v; }

// Big-endian to host order.
inline uint16_t endian_convert_reverse(uint16_t v) { return endian_convert(v); }
inline uint32_t endian_convert_reverse(uint32_t v) { return endian_convert(v); }
inline uint64_t endian_convert_reverse(uint64_t v) { return endian_convert(v); }

// 64-bit network (big-endian) to host order; unchanged on a big-endian host.
inline uint64_t ntohll(uint64_t v) { return endian_convert_reverse(v); }

}  // namespace byte_converter
}  // namespace vorn
