/*
 * Each case scans a text into a fresh extractor and compares the type it keeps. The table fixes
 * the path rule: a top-level "Content" key, then a "BattleVo" key inside that object, then a
 * "Type" key in a depth-3 object opened after it, with keys matched case-sensitively. The second
 * test feeds multi-megabyte strings and nesting far past the scan's cap.
 */
#include "json_handler/battle_create_info_extract.h"

#include <gtest/gtest.h>

#include <string>

#include "json_handler/json_sax_scan.h"

using vorn::battle_create_info_extract;
using vorn::json_sax_scan;

namespace {

TEST(BattleCreateInfoExtract, Fields) {
    struct create_case {
        const char* name;
        std::string text;
        std::string type;
    };
    // A non-string "Type" value leaves the extractor waiting, so the next string value is taken
    // even under another key ("Name" gives "x"). Once "Content" has closed, nothing later counts.
    const create_case cases[] = {
        {"found", R"({"Cmd":"Battle.create","Content":{"BattleVo":{"Id":1,"Type":"arena"}}})", "arena"},
        {"broken_tail_after_the_value", R"({"Content":{"BattleVo":{"Type":"arena"!!!)", "arena"},
        {"non_string_keeps_the_wait", R"({"Content":{"BattleVo":{"Type":5,"Name":"x"}}})", "x"},
        {"escaped", R"({"Content":{"BattleVo":{"Type":"a\u0062"}}})", "ab"},
        {"type_in_content", R"({"Content":{"Type":"arena"}})", ""},
        {"top_level_battlevo", R"({"BattleVo":{"Type":"arena"},"Content":{}})", ""},
        {"battlevo_at_depth_3", R"({"Content":{"X":{"BattleVo":{"Type":"arena"}}}})", ""},
        {"type_at_depth_4", R"({"Content":{"BattleVo":{"X":{"Type":"arena"}}}})", ""},
        {"battlevo_before_content", R"({"X":{"BattleVo":{"Type":"a"}},"Content":{}})", ""},
        // "BattleVo" marks the rest of its depth-2 object: a later depth-3 object counts.
        {"later_depth_3_object", R"({"Content":{"BattleVo":{},"Other":{"Type":"arena"}}})", "arena"},
        {"content_ended", R"([{"Content":{"BattleVo":{}}},{"X":{"Y":{"Type":"a"}}}])", ""},
        {"lower_case", R"({"content":{"battlevo":{"type":"arena"}}})", ""},
        {"not_json", "Content.BattleVo.Type", ""},
        {"empty", "", ""},
    };
    for (const create_case& c : cases) {
        SCOPED_TRACE(c.name);
        battle_create_info_extract info;
        json_sax_scan(c.text, info);
        EXPECT_EQ(info.type, c.type);
    }
}

TEST(BattleCreateInfoExtract, DeepAndHugeTexts) {
    // 4u << 20 is 4194304 bytes, so each huge string is 4 MiB.
    const std::string big(4u << 20, 'b');
    {
        battle_create_info_extract info;
        // The text is cut after the Type value, so the scan returns false, but the type has
        // already been recorded in full.
        EXPECT_FALSE(json_sax_scan(R"({"Skip":")" + big + R"(","Content":{"BattleVo":{"Type":")" + big + "\"", info));
        EXPECT_EQ(info.type, big);
    }
    {
        battle_create_info_extract info;
        // 1 MiB of '[' runs past the nesting cap, and the value never reaches the extractor, so
        // type stays empty.
        EXPECT_FALSE(json_sax_scan(R"({"Content":{"BattleVo":{"Type":)" + std::string(1u << 20, '['), info));
        EXPECT_EQ(info.type, "");
    }
}

}  // namespace
