/*
 * Converts bytes to and from Base64 text with the standard alphabet. encode64 turns every 3 input
 * bytes into 4 characters and pads a short final group with '='. decode64 walks the text 4
 * characters at a time, maps each character to six bits through table64, and emits up to 3 bytes
 * per group, stopping at the first pad in a group's third or fourth place.
 */
#include "shared/crypto/base64.h"

namespace vorn {
namespace Base64 {

const std::string alphabet64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// clang-format off
const signed char table64vals[80] = {
    62, np, np, np, 63,                                          // + , - . /
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61,                      // 0..9
    np, np, np, np, np, np, np,                                  // : ; < = > ? @
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,          // A..M
    13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,          // N..Z
    np, np, np, np, np, np,                                      // [ \ ] ^ _ `
    26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38,          // a..m
    39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51,          // n..z
};
// clang-format on

std::string encode64(const std::string& input) {
    const size_t n = input.size();
    std::string out;
    // Each started group of 3 bytes becomes 4 characters, so 4 input bytes reserve (4 + 2) / 3 * 4
    // = 8.
    out.reserve((n + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(input.data());
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8) | p[i + 2];
        out += alphabet64[(v >> 18) & 0x3F];
        out += alphabet64[(v >> 12) & 0x3F];
        out += alphabet64[(v >> 6) & 0x3F];
        out += alphabet64[v & 0x3F];
    }
    // One or two bytes remain, and the missing low bytes stay zero. For "M" (0x4D) the sextets 19
    // and 16 give "TQ", then two pads make "TQ==". With two bytes left, a third character and one
    // pad are written.
    const size_t rest = n - i;
    if (rest > 0) {
        unsigned v = unsigned(p[i]) << 16;
        if (rest == 2) v |= unsigned(p[i + 1]) << 8;
        out += alphabet64[(v >> 18) & 0x3F];
        out += alphabet64[(v >> 12) & 0x3F];
        out += rest == 2 ? alphabet64[(v >> 6) & 0x3F] : pad;
        out += pad;
    }
    return out;
}

namespace {
// The six bits of a character; outside the alphabet all six are set.
inline unsigned sextet(char c) {
    return static_cast<unsigned>(table64(static_cast<unsigned char>(c))) & 0x3F;
}
}  // namespace

std::string decode64(const std::string& input) {
    const size_t n = input.size();
    std::string out;
    // Up to 3 bytes come from each 4 characters, plus room for a short final group.
    out.reserve(n / 4 * 3 + 3);
    for (size_t i = 0; i < n; i += 4) {
        const unsigned v0 = sextet(input[i]);
        const unsigned v1 = i + 1 < n ? sextet(input[i + 1]) : 0x3F;
        out += static_cast<char>(((v0 << 2) | (v1 >> 4)) & 0xFF);
        if (i + 2 >= n) continue;
        const char c2 = input[i + 2];
        if (c2 == pad) break;
        const unsigned v2 = sextet(c2);
        // The shift leaves v1's high bits above bit 7, and the mask keeps only the low 8 bits for
        // the byte.
        out += static_cast<char>(((v1 << 4) | (v2 >> 2)) & 0xFF);
        if (i + 3 >= n) continue;
        const char c3 = input[i + 3];
        if (c3 == pad) break;
        if (table64(static_cast<unsigned char>(c3)) == np) {
            out += static_cast<char>(0xFF);
        } else {
            out += static_cast<char>(((v2 << 6) | sextet(c3)) & 0xFF);
        }
    }
    return out;
}

}  // namespace Base64
}  // namespace vorn
