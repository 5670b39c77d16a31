// The byte buffer as the transport uses it: every socket read buffer, write buffer, queued
// frame and packet. One user at a time; handed between the I/O and work threads by moving.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "shared/byte_buffer.h"

namespace vorn {
namespace network {

class io_buffer : public byte_buffer {
public:
    io_buffer() = default;
    explicit io_buffer(std::size_t n) : byte_buffer(n) {}
    io_buffer(std::size_t n, const uint8_t* bytes) : byte_buffer(n, bytes) {}
    io_buffer(const io_buffer&) = default;
    io_buffer& operator=(const io_buffer&) = default;
    io_buffer(io_buffer&&) noexcept = default;
    io_buffer& operator=(io_buffer&&) noexcept = default;
    ~io_buffer() override = default;

    // A copy of the readable bytes of `from` (read position 0) in storage of at least
    // `storage` bytes, with its refused flag.
    static io_buffer copy_readable(const io_buffer& from, std::size_t storage) {
        io_buffer copy(std::max(storage, from.length()));
        copy.append(from.data(), from.length());
        copy.str_write_refused_ = from.str_write_refused();
        return copy;
    }

    // No readable byte.
    virtual bool empty() const { return length() == 0; }

    // The read position moves on by n (bytes taken from the front).
    void consume(std::size_t n) { rpos_ += n; }
    // The write position moves on by n (bytes placed in the free tail, e.g. by a socket read).
    void produce(std::size_t n) { wpos_ += n; }
    // After bytes were taken from the front: moves the unread bytes to the start of the
    // storage; an exhausted buffer is cleared instead.
    void crunch();
};

}  // namespace network
}  // namespace vorn
