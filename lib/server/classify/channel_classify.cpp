#include "server/classify/channel_classify.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <rapidjson/allocators.h>
#include <rapidjson/reader.h>

#include "server/classify/channel_classify_state.h"
#include "server/classify/channel_tier_table.h"

namespace vorn {
namespace channel_classify_detail {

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

    // Keeps the command (shorter than CMD_SPAN_CAP bytes).
    void capture(const char* str, std::size_t len);

    uint16_t level_ = 0;      // object depth
    bool want_value_ = false; // capture armed by a top-level "Cmd" key
    bool found_ = false;      // a command was captured
    char key_[CMD_SPAN_CAP] = {};
    uint16_t key_len_ = 0;

private:
    bool enter();

    std::size_t depth_ = 0;  // objects and arrays open
};

namespace {

// Bytes on the caller's stack for the parse stack, which holds one decoded string at a time.
constexpr std::size_t kScanArena = 1024;
// First capacity of the parse stack.
constexpr std::size_t kParseStackCapacity = 256;

bool equal(const cmd_table& table, std::size_t i, const char* key, std::size_t n) {
    const auto& span = table.spans_[i];
    return span.second == n && std::memcmp(table.storage_.data() + span.first, key, n) == 0;
}

bool pinned_light(const char* key, std::size_t n) {
    const cmd_table* table = table_slot().load(std::memory_order_acquire);
    if (table == nullptr || table->size() == 0) return false;
    if (n >= CMD_INDEX_MIN_LEN) {
        const auto& bucket = table->index_[static_cast<unsigned char>(key[0]) & 0x7f];
        for (const uint16_t entry : bucket) {
            if (entry == CMD_INDEX_FREE) break;
            if (equal(*table, entry, key, n)) return true;
        }
    }
    for (std::size_t i = 0; i < table->size(); ++i) {
        if (equal(*table, i, key, n)) return true;
    }
    return false;
}

// The common layout, a text that opens with the command: {"Cmd":"<plain string>". The scan
// would capture the same string and stop there, so it is taken without scanning. Anything
// else (whitespace, escapes, control bytes, a string cut off by the end or too long to keep)
// goes to the scan. True when the command was taken into handler.
bool take_leading_cmd(const char* content, std::size_t len, cmd_sax_handler& handler) {
    static constexpr char kLead[] = "{\"Cmd\":\"";
    constexpr std::size_t kLeadLen = sizeof(kLead) - 1;
    if (len <= kLeadLen || std::memcmp(content, kLead, kLeadLen) != 0) return false;
    const char* begin = content + kLeadLen;
    // A closing quote within CMD_SPAN_CAP bytes: the string is short enough to keep.
    const std::size_t rest = std::min(len - kLeadLen, CMD_SPAN_CAP);
    const auto* quote = static_cast<const char*>(std::memchr(begin, '"', rest));
    if (quote == nullptr) return false;
    const auto n = static_cast<std::size_t>(quote - begin);
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(begin[i]);
        if (c < 0x20 || c == '\\') return false;
    }
    handler.capture(begin, n);
    return true;
}

bool learned_light(const char* key, std::size_t n) {
    if (n < 1 || n > LEARN_KEY_MAX) return false;
    if (learn_gate_slot().load(std::memory_order_acquire) == 0) return false;
    const tier_table* table = tier_table_slot().load(std::memory_order_acquire);
    if (table == nullptr) return false;
    return table->find(command_tag(key, n)) == tier_table::tier::light;
}

}  // namespace

bool cmd_sax_handler::enter() { return ++depth_ <= CMD_SCAN_MAX_DEPTH; }

bool cmd_sax_handler::StartObject() {
    ++level_;
    return enter();
}

bool cmd_sax_handler::EndObject(rapidjson::SizeType) {
    if (level_ > 0) --level_;
    --depth_;
    return true;
}

bool cmd_sax_handler::StartArray() { return enter(); }

bool cmd_sax_handler::EndArray(rapidjson::SizeType) {
    --depth_;
    return true;
}

bool cmd_sax_handler::Key(const char* str, rapidjson::SizeType len, bool) {
    if (level_ == 1 && len == 3 && std::memcmp(str, "Cmd", 3) == 0) want_value_ = true;
    return true;
}

bool cmd_sax_handler::String(const char* str, rapidjson::SizeType len, bool) {
    if (!want_value_) return true;
    if (len < CMD_SPAN_CAP) capture(str, len);
    return false;
}

void cmd_sax_handler::capture(const char* str, std::size_t len) {
    std::memcpy(key_, str, len);
    key_[len] = '\0';
    key_len_ = static_cast<uint16_t>(len);
    found_ = true;
}

bool cmd_sax_handler::Int(int) { return !want_value_; }

bool cmd_sax_handler::Uint(unsigned) { return !want_value_; }

}  // namespace channel_classify_detail

bool classify(const char* content, std::size_t len, channel_classify_status* status,
              channel_classify_detail::cmd_span* span) {
    using namespace channel_classify_detail;
    auto report = [status](channel_classify_status s) {
        if (status) *status = s;
    };
    if (content == nullptr || len == 0) {
        report(channel_classify_status::layout_miss);
        return true;
    }

    cmd_sax_handler handler;
    bool scan_failed = false;
    if (!take_leading_cmd(content, len, handler)) {
        alignas(std::max_align_t) char arena[kScanArena];
        rapidjson::MemoryPoolAllocator<> allocator(arena, sizeof(arena));
        rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>> reader(
            &allocator, kParseStackCapacity);
        bounded_stream stream(content, len);
        scan_failed = reader.Parse(stream, handler).IsError();
    }

    if (!handler.found_) {
        report(scan_failed ? channel_classify_status::parse_fail : channel_classify_status::no_cmd);
        return true;
    }

    const char* key = handler.key_;
    const std::size_t n = handler.key_len_;
    if (span) {
        std::memcpy(span->key_, key, n);
        span->key_[n] = '\0';
        span->len_ = static_cast<uint16_t>(n);
    }
    if (learned_light(key, n) || pinned_light(key, n)) {
        report(channel_classify_status::ok_light);
        return false;
    }
    report(channel_classify_status::ok_heavy);
    return true;
}

}  // namespace vorn
