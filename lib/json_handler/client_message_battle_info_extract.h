// Reads "Content"."Battle_CompID" and "Content"."Type" of a client's battle command.
//
// A SAX handler for json_sax_scan: build one per text, scan, then read `comp_id` (0 = not
// found) and `type` (empty = not found). Depth counts the objects around an event; arrays do
// not count. The key "Content" at depth 1 marks the rest of the top-level object, so the two
// keys are recognised in any depth-2 object that follows it. The scan stops once a non-zero
// id and a non-empty type are both known.
//
// "Battle_CompID" as a string is read like strtol in base 10 (leading blanks and a sign, then
// the leading digits; none gives 0), cut to a signed 32-bit value and kept as unsigned, so
// "-5" gives 4294967291; as a number, a non-negative value below 2^32 is taken as it is. A
// negative number, a fraction, a boolean, null, an array, an object or a number of 2^32 or
// more answers a pending key without a value (the key's wait ends).
//
// A plain value on the caller's stack; one thread.
#pragma once

#include <cstdint>
#include <string>

#include <rapidjson/reader.h>

namespace vorn {

struct client_message_battle_info_extract
    : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, client_message_battle_info_extract> {
    uint16_t level = 0;          // current object depth
    bool under_content = false;  // "Content" seen at depth 1
    bool found_id = false;       // "Battle_CompID" just seen, its value awaited
    bool found_type = false;     // "Type" just seen, its value awaited
    uint32_t comp_id = 0;        // the battle cell's id; 0 = not found
    std::string type;            // the battle type; empty = not found

    // SAX events; numbers other than 32-bit unsigned ones, booleans, null and the start of an
    // array end a pending key's wait (Default).
    bool StartObject();
    bool EndObject(rapidjson::SizeType);
    bool Key(const char* str, rapidjson::SizeType len, bool);
    bool String(const char* str, rapidjson::SizeType len, bool);
    bool Uint(unsigned value);
    bool EndArray(rapidjson::SizeType);
    bool Default();
};

}  // namespace vorn
