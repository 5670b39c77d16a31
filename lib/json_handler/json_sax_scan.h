// One streaming pass of RapidJSON's SAX reader over a JSON text, for the field extractors.
//
// The reader runs with its default flags (strings unescaped, numbers as typed values, no
// comments); the text ends at its last byte or at its first zero byte, whichever comes first.
// The reader's parse stack starts in a small arena on the caller's stack, so a scan allocates
// only when a string outgrows it.
//
// The reader descends recursively into objects and arrays, so the scan refuses to open one
// deeper than kJsonScanMaxDepth (objects and arrays counted together): the scan ends there as
// if the handler had stopped it, and a long hostile text cannot exhaust the thread's stack.
//
// Free of shared state: any thread, any number at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <rapidjson/allocators.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace vorn {

// Deepest nesting of objects and arrays a scan follows.
constexpr std::size_t kJsonScanMaxDepth = 512;

namespace json_scan_detail {

// Hands every event on to `Handler` and stops the reader before it goes too deep.
template <class Handler>
class depth_limited {
public:
    using Ch = char;
    using SizeType = rapidjson::SizeType;

    explicit depth_limited(Handler& handler) : h_(handler) {}

    bool Null() { return h_.Null(); }
    bool Bool(bool b) { return h_.Bool(b); }
    bool Int(int i) { return h_.Int(i); }
    bool Uint(unsigned u) { return h_.Uint(u); }
    bool Int64(int64_t i) { return h_.Int64(i); }
    bool Uint64(uint64_t u) { return h_.Uint64(u); }
    bool Double(double d) { return h_.Double(d); }
    bool RawNumber(const Ch* s, SizeType n, bool copy) { return h_.RawNumber(s, n, copy); }
    bool String(const Ch* s, SizeType n, bool copy) { return h_.String(s, n, copy); }
    bool Key(const Ch* s, SizeType n, bool copy) { return h_.Key(s, n, copy); }
    bool StartObject() { return enter() && h_.StartObject(); }
    bool EndObject(SizeType members) {
        --depth_;
        return h_.EndObject(members);
    }
    bool StartArray() { return enter() && h_.StartArray(); }
    bool EndArray(SizeType elements) {
        --depth_;
        return h_.EndArray(elements);
    }

private:
    bool enter() { return ++depth_ <= kJsonScanMaxDepth; }

    Handler& h_;
    std::size_t depth_ = 0;
};

// Bytes on the caller's stack for the reader's parse stack, and its first capacity.
constexpr std::size_t kScanArena = 1024;
constexpr std::size_t kParseStackCapacity = 256;

}  // namespace json_scan_detail

// Whether a key or string event's text is exactly `name`.
inline bool json_text_is(const char* str, rapidjson::SizeType len, std::string_view name) {
    return std::string_view(str, len) == name;
}

// Runs the reader over `text` with `handler` (a RapidJSON SAX handler). True when the whole
// text was one JSON value; false after a syntax error, a stop by the handler or nesting beyond
// kJsonScanMaxDepth. Extractors read their own fields afterwards, whatever the result.
template <class Handler>
bool json_sax_scan(std::string_view text, Handler& handler) {
    using namespace json_scan_detail;
    alignas(std::max_align_t) char arena[kScanArena];
    rapidjson::MemoryPoolAllocator<> allocator(arena, sizeof(arena));
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>> reader(
        &allocator, kParseStackCapacity);
    rapidjson::MemoryStream stream(text.data(), text.size());
    depth_limited<Handler> limited(handler);
    return !reader.Parse(stream, limited).IsError();
}

}  // namespace vorn
