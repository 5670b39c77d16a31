// The bounded quotation of a text in a log line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "helper/log_excerpt.h"

using vorn::kLogExcerptBytes;
using vorn::log_excerpt;

namespace {

// Frames the excerpt between fixed markers, so each test sees exactly what the stream operator
// wrote.
std::string written(const std::string& text) {
    std::ostringstream out;
    out << "head:" << log_excerpt{text} << ":tail";
    return out.str();
}

}  // namespace

// Texts of up to kLogExcerptBytes bytes, including empty and with an embedded zero byte, pass
// through whole.
TEST(LogExcerpt, ATextUpToTheBoundIsWrittenWhole) {
    for (const std::string& text : {std::string(), std::string("{\"Cmd\":\"Role.info\"}"),
                                    std::string(kLogExcerptBytes, 'x'), std::string("a\0b", 3)}) {
        EXPECT_EQ(written(text), "head:" + text + ":tail");
    }
}

// Longer texts keep their first kLogExcerptBytes bytes and append the full length: 257 bytes keeps
// 256 and adds "...(257 bytes)".
TEST(LogExcerpt, ALongerTextIsCutAndItsLengthGiven) {
    struct cut_case {
        std::size_t length;
        const char* suffix;
    };
    for (const cut_case& c : {cut_case{kLogExcerptBytes + 1, "...(257 bytes)"},
                              cut_case{65536, "...(65536 bytes)"}}) {
        std::string text(c.length, 'y');
        text.replace(0, 3, "abc");
        EXPECT_EQ(written(text), "head:abc" + std::string(kLogExcerptBytes - 3, 'y') + c.suffix + ":tail")
            << c.length;
    }
    // Bytes are counted, not characters: a cut may fall inside one.
    std::string wide;
    while (wide.size() <= kLogExcerptBytes) wide += "名";
    // The loop ends after the first character that passes the bound, so the cut lands inside a
    // multi-byte character.
    const std::string line = written(wide);
    EXPECT_EQ(line, "head:" + wide.substr(0, kLogExcerptBytes) + "...(" + std::to_string(wide.size()) +
                        " bytes):tail");
}
