// Reads the top-level "Cmd" member of a client's JSON command text and splits it at its one
// '.' into a head (looked up in the routing rules) and a function name.
//
// A SAX handler for json_sax_scan: build one per text, scan, then read `e`, `head` and
// `func`. Depth counts the objects around an event (the top-level object's members are at
// depth 1); arrays do not count. The key "Cmd" at depth 1 arms the capture; the next string
// value at any depth is judged as the command and stops the scan. A non-string value leaves
// the capture armed. Without a captured value (no such key, not JSON, or a syntax error before
// the value) `e` stays NoCmdKey.
//
// A plain value on the caller's stack; one thread.
#pragma once

#include <cstdint>
#include <string>

#include <rapidjson/reader.h>

namespace vorn {

struct client_message_cmd_extract : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, client_message_cmd_extract> {
    enum Error : uint8_t {
        None = 0,              // head and func are valid
        NoCmdKey = 1,          // no string value followed a depth-1 "Cmd" key
        InvalidCmdFormat = 2,  // the value was empty or did not hold exactly one '.'
    };

    uint16_t level = 0;  // current object depth
    bool isCmd = false;  // "Cmd" seen at depth 1, its string value awaited
    Error e = NoCmdKey;
    std::string head;  // bytes before the '.'
    std::string func;  // bytes after the '.'

    bool success() const { return e == None; }

    // SAX events; any other event goes on unchanged.
    bool StartObject();
    bool EndObject(rapidjson::SizeType);
    bool Key(const char* str, rapidjson::SizeType len, bool);
    bool String(const char* str, rapidjson::SizeType len, bool);
    bool Default() { return true; }
};

}  // namespace vorn
