/*
 * Bounds quoted text in log lines: 300 bytes give the first 256, then "...(300 bytes)".
 */
#include "helper/log_excerpt.h"

namespace vorn {

std::ostream& operator<<(std::ostream& os, const log_excerpt& excerpt) {
    const std::string_view text = excerpt.text;
    if (text.size() <= kLogExcerptBytes) return os << text;
    return os << text.substr(0, kLogExcerptBytes) << "...(" << text.size() << " bytes)";
}

}  // namespace vorn
