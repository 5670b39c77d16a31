// Base64 of RFC 4648 (standard alphabet, with padding).
//
// encode64 is the strict encoder. decode64 is lenient and never fails: a character outside
// the alphabet counts as the value 63, the first '=' in the third or fourth place of a group
// ends the decoding, and a short final group yields the bytes it can. Valid input, padded or
// not, decodes to the standard result.
//
// Everything here is read only after static initialisation: any thread may call it.
#pragma once

#include <string>

namespace vorn {
namespace Base64 {

// "A".."Z", "a".."z", "0".."9", "+", "/".
extern const std::string alphabet64;
constexpr char pad = '=';
constexpr signed char np = -1;  // value of a character outside the alphabet

// Values of the characters '+' (43) to 'z' (122); np where a character is not in the alphabet.
extern const signed char table64vals[80];

inline signed char table64(unsigned char c) {
    if (c < '+' || c > 'z') return np;
    return table64vals[c - '+'];
}

// 4 * ceil(n / 3) characters, no line breaks.
std::string encode64(const std::string& input);

// The decoded bytes; see the header comment for input that is not valid Base64.
std::string decode64(const std::string& input);

}  // namespace Base64
}  // namespace vorn
