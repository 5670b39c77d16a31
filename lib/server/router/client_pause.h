// Why a player connection stopped reading: its frames came faster than its token bucket allows
// (frame_rate), or a frame of it is kept for an inner link over its send budget (link_budget).
// One line for both, at most 600 a minute, then a summary of those left out.
//
// Threads: any.
#pragma once

#include <cstdint>
#include <string>

namespace vorn {

enum class client_pause_reason { frame_rate, link_budget };

// "[ClientPause] reading paused -- ip:<ip> port:<port> reason:frame_rate|link_budget".
void log_client_pause(const std::string& ip, std::uint16_t port, client_pause_reason reason);

}  // namespace vorn
