/*
 * Tracks object depth and two scope flags, so only a depth-3 "Type" key inside
 * "Content"."BattleVo" arms the capture; each scope flag clears when the object that holds its key
 * closes.
 */
#include "json_handler/battle_create_info_extract.h"

#include "json_handler/json_sax_scan.h"

namespace vorn {

bool battle_create_info_extract::StartObject() {
    ++level;
    return true;
}

bool battle_create_info_extract::EndObject(rapidjson::SizeType) {
    if (level == 1) {
        under_content = false;
    } else if (level == 2) {
        under_battlevo = false;
    }
    --level;
    return true;
}

bool battle_create_info_extract::Key(const char* str, rapidjson::SizeType len, bool) {
    if (level == 1 && json_text_is(str, len, "Content")) {
        under_content = true;
    } else if (level == 2 && under_content && json_text_is(str, len, "BattleVo")) {
        under_battlevo = true;
    } else if (level == 3 && under_battlevo && json_text_is(str, len, "Type")) {
        found_type = true;
    }
    return true;
}

bool battle_create_info_extract::String(const char* str, rapidjson::SizeType len, bool) {
    if (!found_type) return true;
    found_type = false;
    type.assign(str, len);
    // Returning false stops the reader, so json_sax_scan reports false even when the type was
    // found; callers read type instead.
    return false;
}

}  // namespace vorn
