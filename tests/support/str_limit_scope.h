// Sets the process-wide string hard limit for one scope and restores the previous value.
#pragma once

#include <cstdint>

#include "shared/byte_buffer.h"

namespace vorn_test {

class str_limit_scope {
public:
    explicit str_limit_scope(uint32_t limit) : saved_(vorn::byte_buffer::str_hard_limit()) {
        vorn::byte_buffer::set_str_hard_limit(limit);
    }
    ~str_limit_scope() { vorn::byte_buffer::set_str_hard_limit(saved_); }
    str_limit_scope(const str_limit_scope&) = delete;
    str_limit_scope& operator=(const str_limit_scope&) = delete;

private:
    uint32_t saved_;
};

}  // namespace vorn_test
