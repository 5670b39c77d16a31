/*
 * Tests get_md5, which hashes the concatenation of its two arguments into 32 lowercase hex digits,
 * and getIpAddress, which gives an interface's IPv4 address or an empty string when there is none.
 */
#include "shared/utils.h"

#include <gtest/gtest.h>

#include <string>

using vorn::util::get_md5;
using vorn::util::getIpAddress;

TEST(GetMd5, Rfc1321Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        const std::string text = c.first;
        // Every split of the text into a then b gives the digest of the whole.
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            // Every split point must give the same digest, which confirms that only the joined
            // bytes matter.
            EXPECT_EQ(get_md5(text.substr(0, cut), text.substr(cut)), c.second) << text << " cut " << cut;
        }
    }
}

TEST(GetMd5, BytesIncludingZerosAndOrderMatter) {
    const std::string withzero("a\0b", 3);
    // The zero byte is hashed, so inputs are taken by length, not as C strings; swapping the
    // arguments changes the digest.
    EXPECT_NE(get_md5(withzero, ""), get_md5("ab", ""));
    EXPECT_NE(get_md5("ab", "c"), get_md5("c", "ab"));
    EXPECT_EQ(get_md5("ab", "c").size(), 32u);
}

TEST(GetIpAddress, LoopbackAndMissingInterfaces) {
    EXPECT_EQ(getIpAddress("lo"), "127.0.0.1");
    EXPECT_EQ(getIpAddress(""), "");
    EXPECT_EQ(getIpAddress("no_such_if0"), "");
    // A 64-character name, longer than any interface name, gives an empty string instead of an
    // error.
    EXPECT_EQ(getIpAddress(std::string(64, 'x')), "");
}
