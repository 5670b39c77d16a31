// Feeds arbitrary bytes as the text of a "vorn.env" file to the lookup and checks that a
// found value is trimmed and holds no line break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "shared/vorn_env.h"

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    static const char* const kKeys[] = {"LOG_DISK_GUARD", "LOG_ROTATION_SIZE_MB", "START_ERROR_DIR", ""};
    for (const char* key : kKeys) {
        std::istringstream in(text);
        std::string value;
        if (!vorn::env_detail::find_value(in, key, value)) {
            if (!value.empty()) std::abort();
            continue;
        }
        if (value.find('\n') != std::string::npos) std::abort();
        if (!value.empty() && (is_blank(value.front()) || is_blank(value.back()))) std::abort();
    }
    return 0;
}
