/*
 * Tests the vorn::strutil helpers: splitting on a whole multi-character delimiter, repeated
 * replacement, trimming, case conversion, printf-style formatting, hex text to and from bytes, and
 * wide to multibyte conversion, including writing into a byte_buffer.
 */
#include "shared/strutil.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/byte_buffer.h"

using namespace vorn::strutil;

namespace {

// Wraps the va_list form so that cases can pass arguments printf-style.
std::string formatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = vform(format, args);
    va_end(args);
    return out;
}

using tokens = std::vector<std::string>;

}  // namespace

TEST(Strutil, SplitsAtTheWholeDelimiter) {
    struct split_case {
        std::string s;
        std::string delim;
        bool keep_empty;
        tokens expected;
    };
    // Without keep_empty, empty pieces from leading, trailing or doubled delimiters are dropped.
    // An empty delimiter returns the whole string as one token, and "--" does not split at a
    // single '-'.
    const split_case cases[] = {
        {"a,b", ",", false, {"a", "b"}},
        {"a,", ",", false, {"a"}},
        {"a,", ",", true, {"a", ""}},
        {",a", ",", false, {"a"}},
        {",a", ",", true, {"", "a"}},
        {"", ",", false, {}},
        {"", ",", true, {""}},
        {"a,,b", ",", true, {"a", "", "b"}},
        {"a,,b", ",", false, {"a", "b"}},
        {"abc", "", false, {"abc"}},
        {"GET / HTTP/1.1\r\n\r\n", "\r\n\r\n", false, {"GET / HTTP/1.1"}},
        {"GET / HTTP/1.1\r\n\r\n", "\r\n\r\n", true, {"GET / HTTP/1.1", ""}},
        {"k: v\r\nh: w", "\r\n", false, {"k: v", "h: w"}},
        {"a--b-c", "--", false, {"a", "b-c"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vorn_splits(c.s, c.delim, c.keep_empty), c.expected) << "'" << c.s << "' keep " << c.keep_empty;
    }
}

TEST(Strutil, ReplaceResumesAfterInsertedText) {
    std::string s = "aXaXa";
    // Searching resumes after the inserted text, so the new "a"s are not matched again: 3
    // replacements rather than endless growth.
    EXPECT_EQ(vorn_replace(s, "a", "aa"), 3);
    EXPECT_EQ(s, "aaXaaXaa");
    std::string t = "abc";
    // An empty pattern replaces nothing and returns 0.
    EXPECT_EQ(vorn_replace(t, "", "z"), 0);
    EXPECT_EQ(t, "abc");
    std::string u = "hello world";
    EXPECT_EQ(vorn_replace(u, "o", ""), 2);
    EXPECT_EQ(u, "hell wrld");
    std::string none = "abc";
    EXPECT_EQ(vorn_replace(none, "x", "y"), 0);
    std::wstring w = L"x-y-z";
    EXPECT_EQ(vorn_replace(w, std::wstring(L"-"), std::wstring(L"--")), 2);
    EXPECT_EQ(w, L"x--y--z");
    std::wstring we = L"x";
    EXPECT_EQ(vorn_replace(we, std::wstring(), std::wstring(L"q")), 0);
}

TEST(Strutil, Trims) {
    std::string a = " \t\r\nab c \n";
    EXPECT_EQ(vorn_ltrim(a), "ab c \n");
    EXPECT_EQ(vorn_rtrim(a), "ab c");
    EXPECT_EQ(vorn_trim("  x y\t"), "x y");
    EXPECT_EQ(vorn_trim(" \t "), "");
    EXPECT_EQ(vorn_trim(""), "");
    std::string high = "\xE4\xB8\xAD ";  // bytes above 127 are not white space
    EXPECT_EQ(vorn_rtrim(high), "\xE4\xB8\xAD");
}

TEST(Strutil, CaseConversion) {
    // Only ASCII letters change; the byte 0xC3 passes through unchanged.
    EXPECT_EQ(toLower("AbC-1\xC3"), "abc-1\xC3");
    EXPECT_EQ(toUpper("AbC-1z"), "ABC-1Z");
}

TEST(Strutil, FormatsShortAndLongTexts) {
    EXPECT_EQ(formatted("%s=%d", "x", 42), "x=42");
    // The long argument checks that the output is not cut at any fixed length.
    const std::string big(5000, 'b');
    EXPECT_EQ(formatted("<%s>", big.c_str()), "<" + big + ">");
    EXPECT_EQ(formatted("%s", ""), "");
}

TEST(Strutil, BytesToHexText) {
    const unsigned char src[] = {0x00, 0x1F, 0xAB, 0xFF};
    char dst[9];
    // Each byte takes two hex digits plus one terminator at the end, so 4 bytes need 9 chars; the
    // call returns the digit count, 8.
    EXPECT_EQ(bytes2string(src, 4, dst, 9), 8);
    EXPECT_STREQ(dst, "001FABFF");
    std::memset(dst, 'x', sizeof(dst));
    // With room for only 8, it writes just an empty string and returns 0.
    EXPECT_EQ(bytes2string(src, 4, dst, 8), 0);  // no room for the terminator
    EXPECT_EQ(dst[0], '\0');
    std::memset(dst, 'x', sizeof(dst));
    // A null source, a zero or negative length, or a null destination all return 0.
    EXPECT_EQ(bytes2string(nullptr, 4, dst, 9), 0);
    EXPECT_EQ(dst[0], '\0');
    EXPECT_EQ(bytes2string(src, 0, dst, 9), 0);
    EXPECT_EQ(bytes2string(src, -1, dst, 9), 0);
    EXPECT_EQ(bytes2string(src, 4, nullptr, 9), 0);
}

TEST(Strutil, HexTextToBytes) {
    char text[] = "001fAbFF";
    unsigned char dst[4] = {9, 9, 9, 9};
    EXPECT_EQ(string2bytes(text, dst, 4), 4);
    // The input text is upper-cased in place, so it must be writable.
    EXPECT_STREQ(text, "001FABFF");  // upper-cased in place
    EXPECT_EQ(dst[0], 0x00);
    EXPECT_EQ(dst[1], 0x1F);
    EXPECT_EQ(dst[2], 0xAB);
    EXPECT_EQ(dst[3], 0xFF);

    char bad[] = "zz10";
    // The pair "zz" is not hex yet comes out as byte 0, and the call still returns 2.
    EXPECT_EQ(string2bytes(bad, dst, 4), 2);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(dst[1], 0x10);

    char odd[] = "abc";
    // Odd-length text, empty text, a destination too small for the result, or a null pointer each
    // return 0.
    EXPECT_EQ(string2bytes(odd, dst, 4), 0);
    char empty[] = "";
    EXPECT_EQ(string2bytes(empty, dst, 4), 0);
    char fits[] = "0102";
    EXPECT_EQ(string2bytes(fits, dst, 1), 0);
    EXPECT_EQ(string2bytes(nullptr, dst, 4), 0);
    EXPECT_EQ(string2bytes(fits, nullptr, 4), 0);
}

TEST(Strutil, WideAndMultibyteConversions) {
    std::size_t len = 99;
    // The conversions return buffers released with std::free and report the converted length
    // through the pointer argument.
    char* narrow = wchar2char(L"hello", &len);
    ASSERT_NE(narrow, nullptr);
    EXPECT_STREQ(narrow, "hello");
    EXPECT_EQ(len, 5u);
    std::free(narrow);

    wchar_t* wide = char2wchar("abc", &len);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(std::wstring(wide), L"abc");
    EXPECT_EQ(len, 3u);
    std::free(wide);

    // In the C locale a character outside ASCII does not convert.
    const char* saved = std::setlocale(LC_CTYPE, nullptr);
    const std::string saved_locale = saved ? saved : "C";
    std::setlocale(LC_CTYPE, "C");
    narrow = wchar2char(L"\u4E2D", &len);
    ASSERT_NE(narrow, nullptr);
    // A character that does not convert gives an empty string of length 0 rather than null.
    EXPECT_EQ(len, 0u);
    EXPECT_STREQ(narrow, "");
    std::free(narrow);

    // Into a byte_buffer, the text is appended after the existing byte 7 with a terminator, so
    // wpos becomes 5 and the returned pointer sits on the terminator. Storage grows by four bytes
    // per wide character plus four, 17 in all.
    vorn::byte_buffer b(0);
    b << uint8_t(7);
    char* end = wchar2char(L"xyz", b);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(b.wpos(), 5u);
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(end, reinterpret_cast<char*>(b.storage()) + 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.storage()) + 1), "xyz");
    EXPECT_EQ(b.storage_size(), 1u + 4 * 3 + 4);

    // An unconvertible string returns null and leaves wpos unchanged.
    EXPECT_EQ(wchar2char(L"\u4E2D", b), nullptr);
    EXPECT_EQ(b.wpos(), 5u);
    // Restores the saved locale so that later tests are not affected.
    std::setlocale(LC_CTYPE, saved_locale.c_str());
}
