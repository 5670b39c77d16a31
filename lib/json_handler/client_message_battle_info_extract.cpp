/*
 * Follows object depth and the "Content" scope, and arms found_id or found_type on a depth-2 key.
 * String and Uint answer a pending key and stop once the other field is known; other events only
 * clear the pending keys.
 */
#include "json_handler/client_message_battle_info_extract.h"

#include <cstdlib>

#include "json_handler/json_sax_scan.h"

namespace vorn {

// An object given as a key's value ends that key's wait.
bool client_message_battle_info_extract::StartObject() {
    found_id = false;
    found_type = false;
    ++level;
    return true;
}

bool client_message_battle_info_extract::EndObject(rapidjson::SizeType) {
    if (level == 1) under_content = false;
    --level;
    return true;
}

bool client_message_battle_info_extract::Key(const char* str, rapidjson::SizeType len, bool) {
    if (level == 1) {
        if (json_text_is(str, len, "Content")) under_content = true;
    } else if (under_content && level == 2) {
        if (json_text_is(str, len, "Battle_CompID")) {
            found_id = true;
        } else if (json_text_is(str, len, "Type")) {
            found_type = true;
        }
    }
    return true;
}

bool client_message_battle_info_extract::String(const char* str, rapidjson::SizeType len, bool) {
    if (found_id) {
        found_id = false;
        // The reader hands over zero-terminated text, so strtol stops inside it.
        comp_id = static_cast<uint32_t>(static_cast<int32_t>(std::strtol(str, nullptr, 10)));
        return type.empty();
    }
    if (found_type) {
        found_type = false;
        type.assign(str, len);
        // With {"Content":{"Type":"pve","Battle_CompID":"7"}} this returns true because comp_id is
        // 0; the id branch then sets 7, finds type set and stops.
        return comp_id == 0;
    }
    return true;
}

bool client_message_battle_info_extract::Uint(unsigned value) {
    if (found_id) {
        found_id = false;
        comp_id = value;
        return type.empty();
    }
    if (found_type) {
        found_type = false;
        // A numeric Type is dropped but still ends the wait.
        return comp_id == 0;
    }
    return true;
}

// Leaves the pending flags untouched; StartArray has already cleared them through Default.
bool client_message_battle_info_extract::EndArray(rapidjson::SizeType) { return true; }

bool client_message_battle_info_extract::Default() {
    found_id = false;
    found_type = false;
    return true;
}

}  // namespace vorn
