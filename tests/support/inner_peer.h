// The inner link protocol from a test's side: hello, welcome, keep-alive and console payloads
// written with the library's own layout writers, and a blocking loopback peer that says hello,
// waits for the welcome and keeps its link alive against an inner listener (a real cell or
// master, or a listener of the test). Every wait is bounded; one test thread drives a peer.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "network/io_buffer.h"
#include "server/inner/inner_component_message.h"
#include "server/inner/inner_console_message.h"
#include "server/inner/inner_game_message.h"
#include "server/inner/inner_message.h"
#include "shared/define.h"
#include "shared/utils.h"
#include "support/expected_within.h"
#include "support/loopback_peer.h"

namespace vorn {
namespace test {

// The console key of a configuration that names none.
inline const std::string kDefaultConsoleKey = "VornConsoleKey";

// The framed keep-alive, byte for byte: length 6, flag 0, uncompressed size 1, payload 0.
inline const std::string kKeepAliveFrame("\x00\x00\x00\x06\x00\x00\x00\x00\x01\x00", 10);

// Who a peer says it is in its hello.
struct peer_identity {
    COMPONENT_TYPE type = ROUTERAPP_TYPE;
    COMPONENT_MODULE module = MODULE_NULL;
    std::uint32_t id = 1;
    std::uint32_t server_id = 1;
    std::string listen_address = "127.0.0.1";
    std::uint16_t listen_port = 9000;
};

inline peer_identity router_identity(std::uint32_t id, std::uint32_t server_id = 1) {
    peer_identity who;
    who.type = ROUTERAPP_TYPE;
    who.id = id;
    who.server_id = server_id;
    return who;
}

inline peer_identity cell_identity(std::uint32_t id, COMPONENT_MODULE module, std::uint32_t server_id = 1) {
    peer_identity who;
    who.type = CELLAPP_TYPE;
    who.module = module;
    who.id = id;
    who.server_id = server_id;
    return who;
}

// The readable bytes of a built payload.
inline std::string bytes_of(const network::io_buffer& payload) {
    return std::string(reinterpret_cast<const char*>(payload.data()), payload.length());
}

inline std::string hello_payload(const peer_identity& who) {
    network::io_buffer out(0);
    inner_message::hello_body body;
    body.server_id = who.server_id;
    body.listen_address = who.listen_address;
    body.listen_port = who.listen_port;
    inner_message::write_hello(out, static_cast<std::uint8_t>(who.type), static_cast<std::uint8_t>(who.module), who.id,
                               body);
    return bytes_of(out);
}

// A hello whose id field holds `id_text` as it is (any text, not only a number).
inline std::string hello_payload_with_id(const peer_identity& who, const std::string& id_text) {
    network::io_buffer out(0);
    out.append<std::uint8_t>(NETWORK_MESSAGE_TYPE_COMPONENT);
    out.append<std::uint8_t>(static_cast<std::uint8_t>(who.type));
    out.append<std::uint8_t>(static_cast<std::uint8_t>(who.module));
    inner_message::write_string(out, id_text);
    out.append<std::uint16_t>(CMD_HELLO);
    out.append<std::uint32_t>(who.server_id);
    inner_message::write_string(out, who.listen_address);
    out.append<std::uint16_t>(who.listen_port);
    return bytes_of(out);
}

inline std::string welcome_payload(COMPONENT_TYPE type, COMPONENT_MODULE module, std::uint32_t id) {
    network::io_buffer out(0);
    inner_message::write_welcome(out, static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(module), id);
    return bytes_of(out);
}

inline std::string keep_alive_payload() {
    network::io_buffer out(0);
    inner_message::write_keep_alive(out);
    return bytes_of(out);
}

// An operator console's frame (type NETWORK_MESSAGE_TYPE_CONSOLE or _STRAIGHT) carrying
// `signature` as it is.
inline std::string console_payload_with_signature(std::uint8_t type, std::uint32_t server_id, std::uint8_t module,
                                                  const std::string& signature, const std::string& content) {
    network::io_buffer out(0);
    inner_message::write_console_frame(out, type, server_id, module, signature, content);
    return bytes_of(out);
}

// The same, signed with `key` as a console signs it.
inline std::string console_payload(std::uint8_t type, std::uint32_t server_id, std::uint8_t module,
                                   const std::string& content, const std::string& key = kDefaultConsoleKey) {
    return console_payload_with_signature(type, server_id, module, util::get_md5(content, key), content);
}

// A console frame that a process relays: the master's command to a cell (source master), or a
// cell's success report to the master (source cell).
inline std::string relayed_console_payload(COMPONENT_TYPE source, std::uint64_t task_id = 1) {
    network::io_buffer out(0);
    if (source == MASTERAPP_TYPE)
        inner_message::write_console_command(out, 1, MODULE_CELL_GAME, task_id, "relayed");
    else
        inner_message::write_console_success(out, task_id);
    return bytes_of(out);
}

// A client's game frame as a router forwards it to cell `cell_id`, with the bind ticket of a
// pending login when `ticket` is not empty.
inline std::string client_game_payload(const std::string& role_id, const std::string& cell_id,
                                       const std::string& content, const std::string& ticket = "") {
    network::io_buffer out(0);
    inner_message::write_client_game_message(out, role_id, cell_id, content, ticket);
    return bytes_of(out);
}

// A loopback peer of an inner listener (see loopback_peer for connecting and adopting).
class inner_peer : public loopback_peer {
public:
    using loopback_peer::loopback_peer;

    void say_hello(const peer_identity& who) { send_frame(hello_payload(who)); }
    void send_keep_alive() { send_frame(keep_alive_payload()); }

    // Frames until the first welcome (other frames, such as the master's add-component
    // messages, are skipped): its payload, or empty when none came in time (timed_out) or the
    // connection ended first (closed).
    std::string await_welcome(std::chrono::milliseconds limit = kExpectedWithin) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timed_out = true;
                return std::string();
            }
            const std::string frame = read_frame(left);
            if (frame.empty() || is_welcome(frame)) return frame;
        }
    }

    // The next frame's payload other than a keep-alive; empty as read_frame says.
    std::string read_payload(std::chrono::milliseconds limit = kExpectedWithin) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        const std::string keep_alive = keep_alive_payload();
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const std::string payload = read_frame(std::max(left, std::chrono::milliseconds(1)));
            if (payload != keep_alive) return payload;
        }
    }

    // The text of the next frame other than a keep-alive, a master's answer to a console; empty
    // when none came in time. Throws std::runtime_error when that frame is anything else.
    std::string read_console_answer(std::chrono::milliseconds limit = kExpectedWithin) {
        const std::string payload = read_payload(limit);
        if (payload.empty()) return payload;
        message_packet packet(payload.size(), reinterpret_cast<const std::uint8_t*>(payload.data()));
        if (inner_message::read_message_type(packet) != NETWORK_MESSAGE_TYPE_CONSOLE ||
            inner_message::read_console_source_type(packet) != MASTERAPP_TYPE)
            throw std::runtime_error("not a master's answer to a console");
        return inner_message::read_console_answer(packet).answer;
    }

    // The next frame as it arrived, length header included (nothing decoded); empty or cut
    // short when it did not come whole in time (timed_out) or the connection ended (closed).
    std::string read_raw_frame(std::chrono::milliseconds limit = kExpectedWithin) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string frame = read_bytes(4, limit);
        if (frame.size() < 4) return frame;
        std::uint32_t length = 0;
        for (const char c : frame) length = length << 8 | static_cast<std::uint8_t>(c);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return frame + read_bytes(length, std::max(left, std::chrono::milliseconds(1)));
    }

    // Whether a payload is a welcome (component message, command 101), whoever sent it.
    static bool is_welcome(const std::string& payload) {
        if (payload.empty() || static_cast<std::uint8_t>(payload[0]) != NETWORK_MESSAGE_TYPE_COMPONENT) return false;
        message_packet packet(payload.size(), reinterpret_cast<const std::uint8_t*>(payload.data()));
        try {
            inner_message::read_message_type(packet);
            return inner_message::read_component_header(packet).command == CMD_WELCOME;
        } catch (const std::exception&) {
            return false;
        }
    }
};

}  // namespace test
}  // namespace vorn
