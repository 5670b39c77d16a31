// Light/heavy classification of a client's game command by the top-level "Cmd" of its JSON
// text: learned tiers first (when the learn gate is on), then the pinned light commands.
//
// Threads: classify runs on any number of threads at once without locks. It loads each
// published table pointer once and reads that table, which is immutable and never freed
// (channel_classify_state.h, channel_tier_table.h). Per call it allocates nothing unless a
// string in the text outgrows a small buffer on the stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include <rapidjson/reader.h>

namespace vorn {

enum class channel_classify_status : uint8_t {
    ok_light = 0,     // found light in the learned or the pinned table
    ok_heavy = 1,     // found, not light
    layout_miss = 2,  // no text
    no_cmd = 3,       // parsed without a top-level "Cmd" string
    parse_fail = 4,   // the scan ended by an error (or a stop) before a command was captured
    disabled = 5,     // reserved; classify never gives it
};

namespace channel_classify_detail {

constexpr std::size_t CMD_SPAN_CAP = 42;  // a captured command is shorter than this
constexpr std::size_t LEARN_KEY_MAX = 40; // longest command looked up in the learned tiers
// Deepest nesting of objects and arrays the scan follows; deeper text fails the scan, so a
// long hostile text cannot exhaust the thread's stack. Texts handed over by the receive path
// are far shorter than this.
constexpr std::size_t CMD_SCAN_MAX_DEPTH = 512;

// Read-only RapidJSON input stream over [begin, end); peeking at the end yields 0.
class bounded_stream {
public:
    using Ch = char;

    bounded_stream(const char* begin, std::size_t len) : begin_(begin), cur_(begin), end_(begin + len) {}

    Ch Peek() const { return cur_ < end_ ? *cur_ : '\0'; }
    Ch Take() { return cur_ < end_ ? *cur_++ : '\0'; }
    std::size_t Tell() const { return static_cast<std::size_t>(cur_ - begin_); }

    // Write side of the stream concept; never used by a reader that does not parse in place.
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    std::size_t PutEnd(Ch*) { return 0; }

private:
    const char* begin_;
    const char* cur_;
    const char* end_;
};

// The captured command: at most CMD_SPAN_CAP - 1 bytes and a terminating zero; len_ 0 when
// nothing usable was captured.
struct cmd_span {
    char key_[CMD_SPAN_CAP] = {};
    uint16_t len_ = 0;
};

// SAX handler that captures the string value of the top-level "Cmd" member and stops.
class cmd_sax_handler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, cmd_sax_handler> {
public:
    bool StartObject();
    bool EndObject(rapidjson::SizeType);
    bool StartArray();
    bool EndArray(rapidjson::SizeType);
    bool Key(const char* str, rapidjson::SizeType len, bool);
    bool String(const char* str, rapidjson::SizeType len, bool);
    bool Int(int);
    bool Uint(unsigned);
    // Other events (null, booleans, 64-bit integers, doubles) go to Default and continue.
    bool Default() { return true; }

    uint16_t level_ = 0;      // object depth
    bool want_value_ = false; // capture armed by a top-level "Cmd" key
    bool found_ = false;      // a command was captured
    char key_[CMD_SPAN_CAP] = {};
    uint16_t key_len_ = 0;

private:
    bool enter();

    std::size_t depth_ = 0;  // objects and arrays open
};

}  // namespace channel_classify_detail

// True for heavy, false for light. `status` and `span` may be null; `span` receives the
// captured command (length 0 when none or when it is empty).
bool classify(const char* content, std::size_t len, channel_classify_status* status,
              channel_classify_detail::cmd_span* span);

}  // namespace vorn
