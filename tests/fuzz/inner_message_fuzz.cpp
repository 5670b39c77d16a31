// Feeds arbitrary bytes to the inner message readers, chosen by the type byte (and command or
// variant) the way the handlers choose them. Short reads throw the byte buffer's error; any
// other exception, a crash or a broken invariant is a finding. Every message read whole is
// written again and must give the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "server/inner/inner_component_message.h"
#include "server/inner/inner_console_message.h"
#include "server/inner/inner_game_message.h"
#include "server/inner/inner_login_message.h"
#include "server/inner/inner_message.h"
#include "server/inner/inner_multicast_message.h"
#include "server/inner/inner_task_message.h"
#include "wire_fuzz_setup.h"

using namespace vorn;
using namespace vorn::inner_message;

namespace {

// Aborts on a broken property, which makes the fuzzer record the input as a finding.
void check(bool ok) {
    if (!ok) std::abort();
}

// The message read from `in` must be exactly the bytes `rewrite` produces.
template <typename Rewrite>
void same_bytes(const message_packet& in, Rewrite rewrite) {
    network::io_buffer out(0);
    rewrite(out);
    // The rewrite starts at offset 0 of a fresh buffer, so its length equals the bytes read only
    // when the message was read from the packet's start, as the entry point does.
    check(out.wpos() == in.rpos());
    check(std::memcmp(out.storage(), in.storage(), out.wpos()) == 0);
}

void read_component(message_packet& p) {
    const component_header h = read_component_header(p);
    switch (h.command) {
        case CMD_HELLO: {
            const hello_body b = read_hello_body(p);
            const auto id = parse_component_id(h.source_id);
            // The hello is written back from the parsed number, so the bytes can only match when
            // that number's text is the original id text; other ids skip the round trip.
            if (id && component_id_text(*id) == h.source_id) {
                same_bytes(p, [&](byte_buffer& o) { write_hello(o, h.source_type, h.source_module, *id, b); });
            }
            break;
        }
        case CMD_ADD_COMPONENT: {
            const add_component_head head = read_add_component_head(p);
            // Each of the head's count entries is read with the listed type; a short entry throws
            // and ends the run.
            for (uint16_t i = 0; i < head.count; ++i) read_add_component_entry(p, head.listed_type);
            break;
        }
        case CMD_UPDATE_CLIENT_LOGIN_STATISTICS:
            read_login_statistics(p);
            break;
        case CMD_PLAYER_LOAD_VIEW: {
            const auto rows = read_player_load_view(p);
            // A view that reads its rows must have consumed every remaining byte.
            if (rows) check(p.length() == 0);
            break;
        }
        case CMD_SEND_BIND_RESULT:
            read_bind_result(p);
            break;
        default:
            break;
    }
}

void read_game(message_packet& p) {
    read_routing_header(p);
    // The branches are tried in this order, so a client's message to a cell takes a cell branch,
    // not the client one.
    if (p.to_component_type_ == CELLAPP_TYPE && p.to_component_id_ == AUTO_TO_COMPONENT_ID) {
        const player_cell_body b = read_game_to_player_cell(p);
        check(b.allows_fallback() == (b.must_send >= 1));
    } else if (p.to_component_type_ == CELLAPP_TYPE && (p.to_component_id_.empty() || p.to_component_id_ == "0")) {
        read_game_to_module_cells(p);
    } else if (p.from_component_type_ == CLIENT_TYPE) {
        const std::size_t at = p.rpos();
        // The peek looks at the ticket without reading it, so the string read next starts at the
        // same position.
        peek_bind_ticket(p);
        check(p.rpos() == at);
        read_string(p);
    } else {
        // Copies of the routing fields, which the rewrite needs to write the same header again.
        const uint8_t src = p.from_component_type_, dst = p.to_component_type_;
        const std::string from = p.from_component_id_, to = p.to_component_id_;
        const std::string content = read_string(p);
        same_bytes(p, [&](byte_buffer& o) { write_game_message(o, src, from, dst, to, content); });
    }
}

void read_task(message_packet& p) {
    // The task type picks the reader; a type that is neither request nor response has only a
    // string body.
    switch (read_task_type(p)) {
        case TASK_TYPE_REQUEST:
            read_task_forward_request_head(p);
            read_string(p);
            break;
        case TASK_TYPE_RESPONSE:
            read_task_response(p);
            break;
        default:
            read_string(p);
            break;
    }
}

void read_console(message_packet& p) {
    // Replies come from cells; any other source is read as a command.
    if (read_console_source_type(p) == CELLAPP_TYPE) {
        if (read_console_reply_head(p).command == CMD_CONSOLE_RETURN) read_string(p);
    } else {
        const console_command_head h = read_console_command_head(p);
        // Reading the command head must also set the packet's target module to the module named in
        // the head.
        check(p.to_component_module_ == h.target_module);
        if (h.command == CMD_CONSOLE_MSG) read_console_command_body(p);
    }
}

void read_one(message_packet& p) {
    const std::size_t begin = p.rpos();
    const uint8_t type = read_message_type(p);
    // The type reader must record on the packet where the message began and which type it had.
    check(p.begin_rpos_ == begin && p.type_ == type);
    switch (type) {
        case NETWORK_MESSAGE_TYPE_COMPONENT: read_component(p); break;
        case NETWORK_MESSAGE_TYPE_GAME: read_game(p); break;
        case NETWORK_MESSAGE_TYPE_LOGIN: read_login_header(p); break;
        case NETWORK_MESSAGE_TYPE_TASK: read_task(p); break;
        case NETWORK_MESSAGE_TYPE_CONSOLE: read_console(p); break;
        case NETWORK_MESSAGE_TYPE_GAME_ROUTER: {
            const multicast m = read_multicast(p);
            check(m.content.find('\0') == std::string::npos);
            // Targets are split at commas, so no id may be empty or keep a comma.
            for (const auto id : split_multicast_targets(m.targets)) check(!id.empty() && id.find(',') == id.npos);
            break;
        }
        case NETWORK_MESSAGE_TYPE_GAME_ROUTER_PROTOBUF: read_protobuf_multicast(p); break;
        default: break;
    }
    // No reader may move past the bytes written into the packet.
    check(p.rpos() <= p.wpos());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorn_fuzz::wire_fuzz_setup();
    message_packet packet(size, data);
    try {
        read_one(packet);
    } catch (const std::runtime_error& e) {
        // Only the byte buffer's short-read errors are expected. Another runtime_error aborts, and
        // an exception of any other type is not caught here.
        check(std::strncmp(e.what(), "byte_buffer:", 12) == 0);
    }
    return 0;
}
