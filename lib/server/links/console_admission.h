// What an inner listener does with a console frame (type 5 or 6), judged from its bytes and from
// the link it arrived on: an operator console's frame (source type 4) is admitted when its
// signature is the lowercase hexadecimal MD5 of its content followed by the console key
// (compared in constant time); a frame that the master or a cell relays (source type 1 or 6)
// passes without a signature only on a link registered as that kind of peer; anything else is
// dropped. channel_work_handler acts on the verdict; this file holds what does not depend on the
// connection.
//
// Threads: every function may run on any thread; console_channel_id and the warning's limiter
// are process-wide and atomic.
#pragma once

#include <cstdint>
#include <string>

#include "server/channel/channel.h"
#include "server/packet/message_packet.h"

namespace vorn {
namespace console_admission {

enum class verdict : std::uint8_t {
    admit,         // a correctly signed console frame: a console channel is opened for it
    pass_relayed,  // relayed by the peer the link is registered as: goes on to the link's channel
    drop_relayed,  // relayed, but the link is not registered as its source: dropped with a warning
    drop,          // badly signed, or from any other source: dropped without a line
};

// A console frame whose type byte has just been read: reads the source type and, for a
// console's frame, the targets, the signature and the content. `link` is the channel the
// connection is bound to (null when none). Throws the byte buffer's std::runtime_error when the
// frame is cut short.
verdict judge(message_packet& packet, const channel* link, const std::string& console_key);

// Whether `signature` is exactly the lowercase hexadecimal MD5 of content followed by key; the
// comparison takes the same time wherever the texts differ.
bool signature_matches(const std::string& content, const std::string& signature, const std::string& key);

// Whether a frame relayed from `source_type` may pass on `link`: the link is registered as a
// component peer of that type, and the type is the master's or a cell's.
bool relayed_sender_ok(const channel* link, std::uint8_t source_type);

// The id of a new console channel: the system clock's microseconds since the Unix epoch in
// decimal, or one more than the last id given when the clock has not moved past it, so that no
// two console channels of the process share an id.
std::string console_channel_id();

// Warning (rate-limited): a relayed console frame was dropped.
void log_relayed_dropped(std::uint8_t source_type, const std::string& link_key, const std::string& address);

}  // namespace console_admission
}  // namespace vorn
