/*
 * String helpers: splitting, pattern replacement, whitespace trimming, case mapping, printf-style
 * formatting into a std::string, hex text from and to bytes, and conversion between wide and
 * multibyte text under the current C locale. The conversions either return a calloc'd array that
 * the caller frees, or write into a byte_buffer at its write position.
 */
#include "shared/strutil.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <utility>

#include "shared/byte_buffer.h"

namespace vorn {
namespace strutil {

std::vector<std::string> vorn_splits(const std::string& s, const std::string& delim, bool keep_empty) {
    std::vector<std::string> result;
    // An empty delimiter cannot be searched for, so the whole string is the single result.
    if (delim.empty()) {
        result.push_back(s);
        return result;
    }
    std::size_t p = 0;
    // Each pass takes the text up to the next delimiter or to the end, and a delimiter that ends
    // the string still yields one last empty token. With "," and keep_empty true, "a,,b" gives
    // "a", "", "b" and "a," gives "a", "". With keep_empty false the empty tokens are dropped, and
    // an empty input gives an empty vector.
    for (;;) {
        std::string token;
        if (p < s.size()) {
            const std::size_t next = s.find(delim, p);
            const std::size_t end = next == std::string::npos ? s.size() : next;
            token = s.substr(p, end - p);
            p = end;
        }
        if (!token.empty() || keep_empty) result.push_back(std::move(token));
        if (p >= s.size()) break;
        p += delim.size();
    }
    return result;
}

namespace {

template <typename S>
int replace_all(S& str, const S& pattern, const S& newpat) {
    if (pattern.empty()) return 0;
    int count = 0;
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // not matched again. Replacing "a" with "aa" in "aa" gives "aaaa" and returns 2.
    for (std::size_t pos = str.find(pattern); pos != S::npos; pos = str.find(pattern, pos + newpat.size())) {
        str.replace(pos, pattern.size(), newpat);
        ++count;
    }
    return count;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Only upper-case hex digits are accepted; string2bytes upper-cases its input before calling this.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int vorn_replace(std::string& str, const std::string& pattern, const std::string& newpat) {
    return replace_all(str, pattern, newpat);
}

int vorn_replace(std::wstring& str, const std::wstring& pattern, const std::wstring& newpat) {
    return replace_all(str, pattern, newpat);
}

std::string& vorn_ltrim(std::string& s) {
    std::size_t i = 0;
    while (i < s.size() && is_space(s[i])) ++i;
    s.erase(0, i);
    return s;
}

std::string& vorn_rtrim(std::string& s) {
    std::size_t n = s.size();
    while (n > 0 && is_space(s[n - 1])) --n;
    s.erase(n);
    return s;
}

std::string vorn_trim(const std::string& s) {
    std::string copy = s;
    vorn_rtrim(copy);
    return vorn_ltrim(copy);
}

std::string toLower(const std::string& str) {
    std::string out = str;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string toUpper(const std::string& str) {
    std::string out = str;
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string vform(const char* format, va_list args) {
    constexpr int kMaxAttempts = 8;
    std::size_t size = 1024;
    std::vector<char> area;
    // vsnprintf reports the length it needed, so an output of 1500 characters fails at 1024 and
    // then fits in 1501. A negative result doubles the size, and after 8 attempts an empty string
    // is returned. va_copy is needed because each attempt consumes its own copy of the arguments.
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        area.resize(size);
        va_list copy;
        va_copy(copy, args);
        const int n = std::vsnprintf(area.data(), area.size(), format, copy);
        va_end(copy);
        if (n < 0) {
            size *= 2;
        } else if (static_cast<std::size_t>(n) >= area.size()) {
            size = static_cast<std::size_t>(n) + 1;
        } else {
            return std::string(area.data(), static_cast<std::size_t>(n));
        }
    }
    return std::string();
}

int bytes2string(const unsigned char* src, int srcsize, char* dst, int dstsize) {
    if (dst == nullptr) return 0;
    if (dstsize > 0) dst[0] = '\0';
    // dst needs two characters per byte plus the zero, so 3 bytes need a dstsize of at least 7 and
    // return 6. The product is taken as long long so that a large srcsize cannot overflow int.
    if (src == nullptr || srcsize <= 0 || 2LL * srcsize >= dstsize) return 0;
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < srcsize; ++i) {
        dst[2 * i] = kHex[src[i] >> 4];
        dst[2 * i + 1] = kHex[src[i] & 0x0f];
    }
    dst[2 * srcsize] = '\0';
    return 2 * srcsize;
}

int string2bytes(char* src, unsigned char* dst, int dstsize) {
    if (src == nullptr || dst == nullptr) return 0;
    const std::size_t len = std::strlen(src);
    if (len == 0 || len % 2 != 0 || static_cast<long long>(dstsize) < static_cast<long long>(len / 2)) return 0;
    // The caller's text is upper-cased in place. A pair containing a non-hex character yields a 0
    // byte rather than an error.
    for (std::size_t i = 0; i < len; ++i) src[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(src[i])));
    for (std::size_t i = 0; i < len / 2; ++i) {
        const int hi = hex_value(src[2 * i]);
        const int lo = hex_value(src[2 * i + 1]);
        dst[i] = hi < 0 || lo < 0 ? 0 : static_cast<unsigned char>(hi * 16 + lo);
    }
    return static_cast<int>(len / 2);
}

char* wchar2char(const wchar_t* ts, std::size_t* outlen) {
    const std::size_t len = ts == nullptr ? 0 : std::wcslen(ts);
    // The area is four bytes per wide character plus four. calloc zero-fills it, so a null or
    // unconvertible input returns an empty text that the caller must still free.
    const std::size_t area = 4 * len + 4;
    char* out = static_cast<char*>(std::calloc(area, 1));
    if (outlen != nullptr) *outlen = 0;
    if (out == nullptr || ts == nullptr) return out;
    // One byte short of the area, so the text always ends in a zero byte.
    const std::size_t n = std::wcstombs(out, ts, area - 1);
    if (n == static_cast<std::size_t>(-1)) {
        out[0] = '\0';
        return out;
    }
    if (outlen != nullptr) *outlen = n;
    return out;
}

wchar_t* char2wchar(const char* cs, std::size_t* outlen) {
    const std::size_t len = cs == nullptr ? 0 : std::strlen(cs);
    const std::size_t area = 4 * len + 4;
    // The byte size becomes a count of wide characters, and the limit of chars - 1 leaves the last
    // one zero as the terminator.
    const std::size_t chars = area / sizeof(wchar_t);
    wchar_t* out = static_cast<wchar_t*>(std::calloc(chars, sizeof(wchar_t)));
    if (outlen != nullptr) *outlen = 0;
    if (out == nullptr || cs == nullptr) return out;
    const std::size_t n = std::mbstowcs(out, cs, chars - 1);
    if (n == static_cast<std::size_t>(-1)) {
        out[0] = L'\0';
        return out;
    }
    if (outlen != nullptr) *outlen = n;
    return out;
}

char* wchar2char(const wchar_t* ts, byte_buffer& buffer) {
    const std::size_t len = ts == nullptr ? 0 : std::wcslen(ts);
    const std::size_t area = 4 * len + 4;
    const std::size_t at = buffer.wpos();
    buffer.data_resize(at + area);
    char* out = reinterpret_cast<char*>(buffer.storage() + at);
    std::memset(out, 0, area);
    const std::size_t n = ts == nullptr ? 0 : std::wcstombs(out, ts, area - 1);
    if (n == static_cast<std::size_t>(-1)) {
        std::memset(out, 0, area);
        return nullptr;
    }
    // The write position moves past the text and its zero, so consecutive calls pack texts one
    // after another, and the return value points at that zero. On a conversion failure the
    // position stays put and null is returned.
    buffer.wpos(at + n + 1);
    return out + n;
}

}  // namespace strutil
}  // namespace vorn
