/*
 * Tests config_tree conversion and lookup. Unsigned text conversion behaves like stream
 * extraction, including the wraparound of negative input. Bool conversion accepts only 0, 1, false
 * and true with surrounding whitespace. Dotted-path lookup returns the first occurrence, matches
 * names case-sensitively, skips comments and does not treat attributes as children. Load errors
 * name the file.
 */
#include <gtest/gtest.h>

#include <string>

#include <boost/property_tree/xml_parser.hpp>

#include "config_test_support.h"
#include "server/config/config_tree.h"

using namespace vorn;

TEST(ConfigTree, UnsignedConversionFollowsStreamInput) {
    struct case_t {
        const char* text;
        boost::optional<std::uint16_t> u16;
        boost::optional<std::uint32_t> u32;
        boost::optional<std::uint64_t> u64;
    };
    const boost::none_t no = boost::none;
    // Negative input wraps modulo 2^N. For example, "-1" gives each type's maximum, and "-65535"
    // gives 65536 − 65535 = 1 for u16, and 2^32 − 65535 = 4294901761 for u32. Values beyond a
    // type's range give none. Apart from surrounding whitespace, the whole text must be consumed,
    // so hex, fractions and embedded spaces give none.
    const case_t cases[] = {
        {"12", 12, 12u, 12ull},
        {" \t12\n ", 12, 12u, 12ull},
        {"+7", 7, 7u, 7ull},
        {"-1", 65535, 4294967295u, 18446744073709551615ull},
        {"-65535", 1, 4294901761u, 18446744073709486081ull},
        {"70000", no, 70000u, 70000ull},
        {"4294967296", no, no, 4294967296ull},
        {"18446744073709551616", no, no, no},
        {"", no, no, no},
        {"   ", no, no, no},
        {"12a", no, no, no},
        {"1 2", no, no, no},
        {"0x10", no, no, no},
        {"1.5", no, no, no},
        {"abc", no, no, no},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        EXPECT_EQ(config_tree::convert<std::uint16_t>(c.text), c.u16);
        EXPECT_EQ(config_tree::convert<std::uint32_t>(c.text), c.u32);
        EXPECT_EQ(config_tree::convert<std::uint64_t>(c.text), c.u64);
    }
}

TEST(ConfigTree, BoolConversion) {
    struct case_t {
        const char* text;
        boost::optional<bool> value;
    };
    // Matching is case-sensitive, so "FALSE" is rejected, and so is any other word or number.
    const case_t cases[] = {
        {"0", false},       {"1", true},        {"false", false}, {"true", true},
        {" false\n", false}, {"\t1 ", true},    {"FALSE", boost::none}, {"off", boost::none},
        {"", boost::none},  {"2", boost::none}, {"truex", boost::none}, {"1 1", boost::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        EXPECT_EQ(config_tree::convert_bool(c.text), c.value);
    }
}

TEST(ConfigTree, PathsTextsAndFirstOccurrence) {
    config_test::temp_dir dir;
    const auto t = config_tree::load(dir.write(
        "c.xml",
        "<?xml version=\"1.0\"?>\n<serverapp>\n <!-- a comment -->\n <general attr=\"9\">"
        "<id> 5 </id><id>6</id><empty/><Case>x</Case><note><!-- c -->text</note></general>\n</serverapp>\n"));
    // text returns the raw value with its spaces and takes the first of the two id elements.
    EXPECT_EQ(config_tree::text(t, "serverapp.general.id"), std::string(" 5 "));
    // number ignores the surrounding whitespace and parses 5.
    EXPECT_EQ(config_tree::number<std::uint32_t>(t, "serverapp.general.id"), 5u);
    EXPECT_EQ(config_tree::text(t, "serverapp.general.empty"), std::string());
    // Lookup is case-sensitive, so "case" does not find <Case>.
    EXPECT_EQ(config_tree::text(t, "serverapp.general.case"), boost::none);
    // The comment inside note does not appear in the text.
    EXPECT_EQ(config_tree::text(t, "serverapp.general.note"), std::string("text"));
    EXPECT_EQ(config_tree::text_or(t, "serverapp.general.none", "dflt"), "dflt");
    // Empty text falls back to the default, even though the element itself is present.
    EXPECT_EQ(config_tree::number_or<std::uint32_t>(t, "serverapp.general.empty", 3), 3u);
    EXPECT_TRUE(config_tree::present(t, "serverapp.general.empty"));
    // An attribute is not reachable as a child path.
    EXPECT_FALSE(config_tree::present(t, "serverapp.general.attr"));
}

TEST(ConfigTree, LoadFailuresNameTheFile) {
    config_test::temp_dir dir;
    const std::string missing = dir.path() + "/missing.xml";
    try {
        config_tree::load(missing);
        FAIL() << "no exception";
    } catch (const boost::property_tree::xml_parser_error& e) {
        EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    }
    const std::string bad = dir.write("bad.xml", "<serverapp>\n<general>\n</serverapp>\n");
    try {
        config_tree::load(bad);
        FAIL() << "no exception";
    } catch (const boost::property_tree::xml_parser_error& e) {
        // For malformed XML the path is followed directly by "(".
        EXPECT_NE(std::string(e.what()).find(bad + "("), std::string::npos) << e.what();
    }
    try {
        config_tree::load(dir.path());  // a directory
        FAIL() << "no exception";
    } catch (const boost::property_tree::xml_parser_error& e) {
        // For a directory the path is followed by ": ".
        EXPECT_NE(std::string(e.what()).find(dir.path() + ": "), std::string::npos) << e.what();
    }
    // An empty file loads as an empty tree instead of throwing.
    EXPECT_TRUE(config_tree::load(dir.write("empty.xml", "")).empty());
}
