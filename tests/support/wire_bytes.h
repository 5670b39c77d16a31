// Byte lists for byte-exact layout tests: expected payloads are spelled as byte lists with
// texts spliced in, and compared with what a writer put into a buffer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "shared/byte_buffer.h"

namespace vorn_test {

using bytes = std::vector<uint8_t>;

// Bytes of a text.
inline bytes txt(const std::string& s) { return bytes(s.begin(), s.end()); }

inline bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Everything written into the buffer, from its first byte.
inline bytes written(const vorn::byte_buffer& b) { return bytes(b.storage(), b.storage() + b.wpos()); }

}  // namespace vorn_test
