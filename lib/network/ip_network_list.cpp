/*
 * Parses comma-separated network entries into address bytes plus a prefix length, and tests
 * addresses against them by comparing leading bits. parse splits the text on commas, trims blanks
 * and hands each entry to parse_entry, which fills one network record. The new list replaces the
 * old one only after every entry succeeds. IPv4 and IPv4-mapped IPv6 values are both stored in the
 * first four bytes with v6 false, and contains normalizes its address the same way before
 * comparing with same_prefix.
 */
#include "network/ip_network_list.h"

#include <algorithm>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/system/error_code.hpp>

namespace vorn {
namespace network {

namespace {

// These are the bits taken by the ::ffff: part of a mapped address, and a mapped entry's prefix is
// reduced by them, so /104 becomes an IPv4 /8.
constexpr unsigned kMappedPrefix = 96;  // ::ffff:0:0/96

// Spaces, tabs and line ends (a list may span lines of the configuration file).
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns text[begin, end) without leading and trailing blanks; an all-blank range gives an empty
// string.
std::string trimmed(const std::string& text, std::size_t begin, std::size_t end) {
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Decimal digits only, at most `max`.
bool parse_prefix(const std::string& text, unsigned max, unsigned& out) {
    // More than three characters cannot be a prefix of at most 128, and this bound also keeps
    // value far from overflow in the loop.
    if (text.empty() || text.size() > 3) return false;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > max) return false;
    out = value;
    return true;
}

// Whether the first `prefix` bits of a and b agree.
bool same_prefix(const std::uint8_t* a, const std::uint8_t* b, unsigned prefix) {
    // Whole bytes are compared first, then the leading bits of the next byte. For example, prefix
    // 20 compares bytes 0 and 1, then byte 2 under mask 0xF0. Prefix 0 compares nothing and
    // matches every address of the family.
    const unsigned whole = prefix / 8;
    for (unsigned i = 0; i < whole; ++i) {
        if (a[i] != b[i]) return false;
    }
    const unsigned rest = prefix % 8;
    if (rest == 0) return true;
    const std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

bool ip_network_list::parse(const std::string& text, std::string& bad_entry) {
    // The list is cleared first, so a failed parse leaves it empty rather than partly filled or
    // still holding the old entries.
    networks_.clear();
    if (trimmed(text, 0, text.size()).empty()) return true;
    std::vector<network> parsed;
    std::size_t begin = 0;
    for (;;) {
        // Each comma ends one entry, so a leading, trailing or doubled comma yields an empty
        // entry, which fails in parse_entry and makes the whole parse fail.
        const std::size_t comma = text.find(',', begin);
        const std::size_t end = comma == std::string::npos ? text.size() : comma;
        const std::string entry = trimmed(text, begin, end);
        network net;
        if (!parse_entry(entry, net)) {
            bad_entry = entry;
            return false;
        }
        parsed.push_back(net);
        if (comma == std::string::npos) break;
        begin = comma + 1;
    }
    networks_ = std::move(parsed);
    return true;
}

bool ip_network_list::parse_entry(const std::string& entry, network& out) {
    // With no slash, substr(0, npos) takes the whole entry, and the default prefix then means a
    // single host.
    const std::size_t slash = entry.find('/');
    boost::system::error_code ec;
    const boost::asio::ip::address address = boost::asio::ip::make_address(entry.substr(0, slash), ec);
    if (ec) return false;
    if (address.is_v4()) {
        out.v6 = false;
        out.prefix = 32;
        if (slash != std::string::npos && !parse_prefix(entry.substr(slash + 1), 32, out.prefix)) return false;
        const auto bytes = address.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
        return true;
    }
    const boost::asio::ip::address_v6 v6 = address.to_v6();
    unsigned prefix = 128;
    if (slash != std::string::npos && !parse_prefix(entry.substr(slash + 1), 128, prefix)) return false;
    if (v6.is_v4_mapped()) {
        // A mapped entry must keep the whole ::ffff: part inside its prefix; /96 itself becomes
        // IPv4 /0.
        if (prefix < kMappedPrefix) return false;
        const auto bytes = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes();
        out.v6 = false;
        out.prefix = prefix - kMappedPrefix;
        std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
        return true;
    }
    out.v6 = true;
    out.prefix = prefix;
    out.bytes = v6.to_bytes();
    return true;
}

bool ip_network_list::contains(const boost::asio::ip::address& address) const {
    // The array is zero-filled so that an IPv4 address occupies the first four bytes exactly as
    // parse_entry stores IPv4 entries.
    std::array<std::uint8_t, 16> bytes{};
    bool v6 = false;
    if (address.is_v4()) {
        const auto v4 = address.to_v4().to_bytes();
        std::copy(v4.begin(), v4.end(), bytes.begin());
    } else if (address.to_v6().is_v4_mapped()) {
        const auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_bytes();
        std::copy(v4.begin(), v4.end(), bytes.begin());
    } else {
        v6 = true;
        bytes = address.to_v6().to_bytes();
    }
    for (const network& net : networks_) {
        // Families must match, so an IPv4 entry never covers a native IPv6 address, even with
        // prefix 0.
        if (net.v6 == v6 && same_prefix(net.bytes.data(), bytes.data(), net.prefix)) return true;
    }
    return false;
}

}  // namespace network
}  // namespace vorn
