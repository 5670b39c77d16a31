/*
 * Reads the kernel's somaxconn setting, falling back to SOMAXCONN when it is unreadable or not
 * positive.
 */
#include "network/listen_backlog.h"

#include <sys/socket.h>

#include <fstream>

namespace vorn {
namespace network {

int kernel_somaxconn() {
    std::ifstream in("/proc/sys/net/core/somaxconn");
    long value = 0;
    if (in >> value && value > 0) return static_cast<int>(value);
    return SOMAXCONN;
}

}  // namespace network
}  // namespace vorn
