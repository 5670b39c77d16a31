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

// The scan's input stream and handler (bounded_stream, cmd_sax_handler) are private to
// channel_classify.cpp.

// The captured command: at most CMD_SPAN_CAP - 1 bytes and a terminating zero; len_ 0 when
// nothing usable was captured.
struct cmd_span {
    char key_[CMD_SPAN_CAP] = {};
    uint16_t len_ = 0;
};

}  // namespace channel_classify_detail

// True for heavy, false for light. `status` and `span` may be null; `span` receives the
// captured command (length 0 when none or when it is empty).
bool classify(const char* content, std::size_t len, channel_classify_status* status,
              channel_classify_detail::cmd_span* span);

}  // namespace vorn
