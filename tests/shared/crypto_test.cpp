/*
 * Tests the Base64 codec and the SHA1 class against known vectors and against OpenSSL. Base64 must
 * round-trip any bytes and decode malformed text in fixed, lenient ways. SHA1 takes input in
 * pieces through Input and operator<< and gives its digest from Result as five 32-bit words. Input
 * after Result leaves it corrupted until Reset.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "shared/crypto/base64.h"
#include "shared/crypto/sha1.h"

using vorn::SHA1;
namespace Base64 = vorn::Base64;

namespace {

// Writes each of the five digest words as eight hex digits, top nibble first, to form the
// 40-character text the vectors use. A failed Result gives "corrupted", so the comparison fails
// visibly.
std::string hex_digest(SHA1& sha) {
    uint32_t words[5] = {};
    if (!sha.Result(words)) return "corrupted";
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (uint32_t w : words) {
        for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(w >> shift) & 0xF];
    }
    return out;
}

// Reference digest from OpenSSL's one-shot EVP_Digest, hex-encoded byte by byte to match
// hex_digest's output.
std::string openssl_sha1_hex(const std::string& msg) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(msg.data(), msg.size(), md, &len, EVP_sha1(), nullptr);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 0xF];
    }
    return out;
}

}  // namespace

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64::encode64(c.first), c.second) << c.first;
        EXPECT_EQ(Base64::decode64(c.second), c.first) << c.second;
    }
}

TEST(Base64, RoundTripsEveryByteAndMatchesOpenSsl) {
    std::mt19937 rng(7);
    for (size_t n = 0; n < 300; ++n) {
        std::string bytes(n, '\0');
        for (auto& b : bytes) b = static_cast<char>(rng() & 0xFF);
        const std::string text = Base64::encode64(bytes);
        // The encoded length rounds n up to whole groups of three bytes: n = 4 gives 2 groups, 8
        // characters.
        ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
        // EVP_EncodeBlock writes a terminating zero after the text, hence the extra byte.
        std::vector<unsigned char> ref(text.size() + 1);
        EVP_EncodeBlock(ref.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<int>(n));
        EXPECT_EQ(text, std::string(reinterpret_cast<char*>(ref.data())));
        EXPECT_EQ(Base64::decode64(text), bytes);
    }
}

TEST(Base64, LenientDecoding) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // Decoding never reports an error; each case pins the exact bytes produced from truncated or
    // malformed text.
    const Case cases[] = {
        // Unpadded final groups decode like padded ones.
        {"three chars give two bytes", "Zm8", "fo"},
        {"two chars give one byte", "Zg", "f"},
        // 'Z' = 25: 011001 then two set bits.
        {"single char gives one byte with two low bits set", "Z", std::string(1, char(0x67))},
        {"stops at == and ignores the rest", "Zg==Zm9v", "f"},
        {"stops at = in the fourth place", "Zm8=Zm9v", "fo"},
        // '=' first: 63 << 2 | ('g' = 32) >> 4 = 0xFE.
        {"= in first place is 63", "=g", std::string(1, char(0xFE))},
        {"= in second place is 63", "Z=", std::string(1, char(0x67))},
        // "Zm9" then a blank: third byte 255.
        {"fourth char outside alphabet gives 255", "Zm9 ", std::string("fo") + char(0xFF)},
        // A line break as first char counts as 63.
        {"line break counts as 63", "\nAAA", std::string(1, char(0xFC)) + std::string(2, '\0')},
        {"bytes above z count as 63", "\xC3" "AAA", std::string(1, char(0xFC)) + std::string(2, '\0')},
        {"url-safe chars are outside the alphabet", "-___",
         std::string("\xFF\xFF\xFF", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(Base64::decode64(c.input), c.expected) << c.name;
}

TEST(Base64, Table) {
    EXPECT_EQ(Base64::alphabet64.size(), 64u);
    for (size_t i = 0; i < Base64::alphabet64.size(); ++i) {
        // table64 must invert alphabet64 for all 64 characters.
        EXPECT_EQ(Base64::table64(static_cast<unsigned char>(Base64::alphabet64[i])), int(i));
    }
    for (unsigned char c : {'=', ',', '-', '.', ':', '@', '[', '`', '*', '{', ' ', '\0'}) {
        // Characters outside the alphabet, '=' and the zero byte among them, map to the np marker.
        EXPECT_EQ(Base64::table64(c), Base64::np) << int(c);
    }
}

// FIPS 180 examples.
TEST(Sha1, FipsVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    for (const auto& c : cases) {
        SHA1 sha;
        sha.Input(c.first.data(), static_cast<uint32_t>(c.first.size()));
        EXPECT_EQ(hex_digest(sha), c.second) << c.first;
    }
}

TEST(Sha1, MillionA) {
    SHA1 sha;
    const std::string chunk(1000, 'a');
    // A million bytes fed as a thousand equal chunks exercises many full blocks passing through
    // Input.
    for (int i = 0; i < 1000; ++i) sha.Input(chunk.data(), 1000);
    EXPECT_EQ(hex_digest(sha), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// Lengths around the padding boundaries (55, 56, 63, 64 bytes ...) fed in uneven pieces.
TEST(Sha1, MatchesOpenSslAtEveryLength) {
    std::mt19937 rng(11);
    for (size_t n = 0; n < 300; ++n) {
        std::string msg(n, '\0');
        for (auto& b : msg) b = static_cast<char>(rng() & 0xFF);
        SHA1 sha;
        size_t pos = 0;
        while (pos < n) {
            // Random steps of 1 to 70 bytes split messages across block boundaries, and single
            // bytes go through operator<< so that path is covered too.
            const size_t step = std::min<size_t>(n - pos, 1 + rng() % 70);
            if (step == 1) {
                sha << msg[pos];
            } else {
                sha.Input(reinterpret_cast<const unsigned char*>(msg.data() + pos),
                          static_cast<uint32_t>(step));
            }
            pos += step;
        }
        EXPECT_EQ(hex_digest(sha), openssl_sha1_hex(msg)) << n;
    }
}

TEST(Sha1, ZeroTerminatedInputStopsAtZeroByte) {
    SHA1 a;
    // operator<< with a C string reads only up to the zero byte, so this hashes "ab".
    a << "ab\0cd";
    SHA1 b;
    b << static_cast<unsigned char>('a') << 'b';
    const std::string da = hex_digest(a);
    EXPECT_EQ(da, hex_digest(b));
    EXPECT_EQ(da, openssl_sha1_hex("ab"));
}

TEST(Sha1, InputAfterResultCorruptsUntilReset) {
    SHA1 sha;
    sha << "abc";
    uint32_t first[5];
    ASSERT_TRUE(sha.Result(first));
    uint32_t again[5];
    // Result may be called again and yields the same digest.
    ASSERT_TRUE(sha.Result(again));
    EXPECT_EQ(0, std::memcmp(first, again, sizeof first));

    // Zero bytes after Result change nothing.
    sha.Input("x", 0);
    sha << "";
    EXPECT_EQ(hex_digest(sha), "a9993e364706816aba3e25717850c26c9cd0d89d");

    // One real byte after Result marks the object corrupted; Result then returns false and leaves
    // the output array unwritten.
    sha.Input('x');
    uint32_t untouched[5] = {1, 2, 3, 4, 5};
    EXPECT_FALSE(sha.Result(untouched));
    EXPECT_EQ(untouched[0], 1u);
    EXPECT_EQ(untouched[4], 5u);

    // Reset clears the corrupted state, so the object can hash from scratch.
    sha.Reset();
    sha << "abc";
    EXPECT_EQ(hex_digest(sha), "a9993e364706816aba3e25717850c26c9cd0d89d");
}
