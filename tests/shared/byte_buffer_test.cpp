/*
 * Checks byte_buffer's wire format and its bounds. Integers travel big-endian, floats in host
 * order and bools as one byte. Strings carry a 16-bit length prefix, or a wide form (0xFFFF, then
 * a 32-bit length) that depends on the string hard limit set through str_limit_scope. Small
 * helpers build buffers from byte vectors, round-trip values and compare exact exception texts,
 * while each test checks read and write positions itself. Later tests cover construction, copy and
 * move, exact growth, absolute reads and writes, zeroing strings in place, and the log line from
 * the read buffer size guard.
 */
#include "shared/byte_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/str_limit_scope.h"

using vorn::byte_buffer;
using vorn_test::log_capture;
using vorn_test::str_limit_scope;

namespace {

using bytes = std::vector<uint8_t>;

// Copies only the unread bytes, from data() (the read position) for length() bytes, so already
// consumed bytes never show up in comparisons.
bytes readable(const byte_buffer& b) { return bytes(b.data(), b.data() + b.length()); }

// The result has its write position at the end of content and its read position at 0, as
// ConstructionAndOwnership shows with wpos 3 for three bytes.
byte_buffer filled(const bytes& content) { return byte_buffer(content.size(), content.data()); }

// Writes into a zero-size buffer, so every write must grow storage; it then reads back and
// requires rpos to equal wpos, proving the read consumed exactly the written bytes.
template <typename T>
void check_wire(T value, const bytes& expected) {
    // Unary plus promotes int8_t and uint8_t to int, so the trace prints a number rather than a
    // character.
    SCOPED_TRACE(::testing::Message() << "value " << +value);
    byte_buffer b(0);
    b << value;
    EXPECT_EQ(readable(b), expected);
    // Value-initialised so that a read which leaves it untouched compares against zero rather than
    // an indeterminate value.
    T back{};
    b >> back;
    EXPECT_EQ(back, value);
    EXPECT_EQ(b.rpos(), b.wpos());
}

template <typename T>
bytes raw_host_bytes(T v) {
    // memcpy yields the value's in-memory layout, so the expected bytes follow host byte order
    // rather than the big-endian integer rule.
    bytes out(sizeof(T));
    std::memcpy(out.data(), &v, sizeof(T));
    return out;
}

// Expects the exact exception text and the read position the failing check left.
template <typename F>
void expect_throw_text(F&& f, const char* text) {
    try {
        f();
        // Reached only when f returned normally; the catch below checks the text by content, so
        // the kErr pointers need not be the same object.
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), text);
    }
}

}  // namespace

// Signed values go out as two's complement, e.g. int16_t -2 is FF FE and int32_t minimum is 80 00
// 00 00, most significant byte first.
TEST(ByteBuffer, IntegersAreBigEndianAndSingleBytesRaw) {
    check_wire<uint8_t>(0xAB, {0xAB});
    check_wire<int8_t>(-2, {0xFE});
    check_wire<uint16_t>(0x1234, {0x12, 0x34});
    check_wire<int16_t>(-2, {0xFF, 0xFE});
    check_wire<uint32_t>(0x01020304u, {0x01, 0x02, 0x03, 0x04});
    check_wire<int32_t>(-1, {0xFF, 0xFF, 0xFF, 0xFF});
    check_wire<int32_t>(std::numeric_limits<int32_t>::min(), {0x80, 0x00, 0x00, 0x00});
    check_wire<uint64_t>(0x0102030405060708ull, {1, 2, 3, 4, 5, 6, 7, 8});
    check_wire<int64_t>(-2, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE});
    check_wire<uint64_t>(std::numeric_limits<uint64_t>::max(), bytes(8, 0xFF));
}

// Unlike integers, floating-point bytes are not swapped, so the expected bytes come from the
// value's own memory.
TEST(ByteBuffer, FloatingPointTravelsInHostOrder) {
    check_wire<float>(1.5f, raw_host_bytes(1.5f));
    check_wire<double>(-1234.5678, raw_host_bytes(-1234.5678));
    // x86-64 is little-endian: 1.5f is 0x3FC00000.
    if (vorn::byte_converter::host_is_little_endian()) {
        check_wire<float>(1.5f, {0x00, 0x00, 0xC0, 0x3F});
        // Double 1.5 is 0x3FF8000000000000; on a little-endian host the least significant byte
        // comes first, hence six zeros, then F8 3F.
        check_wire<double>(1.5, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F});
    }
}

// Reading treats the byte as signed, so 0x80 and 0xFF are negative and give false, while 0x02 and
// 0x7F give true.
TEST(ByteBuffer, BooleanWritesOneOrZeroAndReadsSignedGreaterThanZero) {
    check_wire<bool>(true, {0x01});
    check_wire<bool>(false, {0x00});
    const std::pair<uint8_t, bool> cases[] = {{0x00, false}, {0x01, true}, {0x7F, true},
                                              {0x80, false}, {0xFF, false}, {0x02, true}};
    for (const auto& c : cases) {
        byte_buffer b = filled({c.first});
        // Starts at the opposite of the expected value so that a read which leaves v unchanged
        // fails.
        bool v = !c.second;
        b >> v;
        EXPECT_EQ(v, c.second) << "byte " << int(c.first);
        // A second buffer is needed because the first read consumed the only byte; this checks
        // that read<bool>() follows the same rule as operator>>.
        byte_buffer b2 = filled({c.first});
        EXPECT_EQ(b2.read<bool>(), c.second) << "byte " << int(c.first);
    }
}

TEST(ByteBuffer, ShortStringsUseSixteenBitPrefix) {
    byte_buffer b(0);
    // The empty string writes only 00 00; the embedded NUL survives because the length comes from
    // the std::string size, e.g. 00 03 'a' 00 'b'.
    b << std::string() << "abc" << std::string("a\0b", 3);
    EXPECT_EQ(readable(b), (bytes{0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c', 0x00, 0x03, 'a', 0x00, 'b'}));
    std::string s1, s2, s3;
    b >> s1 >> s2 >> s3;
    EXPECT_EQ(s1, "");
    EXPECT_EQ(s2, "abc");
    EXPECT_EQ(s3, std::string("a\0b", 3));
}

TEST(ByteBuffer, NullTextWithZeroLengthWritesTheEmptyPrefix) {
    byte_buffer b(0);
    // Even a null pointer with length 0 produces the two-byte zero prefix, so a reader always
    // finds a length.
    b.write(nullptr, 0);
    EXPECT_EQ(readable(b), (bytes{0x00, 0x00}));
}

// The string rule under each hard limit: refused above a non-zero limit, 16-bit prefix up to
// 65534 bytes, wide form (65535, 32-bit length) from 65535 bytes, and every written string
// reads back whole under the same limit.
TEST(ByteBuffer, StringFormUnderHardLimits) {
    // Limit 0 means no limit; the other values sit on both sides of the 65534/65535 boundary
    // between the short and wide forms.
    const uint32_t limits[] = {0, 1, 100, 65400, 65534, 65535, 65536, 400000};
    const std::size_t lengths[] = {0, 1, 100, 101, 65400, 65401, 65534, 65535, 65536, 70000};
    for (uint32_t limit : limits) {
        str_limit_scope scope(limit);
        for (std::size_t n : lengths) {
            SCOPED_TRACE(::testing::Message() << "limit " << limit << " length " << n);
            const std::string text(n, 'x');
            byte_buffer b(0);
            b.write(text.data(), n);
            const bool refused = limit != 0 && n > limit;
            EXPECT_EQ(b.str_write_refused(), refused);
            if (refused) {
                EXPECT_EQ(b.wpos(), 0u);
                continue;
            }
            // For example, n 65534 takes 2+65534 bytes, while n 65535 takes 6+65535: FFFF, then
            // the length as 32 bits.
            const std::size_t prefix = n < 65535 ? 2 : 6;
            ASSERT_EQ(b.wpos(), prefix + n);
            if (prefix == 2) {
                EXPECT_EQ(b.read<uint16_t>(0), n);
            } else {
                EXPECT_EQ(b.read<uint16_t>(0), 65535);
                EXPECT_EQ(b.read<uint32_t>(2), n);
            }
            std::string back;
            byte_buffer::wide_str_len_type len = 0;
            // The two-argument read reports the decoded length through len, which has the wide
            // type so that lengths above 65535 fit.
            b.read(back, len);
            EXPECT_EQ(len, n);
            EXPECT_EQ(back, text);
            // Zero left means the prefix and the body were both consumed, with nothing trailing.
            EXPECT_EQ(b.length(), 0u);
        }
    }
}

TEST(ByteBuffer, WideFormBytesForA65535ByteString) {
    str_limit_scope scope(0);
    const std::string text(65535, 'q');
    byte_buffer b(0);
    b << text;
    const bytes head(b.data(), b.data() + 6);
    // FF FF is the escape and 00 00 FF FF is 65535 in big-endian order, so the wide form is used
    // even at exactly 65535.
    EXPECT_EQ(head, (bytes{0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF}));
    EXPECT_EQ(b.length(), 6u + 65535u);
}

TEST(ByteBuffer, RefusedStringLeavesPositionAndLogsOnce) {
    log_capture logs;
    byte_buffer b(0);
    b << uint8_t(7);
    // 65401 is one byte over the default limit of 65400 named in the log text, so nothing of the
    // string is written and 7 and 9 end up adjacent.
    b << std::string(65401, 'z');
    b << uint8_t(9);
    EXPECT_TRUE(b.str_write_refused());
    EXPECT_EQ(readable(b), (bytes{7, 9}));
    ASSERT_EQ(logs.count("[Packet]"), 1u);
    EXPECT_EQ(logs.records()[0].text, "[Packet] string over hard limit, reject write, len:65401 limit:65400");
    EXPECT_EQ(logs.records()[0].level, error);
    // Only clear() resets the flag.
    b.rpos(1);
    // Moving the read position does not reset the refusal flag.
    EXPECT_TRUE(b.str_write_refused());
    b.clear();
    EXPECT_FALSE(b.str_write_refused());
}

TEST(ByteBuffer, PrefixFFFFIsPlainLengthWhileWideReadsAreOff) {
    const uint32_t limits[] = {1, 100, 65400, 65534};
    for (uint32_t limit : limits) {
        SCOPED_TRACE(limit);
        str_limit_scope scope(limit);
        // Under limits from 1 to 65534 no wide string could have been written, so FF FF is read as
        // a plain 16-bit length of 65535.
        EXPECT_FALSE(byte_buffer::wide_escape_read_enabled());
        bytes content{0xFF, 0xFF};
        content.resize(2 + 65535, 'p');
        byte_buffer whole = filled(content);
        std::string s;
        whole >> s;
        EXPECT_EQ(s, std::string(65535, 'p'));

        content.pop_back();
        byte_buffer shorter = filled(content);
        expect_throw_text([&] { shorter >> s; }, byte_buffer::kErrStrLen);
        // The failed read leaves rpos after the two prefix bytes it already consumed.
        EXPECT_EQ(shorter.rpos(), 2u);
    }
}

TEST(ByteBuffer, WideReadsFollowTheLimit) {
    // Wide reads are on for limit 0 and for limits of 65535 and above, exactly where a wide string
    // can be written.
    const std::pair<uint32_t, bool> cases[] = {{0, true},      {1, false},     {65400, false}, {65534, false},
                                               {65535, true}, {65536, true}, {400000, true}};
    for (const auto& c : cases) {
        str_limit_scope scope(c.first);
        EXPECT_EQ(byte_buffer::wide_escape_read_enabled(), c.second) << c.first;
    }
}

TEST(ByteBuffer, WideEscapeErrors) {
    str_limit_scope scope(0);
    // 32-bit length of 100 after the escape, with enough bytes behind it.
    bytes shortlen{0xFF, 0xFF, 0x00, 0x00, 0x00, 100};
    shortlen.resize(shortlen.size() + 65535, 'a');
    byte_buffer b1 = filled(shortlen);
    // A wide length of 100 is below 65535, which the short form would carry, so it is refused;
    // rpos stays after the six header bytes.
    expect_throw_text([&] { b1.read_str_len(); }, byte_buffer::kErrWideShort);
    EXPECT_EQ(b1.rpos(), 6u);

    // 32-bit length beyond the bytes present.
    bytes longlen{0xFF, 0xFF, 0x00, 0x01, 0x11, 0x70};  // 70000
    longlen.resize(longlen.size() + 65535, 'a');
    byte_buffer b2 = filled(longlen);
    // Only 65535 bytes follow the header, fewer than the 70000 it claims.
    expect_throw_text([&] { b2.read_str_len(); }, byte_buffer::kErrWideLen);
    EXPECT_EQ(b2.rpos(), 6u);

    // The escape itself needs 65535 readable bytes behind it.
    byte_buffer b3 = filled({0xFF, 0xFF, 0x00, 0x01, 0x00, 0x00});
    // Only four bytes follow the escape, so the check for 65535 readable bytes fails first and
    // gives kErrStrLen.
    expect_throw_text([&] { b3.read_str_len(); }, byte_buffer::kErrStrLen);
}

TEST(ByteBuffer, ReadsPastTheEndThrowTheirTexts) {
    struct read_case {
        const char* name;
        bytes content;
        std::function<void(byte_buffer&)> read;
        const char* text;
        std::size_t rpos_after;
    };
    // Fixed-width reads that fail leave rpos at 0; a string whose prefix was read but whose body
    // is short leaves rpos at 2.
    const read_case cases[] = {
        {"u8 of nothing", {}, [](byte_buffer& b) { b.read<uint8_t>(); }, byte_buffer::kErrReadBeyond, 0},
        {"u16 of one byte", {1}, [](byte_buffer& b) { b.read<uint16_t>(); }, byte_buffer::kErrReadBeyond, 0},
        {"i32 of three", {1, 2, 3}, [](byte_buffer& b) { int32_t v; b >> v; }, byte_buffer::kErrReadBeyond, 0},
        {"u64 of seven", bytes(7, 1), [](byte_buffer& b) { b.read<uint64_t>(); }, byte_buffer::kErrReadBeyond, 0},
        {"float of three", {1, 2, 3}, [](byte_buffer& b) { float v; b >> v; }, byte_buffer::kErrReadBeyond, 0},
        {"double of seven", bytes(7, 1), [](byte_buffer& b) { b.read<double>(); }, byte_buffer::kErrReadBeyond, 0},
        {"bool of nothing", {}, [](byte_buffer& b) { bool v; b >> v; }, byte_buffer::kErrReadBeyond, 0},
        {"string prefix of one byte", {0}, [](byte_buffer& b) { std::string s; b >> s; },
         byte_buffer::kErrReadBeyond, 0},
        {"string longer than the rest", {0, 5, 'a', 'b', 'c', 'd'}, [](byte_buffer& b) { std::string s; b >> s; },
         byte_buffer::kErrStrLen, 2},
        {"dest of four for five", {1, 2, 3, 4}, [](byte_buffer& b) { uint8_t d[5]; b.read(d, 5); },
         byte_buffer::kErrReadDest, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        byte_buffer b = filled(c.content);
        expect_throw_text([&] { c.read(b); }, c.text);
        EXPECT_EQ(b.rpos(), c.rpos_after);
    }
}

TEST(ByteBuffer, ReadBeyondWritePositionSeesNoBytesEvenWithStorage) {
    byte_buffer b;  // 4096 zero bytes of storage, nothing written
    EXPECT_EQ(b.length(), 0u);
    expect_throw_text([&] { b.read<uint8_t>(); }, byte_buffer::kErrReadBeyond);
    // With rpos past wpos, length() is 0 rather than a wrapped-around huge value.
    b.rpos(10);
    b.wpos(4);
    EXPECT_EQ(b.length(), 0u);
}

TEST(ByteBuffer, ConstructionAndOwnership) {
    byte_buffer d;
    // The default storage is 4096 bytes, all zero, with both positions at 0.
    EXPECT_EQ(d.storage_size(), byte_buffer::DEFAULT_SIZE);
    EXPECT_EQ(d.rpos(), 0u);
    EXPECT_EQ(d.wpos(), 0u);
    EXPECT_EQ(d.space(), 4096u);
    EXPECT_EQ(std::count(d.storage(), d.storage() + d.storage_size(), 0), 4096);

    EXPECT_EQ(byte_buffer(0).storage_size(), 0u);
    EXPECT_EQ(byte_buffer(10).storage_size(), 10u);

    const uint8_t raw[] = {1, 2, 3};
    byte_buffer c(3, raw);
    EXPECT_EQ(c.wpos(), 3u);
    EXPECT_EQ(readable(c), (bytes{1, 2, 3}));
    c.read<uint8_t>();
    // Refusing this write sets the flag, which lets the copy and move checks below show that the
    // flag travels with the buffer.
    c.write(std::string(70000, 'x').data(), 70000);  // refused under the default limit

    // The copy keeps the positions and the flag but owns separate storage.
    byte_buffer copy(c);
    EXPECT_EQ(copy.rpos(), 1u);
    EXPECT_EQ(copy.wpos(), 3u);
    EXPECT_TRUE(copy.str_write_refused());
    EXPECT_NE(copy.storage(), c.storage());

    byte_buffer moved(std::move(c));
    EXPECT_EQ(moved.rpos(), 1u);
    EXPECT_EQ(readable(moved), (bytes{2, 3}));
    EXPECT_TRUE(moved.str_write_refused());
    // A moved-from buffer is left with no storage and nothing to read.
    EXPECT_EQ(c.storage_size(), 0u);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(c.length(), 0u);

    byte_buffer assigned;
    assigned = std::move(moved);
    EXPECT_EQ(readable(assigned), (bytes{2, 3}));
    EXPECT_EQ(moved.storage_size(), 0u);  // NOLINT(bugprone-use-after-move)
}

TEST(ByteBuffer, AppendGrowsOnlyToWhatIsNeeded) {
    byte_buffer b(4);
    b.append(std::string("ab"));
    EXPECT_EQ(b.storage_size(), 4u);
    // Storage grows to exactly wpos plus the new bytes, 2+4=6, with no spare room, so space() is
    // 0.
    b.append("cdef", 4);
    EXPECT_EQ(b.storage_size(), 6u);
    // A null pointer with length 0 appends nothing and moves nothing.
    b.append(static_cast<const uint8_t*>(nullptr), 0);
    EXPECT_EQ(b.wpos(), 6u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.length()), "abcdef");
    EXPECT_EQ(b.space(), 0u);
}

TEST(ByteBuffer, PositionsAndAddresses) {
    byte_buffer b(0);
    b << uint32_t(0x11223344) << uint16_t(0x5566);
    EXPECT_EQ(b.data(), b.storage());
    EXPECT_EQ(b.wdata(), b.storage() + 6);
    EXPECT_EQ(b.read<uint16_t>(4), 0x5566);  // absolute read, rpos unchanged
    EXPECT_EQ(b.rpos(), 0u);
    b.read<uint8_t>();
    EXPECT_EQ(b.data(), b.storage() + 1);
    const uint8_t patch[] = {0xAA, 0xBB};
    b.put(0, patch, 2);  // overwrite without moving
    EXPECT_EQ(b.rpos(), 1u);
    EXPECT_EQ(b.wpos(), 6u);
    EXPECT_EQ(b.read<uint16_t>(0), 0xAABB);
    b.rpos(0);
    // Offset 0 now holds the patch AA BB followed by the original 33 44.
    EXPECT_EQ(b.read<uint32_t>(), 0xAABB3344u);
}

TEST(ByteBuffer, ResizeAndShrink) {
    byte_buffer b(0);
    b << uint32_t(1);
    // Sets storage to exactly 2 bytes, below the 4 already written; growing again fills with
    // zeros, as storage()[50] shows.
    b.data_resize(2);
    EXPECT_EQ(b.storage_size(), 2u);
    b.data_resize(100);
    EXPECT_EQ(b.storage_size(), 100u);
    EXPECT_EQ(b.storage()[50], 0);
    // Refused under the default limit; shrink_to then resets both positions and clears the flag.
    b.write(std::string(70000, 'x').data(), 70000);
    b.shrink_to(16);
    EXPECT_EQ(b.storage_size(), 16u);
    EXPECT_EQ(b.rpos(), 0u);
    EXPECT_EQ(b.wpos(), 0u);
    EXPECT_FALSE(b.str_write_refused());
}

TEST(ByteBuffer, ClearStrZeroesTheCharactersOnly) {
    byte_buffer b(0);
    b << uint8_t(1) << std::string("role42") << uint8_t(2);
    // Zeroes the six characters after the prefix at offset 1 but keeps the prefix 00 06, so the
    // layout still parses.
    b.clear_str(1);
    EXPECT_EQ(readable(b), (bytes{1, 0, 6, 0, 0, 0, 0, 0, 0, 2}));
    b.clear_str(1);  // idempotent
    EXPECT_EQ(b.wpos(), 10u);
}

TEST(ByteBuffer, ClearStrOfWideForm) {
    str_limit_scope scope(0);
    byte_buffer b(0);
    b << std::string(65536, 'w') << uint8_t(0xEE);
    // The wide header is read at offset 0, so the 65536 characters from offset 6 are zeroed and
    // the 0xEE after them is untouched.
    b.clear_str(0);
    EXPECT_EQ(b.read<uint32_t>(2), 65536u);
    EXPECT_EQ(std::count(b.storage() + 6, b.storage() + 6 + 65536, 0), 65536);
    EXPECT_EQ(b.storage()[6 + 65536], 0xEE);
}

TEST(ByteBuffer, ClearStrOutsideTheStorageChangesNothing) {
    struct clear_case {
        const char* name;
        bytes content;
        std::size_t pos;
        const char* line;
    };
    const clear_case cases[] = {
        {"length past the end", {0, 9, 'a', 'b'}, 0, "!!ERROR!! byte_buffer::clear_str pos:0 len:9 storage_ size:4"},
        {"prefix past the end", {0, 1, 'a'}, 2, "!!ERROR!! byte_buffer::clear_str pos:2 len:0 storage_ size:3"},
        {"position past the end", {0, 1, 'a'}, 1000, "!!ERROR!! byte_buffer::clear_str pos:1000 len:0 storage_ size:3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture logs;
        byte_buffer b = filled(c.content);
        // Out-of-range spans change nothing and log one error, e.g. length 9 at position 0 needs
        // 2+9 bytes but storage is only 4.
        b.clear_str(c.pos);
        EXPECT_EQ(readable(b), c.content);
        ASSERT_EQ(logs.records().size(), 1u);
        EXPECT_EQ(logs.records()[0].text, c.line);
        EXPECT_EQ(logs.records()[0].level, error);
    }
}

TEST(ByteBuffer, ReadBufferSizeGuard) {
    struct guard_case {
        uint32_t limit;
        uint64_t size;
        bool logs;
    };
    // The guard warns when the size is below limit+9: 65408 is one short of 65409, 65544 falls
    // short of 400009, and limit 0 never logs.
    const guard_case cases[] = {{65400, 65409, false}, {65400, 65408, true}, {0, 1, false},
                                {400000, 409004, false}, {400000, 409008, false}, {400000, 65544, true}};
    for (const auto& c : cases) {
        log_capture logs;
        vorn::log_read_buffer_size_guard(c.limit, c.size, "startup");
        EXPECT_EQ(logs.records().size(), c.logs ? 1u : 0u) << c.limit << " " << c.size;
    }
    log_capture logs;
    // The last argument appears in the text as the at: field, here reload.
    vorn::log_read_buffer_size_guard(65400, 65408, "reload");
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, warning);
    EXPECT_EQ(logs.records()[0].text,
              "[Packet] packet_str_hard_limit does not fit read_buffer_size, risk of no_buffer_space disconnects. "
              "X:65400 inner_read_buffer_size:65408 need(X+9):65409 at:reload -- incompressible payloads >= 65408 "
              "bytes will be closed with no_buffer_space (no strike, no bad-packet line)");
}
