/*
 * Compacts a buffer after front reads: unread bytes move to offset zero; an exhausted buffer is
 * cleared.
 */
#include "network/io_buffer.h"

#include <cstring>

namespace vorn {
namespace network {

void io_buffer::crunch() {
    if (rpos_ == 0) return;
    if (empty()) {
        clear();
        return;
    }
    const std::size_t n = length();
    std::memmove(storage_.data(), storage_.data() + rpos_, n);
    rpos_ = 0;
    wpos_ = n;
}

}  // namespace network
}  // namespace vorn
