/*
 * The tests check how client_message_cmd_extract handles a "Cmd" key on the top-level object (an
 * array around that object adds no level). The first string value after that key is split at its
 * single dot into head and func. A missing key gives NoCmdKey, and a value with no dot or more
 * than one dot gives InvalidCmdFormat. Non-string values leave the extractor waiting for the next
 * string, even under other keys or deeper down. A text cut inside the value never delivers it. The
 * second test covers nesting at and past kJsonScanMaxDepth and multi-megabyte strings.
 */
#include "json_handler/client_message_cmd_extract.h"

#include <gtest/gtest.h>

#include <string>

#include "json_handler/json_sax_scan.h"

using vorn::client_message_cmd_extract;
using vorn::json_sax_scan;
using vorn::kJsonScanMaxDepth;

namespace {

struct cmd_case {
    const char* name;
    std::string text;
    client_message_cmd_extract::Error e;
    std::string head;
    std::string func;
};

client_message_cmd_extract extract(const std::string& text) {
    client_message_cmd_extract cmd;
    // The scan's result is ignored here; only the fields the extractor set are compared.
    json_sax_scan(text, cmd);
    return cmd;
}

void expect_case(const cmd_case& c) {
    SCOPED_TRACE(c.name);
    const client_message_cmd_extract cmd = extract(c.text);
    EXPECT_EQ(cmd.e, c.e);
    // success() must agree with e: true exactly when e is None.
    EXPECT_EQ(cmd.success(), c.e == client_message_cmd_extract::None);
    EXPECT_EQ(cmd.head, c.head);
    EXPECT_EQ(cmd.func, c.func);
}

constexpr auto None = client_message_cmd_extract::None;
constexpr auto NoCmdKey = client_message_cmd_extract::NoCmdKey;
constexpr auto Invalid = client_message_cmd_extract::InvalidCmdFormat;

TEST(ClientMessageCmdExtract, WellFormedAndMalformedTexts) {
    const cmd_case cases[] = {
        {"login", R"({"Cmd":"Role.login","Content":{}})", None, "Role", "login"},
        {"after_other_members", R"({"A":1,"B":{"Cmd":"x.y"},"Cmd":"Bag.list"})", None, "Bag", "list"},
        {"malformed_tail_after_the_value", R"({"Cmd":"Role.login",!!!)", None, "Role", "login"},
        {"single_dot", R"({"Cmd":"."})", None, "", ""},
        {"leading_dot", R"({"Cmd":".x"})", None, "", "x"},
        {"trailing_dot", R"({"Cmd":"x."})", None, "x", ""},
        {"escaped_value_and_key", R"({"C\u006dd":"R\u00f6le\u002elogin"})", None, "R\xc3\xb6le", "login"},
        {"zero_byte_kept_in_the_head", R"({"Cmd":"a\u0000b.c"})", None, std::string("a\0b", 3), "c"},
        {"array_is_not_a_level", R"([{"Cmd":"Role.login"}])", None, "Role", "login"},
        {"number_value_keeps_the_wait", R"({"Cmd":5,"X":"Role.login"})", None, "Role", "login"},
        {"wait_survives_into_nested_values", R"({"Cmd":null,"X":{"Y":[true,"Bag.use"]}})", None, "Bag", "use"},
        {"other_key_keeps_the_wait", R"({"Cmd":{"K":"a.b"}})", None, "a", "b"},
        {"no_dot", R"({"Cmd":"Role"})", Invalid, "", ""},
        {"two_dots", R"({"Cmd":"Role.lo.gin"})", Invalid, "", ""},
        {"empty_value", R"({"Cmd":""})", Invalid, "", ""},
        {"judged_value_ends_the_scan", R"({"Cmd":"bad","X":"a.b"})", Invalid, "", ""},
        {"lower_case_key", R"({"cmd":"Role.login"})", NoCmdKey, "", ""},
        {"key_with_a_zero_byte", R"({"Cmd\u0000":"Role.login"})", NoCmdKey, "", ""},
        {"inside_content", R"({"Content":{"Cmd":"Role.login"}})", NoCmdKey, "", ""},
        {"string_before_the_key_is_ignored", R"({"X":"a.b"})", NoCmdKey, "", ""},
        {"number_only", R"({"Cmd":12})", NoCmdKey, "", ""},
        {"empty_text", "", NoCmdKey, "", ""},
        {"not_json", "Role.login", NoCmdKey, "", ""},
        {"syntax_error_before_the_value", R"({"X":,"Cmd":"Role.login"})", NoCmdKey, "", ""},
        {"top_level_string", R"("Role.login")", NoCmdKey, "", ""},
        {"truncated_inside_the_value", R"({"Cmd":"Role.lo)", NoCmdKey, "", ""},
    };
    for (const cmd_case& c : cases) expect_case(c);
}

TEST(ClientMessageCmdExtract, DeepAndHugeTexts) {
    // The outer object is one level, so deep_ok reaches exactly kJsonScanMaxDepth levels and
    // too_deep reaches one more. The scan then ends before the "Cmd" key is read.
    const std::string deep_ok = "{\"a\":" + std::string(kJsonScanMaxDepth - 1, '[') + "0" +
                                std::string(kJsonScanMaxDepth - 1, ']') + ",\"Cmd\":\"a.b\"}";
    const std::string too_deep = "{\"a\":" + std::string(kJsonScanMaxDepth, '[') + "0" +
                                 std::string(kJsonScanMaxDepth, ']') + ",\"Cmd\":\"a.b\"}";
    const std::string big(4u << 20, 'q');
    const cmd_case cases[] = {
        {"nesting_within_the_cap_before_cmd", deep_ok, None, "a", "b"},
        {"nesting_beyond_the_cap_before_cmd", too_deep, NoCmdKey, "", ""},
        {"hostile_nesting_after_cmd", "{\"Cmd\":\"a.b\",\"x\":" + std::string(1u << 20, '['), None, "a", "b"},
        {"hostile_nesting_without_cmd", std::string(1u << 20, '['), NoCmdKey, "", ""},
        {"huge_member_before_cmd", "{\"Content\":\"" + big + "\",\"Cmd\":\"Role.login\"}", None, "Role", "login"},
        {"huge_command", "{\"Cmd\":\"" + big + "." + big + "\"}", None, big, big},
    };
    for (const cmd_case& c : cases) expect_case(c);
}

}  // namespace
