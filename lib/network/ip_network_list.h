// A list of IP networks, IPv4 and IPv6, read from text such as "127.0.0.0/8,::1/128,10.1.0.5",
// and whether an address lies in one of them.
//
// Each comma-separated entry is an address, optionally followed by "/" and a prefix length
// (0 to 32 for IPv4, 0 to 128 for IPv6); an entry without one is that address alone. Blanks
// (spaces, tabs, line ends) around an entry are ignored; host bits below the prefix are ignored. An IPv4-mapped IPv6
// address (::ffff:a.b.c.d), in an entry or asked about, is taken as the IPv4 address a.b.c.d
// (an entry's prefix then counts from the IPv4 part, and a mapped entry with a prefix shorter
// than 96 is a bad entry).
//
// Threads: parse writes; contains and empty only read, so once parsed a list may be read by any
// number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace vorn {
namespace network {

class ip_network_list {
public:
    // Replaces the list with the entries of `text`; text of blanks only gives an empty list. On
    // an entry that does not parse (an empty entry included) the list is left empty, `bad_entry`
    // holds that entry as written (blanks trimmed) and the result is false.
    bool parse(const std::string& text, std::string& bad_entry);

    bool empty() const { return networks_.empty(); }
    std::size_t size() const { return networks_.size(); }
    // Whether `address` lies in one of the networks.
    bool contains(const boost::asio::ip::address& address) const;

private:
    struct network {
        bool v6 = false;
        std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4
        unsigned prefix = 0;
    };
    // One entry, blanks trimmed; false when it does not parse.
    static bool parse_entry(const std::string& entry, network& out);

    std::vector<network> networks_;
};

}  // namespace network
}  // namespace vorn
