/*
 * Reads the IPv4 address of a named network interface through a short-lived socket and an ioctl,
 * and hashes two strings with OpenSSL's EVP MD5 interface into lowercase hex. Both return an empty
 * string on any failure instead of throwing.
 */
#include "shared/utils.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <openssl/evp.h>

namespace vorn {
namespace util {

std::string getIpAddress(const std::string& name) {
    if (name.empty()) return "";
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    struct ifreq req;
    std::memset(&req, 0, sizeof(req));
    // The memset leaves the last byte of ifr_name zero and strncpy writes at most IFNAMSIZ - 1
    // bytes, so a longer name is cut but stays terminated.
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    req.ifr_addr.sa_family = AF_INET;
    const int rc = ::ioctl(fd, SIOCGIFADDR, &req);
    ::close(fd);
    if (rc != 0) return "";
    struct sockaddr_in addr;
    // The ioctl fills ifr_addr as a generic sockaddr, and copying it into a sockaddr_in gives
    // typed access to sin_addr.
    std::memcpy(&addr, &req.ifr_addr, sizeof(addr));
    char text[INET_ADDRSTRLEN] = {0};
    if (::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text)) == nullptr) return "";
    return text;
}

std::string get_md5(const std::string& a, const std::string& b) {
    // unique_ptr frees the context on every return, including the early failure return.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
        return "";
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out(2 * static_cast<std::size_t>(len), '\0');
    for (unsigned int i = 0; i < len; ++i) {
        // Each byte becomes two digits, high nibble first, so 0x3c gives "3c".
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    return out;
}

}  // namespace util
}  // namespace vorn
