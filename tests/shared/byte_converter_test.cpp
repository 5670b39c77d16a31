/*
 * Checks that endian_convert lays out 16-, 32- and 64-bit values most significant byte first in
 * memory, that endian_convert_reverse undoes it, and that ntohll reads a big-endian 64-bit word
 * back to its host value.
 */
#include "shared/byte_converter.h"

#include <gtest/gtest.h>

#include <cstring>

namespace bc = vorn::byte_converter;

namespace {

// Compares the raw in-memory bytes of the converted value, so the check holds whatever the host
// byte order is.
template <typename T>
bool stored_big_endian(T converted, const uint8_t* expected) {
    return std::memcmp(&converted, expected, sizeof(T)) == 0;
}

}  // namespace

TEST(ByteConverter, ConvertsToBigEndianAndBack) {
    const uint8_t b16[] = {0x12, 0x34};
    const uint8_t b32[] = {0x12, 0x34, 0x56, 0x78};
    const uint8_t b64[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_TRUE(stored_big_endian(bc::endian_convert(uint16_t(0x1234)), b16));
    EXPECT_TRUE(stored_big_endian(bc::endian_convert(uint32_t(0x12345678)), b32));
    EXPECT_TRUE(stored_big_endian(bc::endian_convert(uint64_t(0x0123456789ABCDEFull)), b64));
    EXPECT_EQ(bc::endian_convert_reverse(bc::endian_convert(uint16_t(0xBEEF))), 0xBEEF);
    EXPECT_EQ(bc::endian_convert_reverse(bc::endian_convert(uint32_t(0xDEADBEEF))), 0xDEADBEEFu);
    uint64_t wire;
    std::memcpy(&wire, b64, 8);
    EXPECT_EQ(bc::ntohll(wire), 0x0123456789ABCDEFull);
}
