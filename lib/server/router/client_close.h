// What the router does when a player's session ends: the rate-limited "[ConnClose]" line of a
// closing client connection, and the logout of the player, which only the session that still
// holds the player's directory entry performs (a session kicked by a newer login of the player,
// here or on another router, logs nobody out).
//
// Threads: any. The close hook of the client connection calls these on its work thread, a bind
// confirmation on a registry thread; the directory, the channel table and the registry guard
// themselves, and erase_if_session decides in one step which session logs the player out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

#include "network/log_rate_limit.h"

namespace vorn {

// Limiter of the "[ConnClose]" lines: 60 s window, 60 lines for closes without error, 600 for
// closes with one.
network::log_rate_limit& conn_close_limit();

// The "[ConnClose] player connection closing" warning (preceded, in a new window, by its window
// summary), unless the limiter refuses it. `ip` "" is written as "?". `dropped_frames`: the
// frames left unread when the peer went while reading was paused.
void log_conn_close(const boost::system::error_code& ec, const std::string& ip, std::uint16_t port, bool hs_done,
                    std::size_t dropped_frames);

// Logs the player `role_id` out when the directory entry still names this router and the client
// channel `client_key`: the entry is erased, the master is told, and the player cell named by the
// entry's player mailbox gets the "Role.logout" command as if the client had sent it. True when
// the logout was made.
bool logout_session(const std::string& role_id, const std::string& client_key);

// The logout of a closing connection's client channel `client_key`: nothing unless the channel
// manager holds a client channel under that key that is not stopped; then logout_session, and
// the channel is closed (close_socket) either way.
void user_logout(const std::string& client_key);

}  // namespace vorn
