// Reads "Content"."BattleVo"."Type" of a battle task that a cell sends through the router.
//
// A SAX handler for json_sax_scan: build one per text, scan, then read `type` (empty = not
// found). Depth counts the objects around an event; arrays do not count. "Content" at depth 1
// marks the rest of the top-level object, "BattleVo" at depth 2 under it the rest of that
// depth-2 object, and "Type" at depth 3 under "BattleVo" arms the capture: the next string
// value is the type and stops the scan (a non-string value leaves the capture armed).
//
// A plain value on the caller's stack; one thread.
#pragma once

#include <cstdint>
#include <string>

#include <rapidjson/reader.h>

namespace vorn {

struct battle_create_info_extract : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, battle_create_info_extract> {
    uint16_t level = 0;           // current object depth
    bool under_content = false;   // "Content" seen at depth 1
    bool under_battlevo = false;  // "BattleVo" seen at depth 2 under "Content"
    bool found_type = false;      // "Type" seen at depth 3 under "BattleVo", its value awaited
    std::string type;             // the battle type; empty = not found

    // SAX events; any other event goes on unchanged.
    bool StartObject();
    bool EndObject(rapidjson::SizeType);
    bool Key(const char* str, rapidjson::SizeType len, bool);
    bool String(const char* str, rapidjson::SizeType len, bool);
    bool Default() { return true; }
};

}  // namespace vorn
