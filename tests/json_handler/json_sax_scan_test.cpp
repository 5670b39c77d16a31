// The scan itself: whole texts, stops, syntax errors, the nesting cap and large texts.
#include "json_handler/json_sax_scan.h"

#include <gtest/gtest.h>

#include <string>

using vorn::json_sax_scan;
using vorn::kJsonScanMaxDepth;

namespace {

// Counts string values (not keys) and nesting, and stops at the first string value equal to
// `stop_at`.
struct counting_handler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, counting_handler> {
    // The table test replaces this with "stop"; the nesting tests keep it, so their strings never
    // stop the scan.
    std::string stop_at = "\x01";
    int strings = 0;
    int objects = 0;
    // The greatest nesting reached, with objects and arrays counted together.
    std::size_t deepest = 0;
    std::size_t depth = 0;

    // The string is counted before the comparison, so the one that stops the scan is included in
    // strings.
    bool String(const char* s, rapidjson::SizeType n, bool) {
        ++strings;
        return std::string(s, n) != stop_at;
    }
    // Keys are not counted, so strings holds only values.
    bool Key(const char*, rapidjson::SizeType, bool) { return true; }
    bool StartObject() { return open(true); }
    bool StartArray() { return open(false); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool EndArray(rapidjson::SizeType) { return close(); }

private:
    bool open(bool object) {
        objects += object ? 1 : 0;
        if (++depth > deepest) deepest = depth;
        return true;
    }
    // Unbalanced closes cannot happen here, because the reader reports an error before an
    // unmatched close.
    bool close() {
        --depth;
        return true;
    }
};

// `n` arrays around `inner`.
std::string nested(std::size_t n, const std::string& inner) {
    return std::string(n, '[') + inner + std::string(n, ']');
}

TEST(JsonSaxScan, WholeTextsStopsAndErrors) {
    struct scan_case {
        const char* name;
        std::string text;
        bool whole;
        int strings;
    };
    // Text after the value fails the scan ("two_values", "comment"). A raw zero byte after the
    // value ends the text, so it counts as whole. A raw zero inside a string fails before String
    // is called, so that case counts 0. An escaped zero is ordinary text.
    const scan_case cases[] = {
        {"object", R"({"a":"x","b":["y",1,true,null,2.5,-3]})", true, 2},
        {"blank_around", " \t\n{\"a\":\"x\"}\r\n ", true, 1},
        {"stopped_by_handler", R"({"a":"stop","b":"y"})", false, 1},
        {"stop_before_a_broken_tail", R"({"a":"stop",)", false, 1},
        {"broken_tail", R"({"a":"x",)", false, 1},
        {"empty", "", false, 0},
        {"not_json", "hello", false, 0},
        {"two_values", R"({"a":"x"} {})", false, 1},
        {"comment", R"({"a":"x"} // no)", false, 1},
        {"ends_at_zero_byte", std::string("{\"a\":\"x\"}\0garbage", 17), true, 1},
        {"zero_byte_inside_a_string", std::string("{\"a\":\"x\0y\"}", 11), false, 0},
        {"escaped_zero_is_text", R"({"a":"x\u0000y"})", true, 1},
    };
    for (const scan_case& c : cases) {
        SCOPED_TRACE(c.name);
        counting_handler h;
        h.stop_at = "stop";
        EXPECT_EQ(json_sax_scan(c.text, h), c.whole);
        EXPECT_EQ(h.strings, c.strings);
    }
}

TEST(JsonSaxScan, NestingUpToTheCapIsFollowedDeeperEndsTheScan) {
    {
        counting_handler h;
        // Exactly kJsonScanMaxDepth levels is still followed to the end.
        EXPECT_TRUE(json_sax_scan(nested(kJsonScanMaxDepth, "\"x\""), h));
        EXPECT_EQ(h.deepest, kJsonScanMaxDepth);
        EXPECT_EQ(h.strings, 1);
    }
    {
        counting_handler h;
        // One level too many fails the scan before the handler hears of the extra level or of the
        // inner string.
        EXPECT_FALSE(json_sax_scan(nested(kJsonScanMaxDepth + 1, "\"x\""), h));
        EXPECT_EQ(h.deepest, kJsonScanMaxDepth);  // the handler never saw the deeper one
        EXPECT_EQ(h.strings, 0);
    }
    {
        // Objects and arrays count together.
        std::string text;
        // i = 0 adds {"k": and i = 1 adds [, so the levels alternate object, array and so on; the
        // "[1]" appended after makes kJsonScanMaxDepth + 1.
        for (std::size_t i = 0; i < kJsonScanMaxDepth; ++i) text += i % 2 ? "[" : "{\"k\":";
        counting_handler h;
        EXPECT_FALSE(json_sax_scan(text + "[1]", h));
        EXPECT_EQ(h.deepest, kJsonScanMaxDepth);
    }
}

TEST(JsonSaxScan, HostileNestingDoesNotExhaustTheStack) {
    // Far deeper than any thread stack would allow a recursive reader to follow.
    for (const std::string& open : {std::string("["), std::string("{\"a\":")}) {
        std::string text;
        // Two million openers of either kind; the scan must fail at the cap with deepest no higher
        // than it.
        for (int i = 0; i < 2000000; ++i) text += open;
        counting_handler h;
        EXPECT_FALSE(json_sax_scan(text, h));
        EXPECT_EQ(h.deepest, kJsonScanMaxDepth);
    }
}

TEST(JsonSaxScan, LargeStringsAndManyMembers) {
    // An 8 MiB string (8u << 20 = 8388608 bytes) followed by 100000 members. Only "big" and "stop"
    // are string values, so strings ends at 2, and the stop makes the result false.
    const std::string big(8u << 20, 'z');
    std::string text = "{\"big\":\"" + big + "\"";
    for (int i = 0; i < 100000; ++i) text += ",\"k" + std::to_string(i) + "\":[" + std::to_string(i) + "]";
    text += ",\"last\":\"stop\"}";
    counting_handler h;
    h.stop_at = "stop";
    EXPECT_FALSE(json_sax_scan(text, h));
    EXPECT_EQ(h.strings, 2);
}

}  // namespace
