// One frame waiting in a connection's send queue: bytes the connection owns (an io_buffer moved
// in), or a read-only view of bytes shared with other connections (a packet framed once and sent
// to many), kept alive by a shared reference to their owner until they are written. Shared
// bytes never change once queued, so many connections may write them at once.
//
// Used by one thread at a time, like the queue that holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "network/io_buffer.h"

namespace vorn {
namespace network {

class queued_frame {
public:
    // The readable bytes of `owned`, taken over without a copy.
    explicit queued_frame(io_buffer&& owned) : owned_(std::move(owned)) {}
    // The `length` bytes at `data`, which `owner` keeps alive unchanged.
    queued_frame(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t length)
        : owned_(0), owner_(std::move(owner)), data_(data), length_(length) {}

    // True for a view of shared bytes.
    bool shared() const { return owner_ != nullptr; }
    const std::uint8_t* data() const { return shared() ? data_ : owned_.data(); }
    std::size_t length() const { return shared() ? length_ : owned_.length(); }
    // The owned buffer (empty storage for a shared frame).
    io_buffer& owned() { return owned_; }
    // The owner of the shared bytes (null for owned bytes).
    const std::shared_ptr<const void>& owner() const { return owner_; }

private:
    io_buffer owned_;
    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t length_ = 0;
};

// A connection's send queue, oldest frame first.
using send_queue = std::deque<queued_frame>;

}  // namespace network
}  // namespace vorn
