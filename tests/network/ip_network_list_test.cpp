// The list of IP networks read from text: which entries parse, and which addresses lie in it.
#include <gtest/gtest.h>

#include <string>

#include <boost/asio/ip/address.hpp>

#include "network/ip_network_list.h"

namespace vorn::network {
namespace {

// make_address takes IPv4 or IPv6 text.
boost::asio::ip::address ip(const char* text) { return boost::asio::ip::make_address(text); }

TEST(IpNetworkList, EntriesThatParseAndEntriesThatDoNot) {
    // size is checked only when ok, and bad only when not.
    struct parse_case {
        const char* text;
        bool ok;
        std::size_t size;   // networks when ok
        const char* bad;    // the entry named when not ok
    };
    const parse_case cases[] = {
        {"", true, 0, ""},
        {"  \t ", true, 0, ""},
        {"127.0.0.0/8,::1/128,10.1.0.0/16", true, 3, ""},
        {" 10.0.0.1 , fe80::/10 ", true, 2, ""},
        {"\n  127.0.0.0/8,\r\n  ::1/128\n", true, 2, ""},
        {"192.168.7.9/32,2001:db8::1/128", true, 2, ""},
        {"0.0.0.0/0,::/0", true, 2, ""},
        {"10.1.2.3/16", true, 1, ""},
        {"::ffff:10.0.0.0/104", true, 1, ""},
        {"10.0.0.1/33", false, 0, "10.0.0.1/33"},
        {"::1/129", false, 0, "::1/129"},
        {"10.0.0.256", false, 0, "10.0.0.256"},
        {"127.0.0.1,,::1", false, 0, ""},
        {"127.0.0.1,", false, 0, ""},
        {"localhost", false, 0, "localhost"},
        {"10.0.0.0/", false, 0, "10.0.0.0/"},
        {"10.0.0.0/-1", false, 0, "10.0.0.0/-1"},
        {"10.0.0.0/8/8", false, 0, "10.0.0.0/8/8"},
        {"10.0.0.0/ 8", false, 0, "10.0.0.0/ 8"},
        {"10.0.0.0/0008", false, 0, "10.0.0.0/0008"},
        {"::ffff:10.0.0.0/64", false, 0, "::ffff:10.0.0.0/64"},
        {"127.0.0.1, 10.0.0.0/40", false, 0, "10.0.0.0/40"},
        {"/0", false, 0, "/0"},
        {"127.0.0.1,\n", false, 0, ""},
    };
    for (const parse_case& c : cases) {
        ip_network_list list;
        // Preset so the test can see that parse writes bad only when it fails.
        std::string bad = "untouched";
        EXPECT_EQ(list.parse(c.text, bad), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(list.size(), c.size) << c.text;
            EXPECT_EQ(bad, "untouched") << c.text;
        } else {
            // A failed parse leaves no networks behind.
            EXPECT_TRUE(list.empty()) << c.text;
            EXPECT_EQ(bad, c.bad) << c.text;
        }
    }
}

TEST(IpNetworkList, AddressesInsideAndOutside) {
    ip_network_list list;
    std::string bad;
    ASSERT_TRUE(list.parse("127.0.0.0/8, ::1, 10.1.0.0/16, 192.168.7.9, 2001:db8::/33, 10.200.3.4/23, "
                           "::ffff:172.16.0.0/108, 203.0.113.7/32, 2001:db9:1::1/128, ::ffff:10.9.9.9/128",
                           bad));
    struct address_case {
        const char* address;
        bool inside;
    };
    const address_case cases[] = {
        {"127.0.0.1", true},        {"127.255.255.254", true},  {"128.0.0.1", false},
        {"::1", true},              {"::2", false},             {"10.1.0.0", true},
        {"10.1.255.255", true},     {"10.2.0.0", false},        {"10.0.255.255", false},
        {"192.168.7.9", true},      {"192.168.7.8", false},     {"2001:db8::1", true},
        {"2001:db8:7fff::1", true}, {"2001:db8:8000::", false}, {"2001:db9::", false},
        {"10.200.2.0", true},       {"10.200.3.255", true},     {"10.200.4.0", false},
        {"172.16.0.1", true},       {"172.31.255.255", true},   {"172.32.0.0", false},
        // A full prefix is one address.
        {"203.0.113.7", true},      {"203.0.113.6", false},     {"203.0.113.8", false},
        {"2001:db9:1::1", true},    {"2001:db9:1::2", false},   {"10.9.9.9", true},
        {"10.9.9.8", false},
        // An IPv4-mapped peer is its IPv4 address.
        {"::ffff:127.0.0.1", true}, {"::ffff:10.1.2.3", true},  {"::ffff:8.8.8.8", false},
        // IPv6 addresses never match IPv4 networks, and the other way round.
        {"::7f00:1", false},        {"0.0.0.1", false},
    };
    // The address text goes into each failure message.
    for (const address_case& c : cases) EXPECT_EQ(list.contains(ip(c.address)), c.inside) << c.address;
}

TEST(IpNetworkList, ZeroPrefixesHoldEveryAddressOfTheirFamily) {
    ip_network_list v4;
    std::string bad;
    ASSERT_TRUE(v4.parse("0.0.0.0/0", bad));
    EXPECT_TRUE(v4.contains(ip("203.0.113.9")));
    EXPECT_TRUE(v4.contains(ip("::ffff:203.0.113.9")));
    EXPECT_FALSE(v4.contains(ip("2001:db8::1")));
    ip_network_list v6;
    ASSERT_TRUE(v6.parse("::/0", bad));
    EXPECT_TRUE(v6.contains(ip("2001:db8::1")));
    EXPECT_FALSE(v6.contains(ip("203.0.113.9")));
    EXPECT_FALSE(v6.contains(ip("::ffff:203.0.113.9")));
}

TEST(IpNetworkList, AParseThatFailsEmptiesTheList) {
    ip_network_list list;
    std::string bad;
    ASSERT_TRUE(list.parse("10.0.0.0/8", bad));
    // Networks from the earlier parse are gone too, and bad names the first entry that fails.
    EXPECT_FALSE(list.parse("10.0.0.0/8,nonsense", bad));
    EXPECT_EQ(bad, "nonsense");
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(list.contains(ip("10.0.0.1")));
}

}  // namespace
}  // namespace vorn::network
