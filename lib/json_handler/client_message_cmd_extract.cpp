/*
 * Arms on a depth-1 "Cmd" key and splits the next string value at its single '.', stopping the
 * scan whether the split works or not.
 */
#include "json_handler/client_message_cmd_extract.h"

#include <cstring>

#include "json_handler/json_sax_scan.h"

namespace vorn {

bool client_message_cmd_extract::StartObject() {
    ++level;
    return true;
}

bool client_message_cmd_extract::EndObject(rapidjson::SizeType) {
    --level;
    return true;
}

bool client_message_cmd_extract::Key(const char* str, rapidjson::SizeType len, bool) {
    if (level == 1 && json_text_is(str, len, "Cmd")) isCmd = true;
    return true;
}

bool client_message_cmd_extract::String(const char* str, rapidjson::SizeType len, bool) {
    if (!isCmd) return true;
    isCmd = false;
    // Taken as bad until both checks pass: "a.b" gives head "a" and func "b"; "a.b.c" and "ab"
    // fail; ".b" passes with an empty head.
    e = InvalidCmdFormat;
    const char* dot = static_cast<const char*>(std::memchr(str, '.', len));
    if (dot == nullptr) return false;
    const std::size_t at = static_cast<std::size_t>(dot - str);
    if (std::memchr(dot + 1, '.', len - at - 1) != nullptr) return false;
    head.assign(str, at);
    func.assign(dot + 1, len - at - 1);
    e = None;
    return false;
}

}  // namespace vorn
