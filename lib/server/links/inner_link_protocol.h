// The small protocol every link between router, cell and master runs: the hello the dialling
// process says, the welcome the accepting process answers, the keep-alive both ends send every
// 10 s, and the reading of a received hello. channel_work_handler_base (its only user) drives
// it; this file holds what does not depend on the connection's kind.
//
// Payloads are built from server_config::instance(): the process's own type, module, id and
// group id, and its listener's address and port as configured (serverapp.server).
//
// Threads: every function may run on any thread (the work threads of the links); the warning
// lines are rate-limited process-wide.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "network/io_buffer.h"
#include "server/inner/inner_component_message.h"
#include "server/packet/message_packet.h"
#include "server/registry/component.h"

namespace vorn {
namespace inner_link {

// Both ends of a link send a keep-alive this often while the link is open.
constexpr std::chrono::microseconds kKeepAliveInterval{10000000};

// HELLO (command 100): this process's header, group id, listen address and listen port.
network::io_buffer hello_payload();
// WELCOME (command 101): this process's header alone.
network::io_buffer welcome_payload();
// The keep-alive: the single byte 0 (framed, the 10 bytes 00 00 00 06 00 00 00 00 01 00).
network::io_buffer keep_alive_payload();

// A received hello, read whole.
struct hello_request {
    inner_message::component_header header;
    inner_message::hello_body body;
    std::uint32_t component_id = 0;  // the header's id text as a number
};

// The rest of a hello whose header has just been read: the body, and the id text as an
// unsigned 32-bit decimal (1 to 10 digits, nothing else). Throws std::runtime_error when the
// body is cut short (the byte buffer's error) or the id is anything else.
hello_request read_hello(message_packet& packet, const inner_message::component_header& header);

// The peer a hello announces: its type, id, module, group id, announced address and port, and
// the key of the channel registered for its link.
component_ptr hello_component(const hello_request& hello, const std::string& channel_key);

// Whether a hello's source type names a component a link may register: master, router or cell.
bool is_component_type(std::uint8_t type);

// Warning (rate-limited): a hello whose source type is not a component's was refused.
void log_not_a_component(std::uint8_t type, const std::string& address);
// Warning (rate-limited): a hello on a link that is already registered was dropped.
void log_second_hello(const std::string& key, const std::string& address);
// Warning: a dialled link whose key names no channel waiting for it (none, not a component
// peer, or already connected by another dial) is closed.
void log_dialled_without_channel(const std::string& key);

}  // namespace inner_link
}  // namespace vorn
