// Set-up shared by the fuzz targets of the message layouts, run once: logging off, and no
// string hard limit, so that every string read can be written back the same way.
#pragma once

#include <boost/log/core.hpp>

#include "shared/byte_buffer.h"

namespace vorn_fuzz {

inline void wire_fuzz_setup() {
    static const bool done = [] {
        boost::log::core::get()->set_logging_enabled(false);
        vorn::byte_buffer::set_str_hard_limit(0);
        return true;
    }();
    (void)done;
}

}  // namespace vorn_fuzz
