// Small process utilities. Stateless; callable from any thread.
#pragma once

#include <string>

namespace vorn {
namespace util {

// IPv4 address, in dotted text, of the network interface with that name (at most 15
// characters are used); "" when the name is empty or the address cannot be had.
std::string getIpAddress(const std::string& name);

// MD5 digest of the bytes of a followed by those of b, as 32 lowercase hexadecimal digits;
// "" when the digest cannot be computed.
std::string get_md5(const std::string& a, const std::string& b);

}  // namespace util
}  // namespace vorn
