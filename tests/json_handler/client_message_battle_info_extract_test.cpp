/*
 * Table-driven checks of what client_message_battle_info_extract keeps from "Battle_CompID" and
 * "Type" in the depth-2 object under "Content", or in any later depth-2 object. Each case also
 * checks whether json_sax_scan reports reading the whole text. Cases with both fields expect
 * false, which matches the extractor stopping the scan once it has both. String ids are read
 * leniently and cut to 32 bits; number ids are taken only as unsigned integers that fit in 32
 * bits. A depth-3 object, keys outside "Content" and top-level keys are ignored.
 */
#include "json_handler/client_message_battle_info_extract.h"

#include <gtest/gtest.h>

#include <string>

#include "json_handler/json_sax_scan.h"

using vorn::client_message_battle_info_extract;
using vorn::json_sax_scan;

namespace {

struct battle_case {
    const char* name;
    std::string text;
    uint32_t comp_id;
    std::string type;
    // Expected false when the extractor stopped the scan after finding both fields, and also for
    // broken or empty text.
    bool whole;  // the scan read the text to its end
};

TEST(ClientMessageBattleInfoExtract, Fields) {
    // Worked numbers: "-5" gives 4294967291, which is 2^32 - 5, and "4294967297" gives 1, which is
    // 2^32 + 1 taken modulo 2^32. The number 4294967296 is not taken, and neither are -3 and 3.0.
    const battle_case cases[] = {
        {"string_id_then_type", R"({"Content":{"Battle_CompID":"12","Type":"arena"}})", 12, "arena", false},
        {"number_id_then_type", R"({"Content":{"Battle_CompID":12,"Type":"arena"}})", 12, "arena", false},
        {"type_then_id", R"({"Content":{"Type":"arena","Battle_CompID":12}})", 12, "arena", false},
        {"type_alone", R"({"Content":{"Type":"arena"}})", 0, "arena", true},
        {"id_alone", R"({"Content":{"Battle_CompID":7}})", 7, "", true},
        {"negative_number_id", R"({"Content":{"Battle_CompID":-3,"Type":"a"}})", 0, "a", true},
        {"negative_string_id", R"({"Content":{"Battle_CompID":"-5"}})", 4294967291u, "", true},
        {"string_id_with_letters_first", R"({"Content":{"Battle_CompID":"x7"}})", 0, "", true},
        {"string_id_with_letters_after", R"({"Content":{"Battle_CompID":"7x"}})", 7, "", true},
        {"string_id_with_blanks_and_sign", R"({"Content":{"Battle_CompID":" +42"}})", 42, "", true},
        {"string_id_cut_to_32_bits", R"({"Content":{"Battle_CompID":"4294967297"}})", 1, "", true},
        {"numeric_type_then_id", R"({"Content":{"Type":1,"Battle_CompID":9}})", 9, "", true},
        {"largest_unsigned_id", R"({"Content":{"Battle_CompID":4294967295,"Type":"t"}})", 4294967295u, "t", false},
        {"id_of_2_pow_32_is_not_taken", R"({"Content":{"Battle_CompID":4294967296,"X":"5"}})", 0, "", true},
        {"fraction_id", R"({"Content":{"Battle_CompID":3.0,"Type":"t"}})", 0, "t", true},
        {"array_id_is_not_taken", R"({"Content":{"Battle_CompID":[12],"Type":"t"}})", 0, "t", true},
        {"object_type_is_not_taken", R"({"Content":{"Type":{"a":"b"}}})", 0, "", true},
        {"null_then_string_member", R"({"Content":{"Type":null,"X":"b"}})", 0, "", true},
        {"escaped_type", R"({"Content":{"Type":"a\"b\\c"}})", 0, "a\"b\\c", true},
        {"later_depth_2_object", R"({"Content":{},"Other":{"Type":"t","Battle_CompID":"3"}})", 3, "t", false},
        {"depth_3_is_not_read", R"({"Content":{"In":{"Type":"t","Battle_CompID":3}}})", 0, "", true},
        {"keys_before_content", R"({"X":{"Type":"t","Battle_CompID":3},"Content":{}})", 0, "", true},
        {"top_level_keys", R"({"Content":{},"Type":"t","Battle_CompID":3})", 0, "", true},
        {"content_ends_with_its_object", R"([{"Content":{}},{"X":{"Type":"t"}}])", 0, "", true},
        {"inside_a_top_level_array", R"([{"Content":{"Type":"t"}}])", 0, "t", true},
        {"stops_before_a_broken_tail", R"({"Content":{"Battle_CompID":3,"Type":"t"}!!!)", 3, "t", false},
        {"broken_text", R"({"Content":{"Type":)", 0, "", false},
        {"empty_text", "", 0, "", false},
    };
    for (const battle_case& c : cases) {
        SCOPED_TRACE(c.name);
        client_message_battle_info_extract info;
        // The scan's result is compared as well, so an early stop is told apart from reading to
        // the end.
        EXPECT_EQ(json_sax_scan(c.text, info), c.whole);
        EXPECT_EQ(info.comp_id, c.comp_id);
        EXPECT_EQ(info.type, c.type);
    }
}

TEST(ClientMessageBattleInfoExtract, DeepAndHugeTexts) {
    const std::string big(4u << 20, 't');
    {
        client_message_battle_info_extract info;
        // Both fields are taken from the head of the text despite the 4 MiB type and the 1 MiB of
        // '[' after it.
        EXPECT_FALSE(json_sax_scan(
            R"({"Content":{"Type":")" + big + R"(","Battle_CompID":"8"},"X":)" + std::string(1u << 20, '['), info));
        EXPECT_EQ(info.comp_id, 8u);
        EXPECT_EQ(info.type, big);
    }
    {
        client_message_battle_info_extract info;
        // Only Type is present, so the scan reaches the over-deep tail and fails there; comp_id
        // keeps its zero default.
        EXPECT_FALSE(json_sax_scan(R"({"Content":{"Type":"t","X":)" + std::string(1u << 20, '['), info));
        EXPECT_EQ(info.comp_id, 0u);
        EXPECT_EQ(info.type, "t");
    }
}

}  // namespace
