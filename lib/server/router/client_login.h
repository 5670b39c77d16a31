// The parts of a player's login on the router that do not depend on the kind of connection:
// the client channel a login makes, the reply to a refused role id, and the rate-limited lines
// of pending logins ("[P10Pending]" when a login starts waiting for its player cell's bind
// confirmation, "[P10Timeout]" when it waited too long).
//
// Threads: any (the client listener's work threads); the limiters and the registry's counters
// are atomic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "network/io_buffer.h"
#include "network/log_rate_limit.h"

namespace vorn {

class channel;

// The client channel of a login of `role_id` from `peer`: server id serverapp.general.group_id,
// CLIENT_TYPE, the role id as its id, the peer's address text and port; not a component peer.
std::shared_ptr<channel> make_client_channel(const std::string& role_id, const boost::asio::ip::tcp::endpoint& peer);

// Whether logins wait for their player cell's bind confirmation
// (serverapp.general.pending_register_enable, read at every login).
bool pending_register_enabled();

// The error reply {"Code":106} (user_authenticate_failed) to a login whose role id is refused,
// addressed to no role id.
network::io_buffer refused_login_reply();

// Limiters of the two pending-login lines: 60 s window, 600 lines (always asked as notable).
network::log_rate_limit& p10_pending_limit();
network::log_rate_limit& p10_timeout_limit();

// The rate-limited warning "[LoginRefused] role id refused, {"Code":106} -- ip:<ip>
// role_id_bytes:<length>" (the role id itself is not written).
void log_refused_login(const std::string& ip, std::size_t role_id_length);

// "[P10Pending] login pending, awaiting bind result -- ..." with the registry's totals, then the
// limiter's suppressed count when its window rolled over.
void log_pending_login(const std::string& role_id, const std::string& ticket);
// "[P10Timeout] pending bind timeout, closing connection -- ..." then, likewise, the summary.
void log_pending_timeout(const std::string& ticket);

}  // namespace vorn
