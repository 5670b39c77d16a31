// String helpers. Stateless; callable from any thread (the multibyte conversions follow the
// process's current C locale).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

namespace vorn {

class byte_buffer;

namespace strutil {

// Splits s at every occurrence of the whole string delim; empty tokens are kept only with
// keep_empty. An empty delim gives s alone.
std::vector<std::string> vorn_splits(const std::string& s, const std::string& delim, bool keep_empty = false);

// Replaces, left to right, every occurrence of pattern in str by newpat, resuming after each
// inserted text; returns the number of replacements (0 for an empty pattern).
int vorn_replace(std::string& str, const std::string& pattern, const std::string& newpat);
int vorn_replace(std::wstring& str, const std::wstring& pattern, const std::wstring& newpat);

// Leading / trailing white space (C isspace) removed in place; both return s.
std::string& vorn_ltrim(std::string& s);
std::string& vorn_rtrim(std::string& s);
// A copy with both ends trimmed.
std::string vorn_trim(const std::string& s);

std::string toLower(const std::string& str);
std::string toUpper(const std::string& str);

// vsnprintf into a string; gives up with "" after a bounded number of attempts.
std::string vform(const char* format, va_list args);

// Upper-case hexadecimal of the bytes plus a zero byte; returns 2 * srcsize, or 0 (with dst[0]
// zeroed when dst is given) when src is missing, srcsize is not positive or the text and its
// terminator do not fit dstsize.
int bytes2string(const unsigned char* src, int srcsize, char* dst, int dstsize);
// Reverse of bytes2string: src is upper-cased in place, each pair of characters read as one
// byte (a pair that is not hexadecimal gives 0); returns the byte count, or 0 when src or dst
// is missing, src is empty or of odd length, or dstsize is below half its length.
int string2bytes(char* src, unsigned char* dst, int dstsize);

// Wide to multibyte text in a new zero-filled area the caller releases with free(); outlen,
// when given, receives the converted length (0 when the conversion fails).
char* wchar2char(const wchar_t* ts, std::size_t* outlen);
// Multibyte to wide text, the same way.
wchar_t* char2wchar(const char* cs, std::size_t* outlen);
// Wide to multibyte text written at the buffer's write position with a terminating zero byte;
// the write position moves past that zero. Returns the address of the zero byte, or nullptr
// when the conversion fails.
char* wchar2char(const wchar_t* ts, byte_buffer& buffer);

}  // namespace strutil
}  // namespace vorn
