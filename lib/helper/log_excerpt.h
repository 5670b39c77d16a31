// A text a log line quotes (a message's content, a console text, a command result, a command
// name) bounded in the line: at most its first kLogExcerptBytes bytes, followed, when it is
// longer, by "...(<length> bytes)" with its whole length. So what a peer sends cannot make one
// line longer than a fixed size, whatever the size of the message.
//
//     VORN_LOG(warning) << "... content: " << log_excerpt{content};
//
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <ostream>
#include <string_view>

namespace vorn {

constexpr std::size_t kLogExcerptBytes = 256;

struct log_excerpt {
    std::string_view text;
};

// Writes the bounded text (the bytes as they are; a cut may fall inside a multibyte character).
std::ostream& operator<<(std::ostream& os, const log_excerpt& excerpt);

}  // namespace vorn
