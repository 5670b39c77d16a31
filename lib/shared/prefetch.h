// Hints that start loading memory the calling thread is about to read or write, so that a loop
// over objects scattered in memory waits for several cache misses at once instead of one after
// another. Only hints: they change no value and never fault, whatever the address.
#pragma once

#include <cstddef>

namespace vorn {

constexpr std::size_t CACHE_LINE_BYTES = 64;

namespace detail {
// The cache lines of the n bytes from p; Write 0 to be read, 1 to be written.
template <int Write>
inline void prefetch_lines(const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    for (std::size_t at = 0; at < n; at += CACHE_LINE_BYTES) __builtin_prefetch(c + at, Write, 3);
    if (n != 0) __builtin_prefetch(c + n - 1, Write, 3);
}
}  // namespace detail

// The cache lines of the n bytes from p, to be read.
inline void prefetch_read(const void* p, std::size_t n) { detail::prefetch_lines<0>(p, n); }

// The cache lines of the n bytes from p, to be written.
inline void prefetch_write(const void* p, std::size_t n) { detail::prefetch_lines<1>(p, n); }

}  // namespace vorn
