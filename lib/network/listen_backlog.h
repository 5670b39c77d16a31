// The kernel's limit of pending connections on a listening socket.
// Threads: any.
#pragma once

namespace vorn {
namespace network {

// /proc/sys/net/core/somaxconn, read on every call; SOMAXCONN when it cannot be read or holds
// no positive number.
int kernel_somaxconn();

}  // namespace network
}  // namespace vorn
