// Round-robin walk over a vector: each walk starts just after the element where the previous
// walk stopped, or one place after the previous walk's start when that walk went through every
// element. The cursor is an atomic, but a walk as a whole is not: callers serialise the walks
// of one view (the registry walks under its lock). The view does not own the vector.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vorn {
namespace util {

template <typename Container>
class ring_view {
public:
    explicit ring_view(Container& c) : c_(&c) {}
    ring_view(const ring_view&) = delete;
    ring_view& operator=(const ring_view&) = delete;

    // Move-only: only the iterator that walks records where the next walk starts.
    class iterator {
    public:
        iterator(Container* c, ring_view* owner, std::size_t n, std::size_t start)
            : c(c), owner(owner), n(n), start(start), index(start) {}
        iterator(const iterator&) = delete;
        iterator& operator=(const iterator&) = delete;
        iterator(iterator&& o) noexcept
            : c(o.c), owner(o.owner), n(o.n), start(o.start), k(o.k), index(o.index) {
            o.owner = nullptr;
        }
        iterator& operator=(iterator&&) = delete;
        ~iterator() {
            if (owner != nullptr) owner->cursor_.store(start + k + 1, std::memory_order_relaxed);
        }

        typename Container::reference operator*() const { return (*c)[index]; }
        iterator& operator++() {
            ++k;
            if (++index == n) index = 0;
            return *this;
        }
        bool operator!=(const iterator& other) const { return k != other.k; }

    private:
        friend class ring_view;
        Container* c;
        ring_view* owner;
        std::size_t n;
        std::size_t start;
        std::size_t k = 0;
        std::size_t index;
    };

    iterator begin() {
        const std::size_t n = c_->size();
        const std::size_t start = n == 0 ? 0 : static_cast<std::size_t>(cursor_.load(std::memory_order_relaxed) % n);
        return iterator(c_, this, n, start);
    }
    iterator end() {
        iterator e(c_, nullptr, c_->size(), 0);
        e.k = e.n;
        return e;
    }

private:
    Container* c_;
    std::atomic<uint64_t> cursor_{0};
};

}  // namespace util
}  // namespace vorn
