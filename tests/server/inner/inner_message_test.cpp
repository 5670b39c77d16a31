// Byte-exact layouts of every inner message: each case writes a message, compares it with the
// bytes written out by hand, reads it back and compares the decoded fields, then reads every
// shorter prefix, which must fail with the byte buffer's error (or the reader's discard).
#include "server/inner/inner_component_message.h"
#include "server/inner/inner_console_message.h"
#include "server/inner/inner_game_message.h"
#include "server/inner/inner_login_message.h"
#include "server/inner/inner_message.h"
#include "server/inner/inner_multicast_message.h"
#include "server/inner/inner_task_message.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/str_limit_scope.h"
#include "support/wire_bytes.h"

using namespace vorn;
using namespace vorn::inner_message;
using vorn_test::bytes;
using vorn_test::cat;
using vorn_test::txt;
using vorn_test::written;

namespace {

// The header fields a reader stored in the packet.
std::string header_of(const message_packet& p) {
    // Prints what the reader stored in the packet's header fields. The byte-sized types are cast
    // to int so they print as numbers, not characters.
    std::ostringstream s;
    s << "type=" << int(p.type_) << " from=" << int(p.from_component_type_) << ":'" << p.from_component_id_
      << "' to=" << int(p.to_component_type_) << ":'" << p.to_component_id_ << "' module=" << int(p.to_component_module_);
    return s.str();
}

std::string dump(const component_entry& e) {
    std::ostringstream s;
    // Prints one listed component as [server,module,cell id,address:port].
    s << " [" << e.server_id << "," << int(e.module) << "," << e.component_id << "," << e.address << ":" << e.port << "]";
    return s.str();
}

// A decoder reads one whole message from its type byte and describes what it found; empty when
// the reader discarded the message by its own rule.
using decoder = std::function<std::optional<std::string>(message_packet&)>;

// One row of the layout table. write must produce exactly expected. decode must read expected back
// to decoded with no bytes left. Every shorter prefix must fail, except the one length
// optional_tail marks as a complete message.
struct layout_case {
    const char* name;
    std::function<void(byte_buffer&)> write;
    bytes expected;
    decoder decode;
    std::string decoded;
    std::size_t optional_tail = 0;  // trailing bytes of a field the layout may leave out
};

// gtest uses this to name a parameter in its output instead of dumping the struct with its
// std::function members.
void PrintTo(const layout_case& c, std::ostream* os) { *os << c.name; }

std::optional<std::string> decode_component(message_packet& p) {
    std::ostringstream s;
    read_message_type(p);
    const component_header h = read_component_header(p);
    s << header_of(p) << " src_module=" << int(h.source_module) << " cmd=" << h.command;
    // Commands without a body, such as the welcome's 101, fall to default and print only the
    // header part.
    switch (h.command) {
        case CMD_HELLO: {
            const hello_body b = read_hello_body(p);
            s << " server=" << b.server_id << " listen=" << b.listen_address << ":" << b.listen_port;
            break;
        }
        case CMD_ADD_COMPONENT: {
            const add_component_head head = read_add_component_head(p);
            s << " listed=" << int(head.listed_type) << " count=" << head.count;
            // Each entry is read with the listed type, because the entry layout depends on it:
            // router entries carry no module and other types carry no server id.
            for (uint16_t i = 0; i < head.count; ++i) s << dump(read_add_component_entry(p, head.listed_type));
            break;
        }
        case CMD_UPDATE_CLIENT_LOGIN_STATISTICS: {
            const login_statistics st = read_login_statistics(p);
            s << " kind=" << st.kind_text << "/" << int(st.kind) << " role=" << st.role_id << " router=" << st.router_id
              << " cell=" << st.player_cell_id;
            break;
        }
        case CMD_PLAYER_LOAD_VIEW: {
            const auto rows = read_player_load_view(p);
            // The load-view reader discards a view whose rows do not exactly fill the rest. The
            // nullopt is passed on, so the prefix test counts a cut view as discarded.
            if (!rows) return std::nullopt;
            s << " rows=" << rows->size();
            for (const auto& r : *rows) s << " [" << r.server_id << "," << r.player_cell_id << "," << r.online << "]";
            break;
        }
        case CMD_SEND_BIND_RESULT: {
            const bind_result b = read_bind_result(p);
            s << " ticket=" << b.ticket << " role=" << b.role_id << " result=" << b.result;
            break;
        }
        default:
            break;
    }
    return s.str();
}

std::optional<std::string> decode_game_content(message_packet& p) {
    read_message_type(p);
    read_routing_header(p);
    return header_of(p) + " content=" + read_string(p);
}

std::optional<std::string> decode_client_game(message_packet& p) {
    read_message_type(p);
    read_routing_header(p);
    const std::size_t at = p.rpos();
    // peek_bind_ticket must leave the read position where it was, so the content can be read next;
    // a moved position is reported as the decoded text.
    const std::string ticket = peek_bind_ticket(p);
    if (p.rpos() != at) return std::string("peek moved the read position");
    const std::string content = read_string(p);
    // The ticket is read only if bytes remain. That is why the with-ticket case marks 18 optional
    // bytes: 2 of length plus 16 of kTicket.
    if (p.length() > 0) read_string(p);
    return header_of(p) + " content=" + content + " ticket=" + ticket;
}

std::optional<std::string> decode_player_cell(message_packet& p) {
    read_message_type(p);
    read_routing_header(p);
    const player_cell_body b = read_game_to_player_cell(p);
    std::ostringstream s;
    s << header_of(p) << " mod=" << int(b.module) << " role=" << b.role_id << " must=" << int(b.must_send)
      << " fallback=" << b.allows_fallback() << " content=" << b.content;
    return s.str();
}

std::optional<std::string> decode_module_cells(message_packet& p) {
    read_message_type(p);
    read_routing_header(p);
    const module_cells_body b = read_game_to_module_cells(p);
    return header_of(p) + " mod=" + std::to_string(b.module) + " content=" + b.content;
}

std::optional<std::string> decode_login(message_packet& p) {
    read_message_type(p);
    const uint16_t cmd = read_login_header(p);
    return header_of(p) + " cmd=" + std::to_string(cmd);
}

std::optional<std::string> decode_task(message_packet& p) {
    read_message_type(p);
    const uint8_t task = read_task_type(p);
    std::string out = "task=" + std::to_string(task);
    // A forwarded request carries a head and then content, a response is one structure, and an app
    // request (type 4) carries content only.
    if (task == TASK_TYPE_REQUEST) {
        const task_request_head h = read_task_forward_request_head(p);
        out += " mod=" + std::to_string(h.source_module) + " cell=" + h.source_cell_id;
        out += " content=" + read_string(p);
    } else if (task == TASK_TYPE_RESPONSE) {
        const task_response r = read_task_response(p);
        out += " mod=" + std::to_string(r.target_module) + " cell=" + r.target_cell_id + " content=" + r.content;
    } else {
        out += " content=" + read_string(p);
    }
    return header_of(p) + " " + out;
}

std::optional<std::string> decode_console(message_packet& p) {
    read_message_type(p);
    const uint8_t source = read_console_source_type(p);
    std::ostringstream s;
    // Console replies are recognised by a cell source type. Any other source carries a command
    // head and body.
    if (source == CELLAPP_TYPE) {
        const console_reply_head h = read_console_reply_head(p);
        s << "cmd=" << h.command << " task=" << h.task_id;
        if (h.command == CMD_CONSOLE_RETURN) s << " result=" << read_string(p);
    } else {
        const console_command_head h = read_console_command_head(p);
        const console_command_body b = read_console_command_body(p);
        s << "server=" << h.target_server_id << " cmd=" << h.command << " task=" << b.task_id << " text=" << b.text;
    }
    return header_of(p) + " " + s.str();
}

std::optional<std::string> decode_console_answer(message_packet& p) {
    read_message_type(p);
    // The source type is read only to move past it; the answer layout does not depend on it.
    read_console_source_type(p);
    const console_answer a = read_console_answer(p);
    return header_of(p) + " master=" + std::to_string(a.master_id) + " answer=" + a.answer;
}

std::optional<std::string> decode_console_frame(message_packet& p) {
    read_message_type(p);
    read_console_source_type(p);
    const console_frame f = read_console_frame(p);
    return header_of(p) + " server=" + std::to_string(f.target_server_id) + " sig=" + f.signature +
           " content=" + f.content;
}

std::optional<std::string> decode_multicast(message_packet& p) {
    const uint8_t type = read_message_type(p);
    // Type 7 is the plain multicast and type 8 the protobuf one; each has its own reader.
    const multicast m = type == NETWORK_MESSAGE_TYPE_GAME_ROUTER ? read_multicast(p) : read_protobuf_multicast(p);
    std::string content;
    // Zero bytes are shown as \0 so content that keeps them can be compared as text.
    for (const char c : m.content) content += c == '\0' ? std::string("\\0") : std::string(1, c);
    return header_of(p) + " name=" + m.type_name + " content=" + content + " targets=" + m.targets;
}

std::optional<std::string> decode_keep_alive(message_packet& p) {
    read_message_type(p);
    return header_of(p);
}

// 16 characters, sent after a two-byte length, which gives the 18-byte optional tail of the
// ticketed client message.
const std::string kTicket = "0123456789abcdef";

std::vector<layout_case> layout_cases() {
    return {
        {"keep_alive", [](byte_buffer& b) { write_keep_alive(b); }, {0x00}, decode_keep_alive,
         "type=0 from=0:'' to=0:'' module=0"},

        // ---- component messages ----
        {"hello",
         [](byte_buffer& b) { write_hello(b, CELLAPP_TYPE, MODULE_CELL_PLAYER, 12, {7, "10.0.0.5", 9100}); },
         cat({{0x01, 0x06, 0x02, 0x00, 0x02}, txt("12"), {0x00, 0x64, 0x00, 0x00, 0x00, 0x07, 0x00, 0x08},
              txt("10.0.0.5"), {0x23, 0x8C}}),
         decode_component, "type=1 from=6:'12' to=0:'' module=0 src_module=2 cmd=100 server=7 listen=10.0.0.5:9100"},
        {"welcome", [](byte_buffer& b) { write_welcome(b, MASTERAPP_TYPE, MODULE_NULL, 3); },
         {0x01, 0x01, 0x00, 0x00, 0x01, '3', 0x00, 0x65}, decode_component,
         "type=1 from=1:'3' to=0:'' module=0 src_module=0 cmd=101"},
        {"add_component_one_cell",
         [](byte_buffer& b) {
             // Constructing the writer already writes the header and a zero count, as
             // add_component_empty shows. Each add appends one entry and raises the count.
             add_component_writer w(b, CELLAPP_TYPE);
             w.add({7, MODULE_CELL_PLAYER, 12, "10.0.0.5", 9100});
         },
         cat({{0x01, 0x01, 0x00, 0x00, 0x01, '0', 0x00, 0x66, 0x06, 0x00, 0x01},
              {0x00, 0x00, 0x00, 0x07, 0x02, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x08},
              txt("10.0.0.5"), {0x23, 0x8C}}),
         decode_component,
         "type=1 from=1:'0' to=0:'' module=0 src_module=0 cmd=102 listed=6 count=1 [7,2,12,10.0.0.5:9100]"},
        {"add_component_cell_list",
         [](byte_buffer& b) {
             add_component_writer w(b, CELLAPP_TYPE);
             w.add({1, MODULE_CELL_GAME, 2, "a", 1});
             // Edge values: an empty address, port 65535 and a cell id whose four bytes appear in
             // order and print as 16909060.
             w.add({900, MODULE_CELL_CROSSBATTLE, 0x01020304, "", 65535});
         },
         cat({{0x01, 0x01, 0x00, 0x00, 0x01, '0', 0x00, 0x66, 0x06, 0x00, 0x02},
              {0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 'a', 0x00, 0x01},
              {0x00, 0x00, 0x03, 0x84, 0x0B, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0xFF, 0xFF}}),
         decode_component,
         "type=1 from=1:'0' to=0:'' module=0 src_module=0 cmd=102 listed=6 count=2 [1,1,2,a:1] "
         "[900,11,16909060,:65535]"},
        {"add_component_router",
         [](byte_buffer& b) {
             add_component_writer w(b, ROUTERAPP_TYPE);
             // The entry's module does not survive the router layout and decodes as 0.
             w.add({7, MODULE_CELL_CHAT, 4, "127.0.0.1", 9001});  // no module in this layout
         },
         cat({{0x01, 0x01, 0x00, 0x00, 0x01, '0', 0x00, 0x66, 0x05, 0x00, 0x01},
              {0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x04, 0x00, 0x09}, txt("127.0.0.1"), {0x23, 0x29}}),
         decode_component,
         "type=1 from=1:'0' to=0:'' module=0 src_module=0 cmd=102 listed=5 count=1 [7,0,4,127.0.0.1:9001]"},
        {"add_component_other_type",
         [](byte_buffer& b) {
             add_component_writer w(b, MASTERAPP_TYPE);
             // The entry's server id does not survive this layout and decodes as 0.
             w.add({7, MODULE_CELL_EVENT, 1, "h", 80});  // no server id in this layout
         },
         {0x01, 0x01, 0x00, 0x00, 0x01, '0', 0x00, 0x66, 0x01, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 'h',
          0x00, 0x50},
         decode_component, "type=1 from=1:'0' to=0:'' module=0 src_module=0 cmd=102 listed=1 count=1 [0,5,1,h:80]"},
        {"add_component_empty",
         [](byte_buffer& b) { add_component_writer w(b, CELLAPP_TYPE); },
         {0x01, 0x01, 0x00, 0x00, 0x01, '0', 0x00, 0x66, 0x06, 0x00, 0x00}, decode_component,
         "type=1 from=1:'0' to=0:'' module=0 src_module=0 cmd=102 listed=6 count=0"},
        {"login_statistics_register",
         [](byte_buffer& b) { write_login_statistics_register(b, "r42", 5, 12); },
         cat({{0x01, 0x01, 0x00, 0x00, 0x01, '0', 0x00, 0x68, 0x00, 0x08}, txt("register"), {0x00, 0x03}, txt("r42"),
              {0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x0C}}),
         decode_component,
         "type=1 from=1:'0' to=0:'' module=0 src_module=0 cmd=104 kind=register/0 role=r42 router=5 cell=12"},
        {"login_statistics_logout",
         [](byte_buffer& b) { write_login_statistics_logout(b, "r42", 5); },
         cat({{0x01, 0x01, 0x00, 0x00, 0x01, '0', 0x00, 0x68, 0x00, 0x06}, txt("logout"), {0x00, 0x03}, txt("r42"),
              {0x00, 0x00, 0x00, 0x05}}),
         decode_component,
         "type=1 from=1:'0' to=0:'' module=0 src_module=0 cmd=104 kind=logout/1 role=r42 router=5 cell=0"},
        {"login_statistics_unknown_kind",
         [](byte_buffer& b) {
             // Header and kind string are written directly, with no fields after the kind. The
             // reader still succeeds: the unknown kind decodes as 2 with an empty role and zero
             // router and cell.
             write_component_header(b, MASTERAPP_TYPE, MODULE_NULL, 0, CMD_UPDATE_CLIENT_LOGIN_STATISTICS);
             write_string(b, "moved");
         },
         cat({{0x01, 0x01, 0x00, 0x00, 0x01, '0', 0x00, 0x68, 0x00, 0x05}, txt("moved")}), decode_component,
         "type=1 from=1:'0' to=0:'' module=0 src_module=0 cmd=104 kind=moved/2 role= router=0 cell=0"},
        {"player_load_view",
         [](byte_buffer& b) { write_player_load_view(b, {{7, 12, 300}, {8, 0x01000000, 0}}); },
         {0x01, 0x01, 0x00, 0x00, 0x01, '0', 0x00, 0x69, 0x00, 0x00, 0x00, 0x02,
          0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x2C,
          0x00, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         decode_component,
         "type=1 from=1:'0' to=0:'' module=0 src_module=0 cmd=105 rows=2 [7,12,300] [8,16777216,0]"},
        {"player_load_view_empty", [](byte_buffer& b) { write_player_load_view(b, {}); },
         {0x01, 0x01, 0x00, 0x00, 0x01, '0', 0x00, 0x69, 0x00, 0x00, 0x00, 0x00}, decode_component,
         "type=1 from=1:'0' to=0:'' module=0 src_module=0 cmd=105 rows=0"},
        {"bind_result_accepted",
         [](byte_buffer& b) { write_bind_result(b, 12, {kTicket, "r42", 0}); },
         cat({{0x01, 0x06, 0x00, 0x00, 0x02}, txt("12"), {0x00, 0x6A, 0x00, 0x10}, txt(kTicket), {0x00, 0x03},
              txt("r42"), {0x00, 0x00}}),
         decode_component,
         "type=1 from=6:'12' to=0:'' module=0 src_module=0 cmd=106 ticket=0123456789abcdef role=r42 result=0"},
        {"bind_result_rejected",
         [](byte_buffer& b) { write_bind_result(b, 4294967295u, {"t", "r", 0x0102}); },
         cat({{0x01, 0x06, 0x00, 0x00, 0x0A}, txt("4294967295"), {0x00, 0x6A, 0x00, 0x01, 't', 0x00, 0x01, 'r', 0x01, 0x02}}),
         decode_component,
         "type=1 from=6:'4294967295' to=0:'' module=0 src_module=0 cmd=106 ticket=t role=r result=258"},

        // ---- game messages ----
        {"game_client_to_cell_with_ticket",
         [](byte_buffer& b) { write_client_game_message(b, "r42", "12", "{}", kTicket); },
         cat({{0x02, 0x03, 0x00, 0x03}, txt("r42"), {0x06, 0x00, 0x02}, txt("12"), {0x00, 0x02, '{', '}', 0x00, 0x10},
              txt(kTicket)}),
         decode_client_game, "type=2 from=3:'r42' to=6:'12' module=0 content={} ticket=0123456789abcdef", 18},
        {"game_client_to_cell_without_ticket",
         [](byte_buffer& b) { write_client_game_message(b, "r42", "12", "{}", ""); },
         cat({{0x02, 0x03, 0x00, 0x03}, txt("r42"), {0x06, 0x00, 0x02}, txt("12"), {0x00, 0x02, '{', '}'}}),
         decode_client_game, "type=2 from=3:'r42' to=6:'12' module=0 content={} ticket="},
        {"game_cell_to_client",
         [](byte_buffer& b) { write_game_message(b, CELLAPP_TYPE, "12", CLIENT_TYPE, "r42", "hi"); },
         cat({{0x02, 0x06, 0x00, 0x02}, txt("12"), {0x03, 0x00, 0x03}, txt("r42"), {0x00, 0x02}, txt("hi")}),
         decode_game_content, "type=2 from=6:'12' to=3:'r42' module=0 content=hi"},
        {"game_cell_to_every_client",
         [](byte_buffer& b) { write_game_message(b, CELLAPP_TYPE, "12", CLIENT_TYPE, "", "hi"); },
         cat({{0x02, 0x06, 0x00, 0x02}, txt("12"), {0x03, 0x00, 0x00, 0x00, 0x02}, txt("hi")}), decode_game_content,
         "type=2 from=6:'12' to=3:'' module=0 content=hi"},
        {"game_to_player_cell",
         [](byte_buffer& b) { write_game_to_player_cell(b, CELLAPP_TYPE, "12", MODULE_CELL_PLAYER, "r42", true, "hi"); },
         cat({{0x02, 0x06, 0x00, 0x02}, txt("12"), {0x06, 0x00, 0x02, '-', '1', 0x02, 0x00, 0x03}, txt("r42"),
              {0x01, 0x00, 0x02}, txt("hi")}),
         decode_player_cell, "type=2 from=6:'12' to=6:'-1' module=0 mod=2 role=r42 must=1 fallback=1 content=hi"},
        {"game_to_player_cell_no_fallback",
         [](byte_buffer& b) { write_game_to_player_cell(b, CELLAPP_TYPE, "12", MODULE_CELL_PLAYER, "r", false, ""); },
         cat({{0x02, 0x06, 0x00, 0x02}, txt("12"), {0x06, 0x00, 0x02, '-', '1', 0x02, 0x00, 0x01, 'r', 0x00, 0x00, 0x00}}),
         decode_player_cell, "type=2 from=6:'12' to=6:'-1' module=0 mod=2 role=r must=0 fallback=0 content="},
        {"game_to_player_cell_flag_200",  // a byte a peer may send: negative, so no fallback
         [](byte_buffer& b) {
             // Built by hand because the writer takes a bool for the must-send flag, while a peer
             // can put any byte there, such as 200.
             write_game_header(b, CELLAPP_TYPE, "12", CELLAPP_TYPE, AUTO_TO_COMPONENT_ID);
             b.append<uint8_t>(MODULE_CELL_PLAYER);
             write_string(b, "r");
             b.append<uint8_t>(200);
             write_string(b, "x");
         },
         cat({{0x02, 0x06, 0x00, 0x02}, txt("12"), {0x06, 0x00, 0x02, '-', '1', 0x02, 0x00, 0x01, 'r', 0xC8, 0x00, 0x01, 'x'}}),
         decode_player_cell, "type=2 from=6:'12' to=6:'-1' module=0 mod=2 role=r must=-56 fallback=0 content=x"},
        {"game_to_module_cells",
         [](byte_buffer& b) { write_game_to_module_cells(b, CELLAPP_TYPE, "12", MODULE_CELL_CHAT, "hi"); },
         cat({{0x02, 0x06, 0x00, 0x02}, txt("12"), {0x06, 0x00, 0x00, 0x04, 0x00, 0x02}, txt("hi")}),
         decode_module_cells, "type=2 from=6:'12' to=6:'' module=0 mod=4 content=hi"},
        {"game_forwarded_task_response",
         [](byte_buffer& b) { write_game_message(b, CELLAPP_TYPE, "3", CELLAPP_TYPE, "9", "{}"); },
         {0x02, 0x06, 0x00, 0x01, '3', 0x06, 0x00, 0x01, '9', 0x00, 0x02, '{', '}'}, decode_game_content,
         "type=2 from=6:'3' to=6:'9' module=0 content={}"},

        // ---- login reports ----
        {"login_register_report", [](byte_buffer& b) { write_login_register_report(b, "r42", 12); },
         cat({{0x03, 0x03, 0x00, 0x03}, txt("r42"), {0x06, 0x00, 0x02}, txt("12"), {0x00, 0x05}}), decode_login,
         "type=3 from=3:'r42' to=6:'12' module=0 cmd=5"},
        {"login_logout_report", [](byte_buffer& b) { write_login_logout_report(b, "r42", 5); },
         cat({{0x03, 0x03, 0x00, 0x03}, txt("r42"), {0x05, 0x00, 0x01, '5', 0x00, 0x06}}), decode_login,
         "type=3 from=3:'r42' to=5:'5' module=0 cmd=6"},

        // ---- task messages ----
        {"task_app_request", [](byte_buffer& b) { write_task_app_request(b, R"({"Cmd":"a.b"})"); },
         cat({{0x04, 0x04, 0x00, 0x0D}, txt(R"({"Cmd":"a.b"})")}), decode_task,
         "type=4 from=0:'' to=0:'' module=0 task=4 content={\"Cmd\":\"a.b\"}"},
        {"task_forward_request", [](byte_buffer& b) { write_task_forward_request(b, MODULE_CELL_PLAYER, "12", "hi"); },
         cat({{0x04, 0x01, 0x02, 0x00, 0x02}, txt("12"), {0x00, 0x02}, txt("hi")}), decode_task,
         "type=4 from=0:'12' to=0:'' module=2 task=1 mod=2 cell=12 content=hi"},
        {"task_response", [](byte_buffer& b) { write_task_response(b, MODULE_CELL_BATTLE, "9", "hi"); },
         cat({{0x04, 0x02, 0x03, 0x00, 0x01, '9', 0x00, 0x02}, txt("hi")}), decode_task,
         "type=4 from=0:'9' to=0:'' module=3 task=2 mod=3 cell=9 content=hi"},

        // ---- console messages ----
        {"console_command",
         [](byte_buffer& b) { write_console_command(b, 7, MODULE_CELL_GAME, 0x0000000100000002ull, "ping"); },
         cat({{0x05, 0x01, 0x00, 0x00, 0x00, 0x07, 0x01, 0x00, 0xC8},
              {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x04}, txt("ping")}),
         decode_console, "type=5 from=1:'' to=0:'' module=1 server=7 cmd=200 task=4294967298 text=ping"},
        {"console_success", [](byte_buffer& b) { write_console_success(b, 0x8000000000000001ull); },
         {0x05, 0x06, 0x00, 0xC9, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, decode_console,
         "type=5 from=6:'' to=0:'' module=0 cmd=201 task=9223372036854775809"},
        {"console_result", [](byte_buffer& b) { write_console_result(b, 3, "42"); },
         {0x05, 0x06, 0x00, 0xCA, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x02, '4', '2'},
         decode_console, "type=5 from=6:'' to=0:'' module=0 cmd=202 task=3 result=42"},
        {"console_failed", [](byte_buffer& b) { write_console_failed(b, 3); },
         {0x05, 0x06, 0x00, 0xCB, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}, decode_console,
         "type=5 from=6:'' to=0:'' module=0 cmd=203 task=3"},
        {"console_answer", [](byte_buffer& b) { write_console_answer(b, 3, "ok"); },
         {0x05, 0x01, 0x00, 0x00, 0x00, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 'o', 'k'},
         decode_console_answer, "type=5 from=1:'' to=0:'' module=0 master=3 answer=ok"},

        {"console_frame_command",
         [](byte_buffer& b) { write_console_frame(b, NETWORK_MESSAGE_TYPE_CONSOLE, 0x01020304, 0, "ab12", "reload"); },
         cat({{0x05, 0x04, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x04}, txt("ab12"), {0x00, 0x06}, txt("reload")}),
         decode_console_frame, "type=5 from=4:'' to=0:'' module=0 server=16909060 sig=ab12 content=reload"},
        {"console_frame_straight",
         [](byte_buffer& b) {
             // The straight frame is written with its own type byte 6. The module passed here is
             // stored in the packet's module field, which decodes as module=2.
             write_console_frame(b, NETWORK_MESSAGE_TYPE_CONSOLE_STRAIGHT, 7, MODULE_CELL_PLAYER, "ff", "hi");
         },
         cat({{0x06, 0x04, 0x00, 0x00, 0x00, 0x07, 0x02, 0x00, 0x02}, txt("ff"), {0x00, 0x02}, txt("hi")}),
         decode_console_frame, "type=6 from=4:'' to=0:'' module=2 server=7 sig=ff content=hi"},

        // ---- multicasts ----
        {"multicast", [](byte_buffer& b) { write_multicast(b, CELLAPP_TYPE, "12", "hi", "r1,,r2,"); },
         cat({{0x07, 0x06, 0x00, 0x02}, txt("12"), {0x05, 0x00, 0x02}, txt("hi"), {0x00, 0x07}, txt("r1,,r2,")}),
         decode_multicast, "type=7 from=6:'12' to=5:'' module=0 name= content=hi targets=r1,,r2,"},
        {"multicast_content_cut_at_zero",
         [](byte_buffer& b) { write_multicast(b, CELLAPP_TYPE, "12", std::string("a\0b", 3), "r1"); },
         cat({{0x07, 0x06, 0x00, 0x02}, txt("12"), {0x05, 0x00, 0x03, 'a', 0x00, 'b', 0x00, 0x02}, txt("r1")}),
         decode_multicast, "type=7 from=6:'12' to=5:'' module=0 name= content=a targets=r1"},
        {"protobuf_multicast",
         [](byte_buffer& b) {
             // The protobuf multicast is written into an out_packet, then its written bytes are
             // copied into the buffer so the same byte comparison applies.
             out_packet packet;
             write_protobuf_multicast(packet, CELLAPP_TYPE, "12", "Move", "r1", std::string("\0x\0", 3));
             b.append(packet.storage(), packet.wpos());
         },
         cat({{0x08, 0x06, 0x00, 0x02}, txt("12"), {0x05, 0x00, 0x04}, txt("Move"), {0x00, 0x02}, txt("r1"),
              {0x00, 0x03, 0x00, 'x', 0x00}}),
         decode_multicast, "type=8 from=6:'12' to=5:'' module=0 name=Move content=\\0x\\0 targets=r1"},
    };
}

class InnerMessageLayout : public ::testing::TestWithParam<layout_case> {};

TEST_P(InnerMessageLayout, WritesTheExactBytes) {
    const layout_case& c = GetParam();
    network::io_buffer out(0);
    c.write(out);
    // The writer must not have refused any string, or the bytes would be compared against a buffer
    // that failed.
    EXPECT_FALSE(out.str_write_refused());
    EXPECT_EQ(written(out), c.expected);
}

TEST_P(InnerMessageLayout, ReadsBackEveryField) {
    const layout_case& c = GetParam();
    // Reading starts from the expected bytes, not the writer's output, so a read failure does not
    // depend on the write test.
    message_packet packet(c.expected.size(), c.expected.data());
    const std::optional<std::string> decoded = c.decode(packet);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.decoded);
    EXPECT_EQ(packet.length(), 0u) << "bytes left unread";
}

// A payload cut inside a field fails with the byte buffer's error, or is discarded by its
// reader's own rule; it never reads beyond its bytes.
TEST_P(InnerMessageLayout, TruncatedPayloadFailsCleanly) {
    const layout_case& c = GetParam();
    // Every prefix length from 0 to one short of the whole message is tried. The one length that
    // ends just before an optional tail is skipped, because it is itself a complete message.
    for (std::size_t n = 0; n < c.expected.size(); ++n) {
        if (c.optional_tail != 0 && n == c.expected.size() - c.optional_tail) continue;
        message_packet packet(n, c.expected.data());
        try {
            const std::optional<std::string> decoded = c.decode(packet);
            // A prefix that decodes to a value fails here. *decoded is evaluated only when the
            // expectation fails, so it never dereferences an empty optional.
            EXPECT_FALSE(decoded.has_value()) << "prefix of " << n << " bytes read as " << *decoded;
        } catch (const std::runtime_error& e) {
            // rfind with position 0 is a prefix test: the error text must start with
            // "byte_buffer:". Any other exception type escapes the catch and fails the test.
            EXPECT_EQ(std::string(e.what()).rfind("byte_buffer:", 0), 0u) << e.what();
        }
    }
}

// Case names become test names, so each must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(All, InnerMessageLayout, ::testing::ValuesIn(layout_cases()),
                         [](const ::testing::TestParamInfo<layout_case>& info) { return info.param.name; });

TEST(InnerMessage, ReadMessageTypeRemembersWhereTheMessageBegins) {
    const uint8_t bytes_in[] = {0xAA, 0xBB, NETWORK_MESSAGE_TYPE_TASK, TASK_TYPE_REQUEST_APP};
    message_packet packet(sizeof(bytes_in), bytes_in);
    // The message starts at offset 2. The reader records that offset as begin_rpos_ and leaves the
    // position just past the type byte.
    packet.rpos(2);
    EXPECT_EQ(read_message_type(packet), NETWORK_MESSAGE_TYPE_TASK);
    EXPECT_EQ(packet.type_, NETWORK_MESSAGE_TYPE_TASK);
    EXPECT_EQ(packet.begin_rpos_, 2u);
    EXPECT_EQ(packet.rpos(), 3u);
}

TEST(InnerMessage, ComponentIdText) {
    EXPECT_EQ(component_id_text(0), "0");
    EXPECT_EQ(component_id_text(4294967295u), "4294967295");
    struct {
        const char* text;
        std::optional<uint32_t> id;
    } cases[] = {
        {"0", 0u},       {"12", 12u},         {"4294967295", 4294967295u}, {"0007", 7u},
        {"", std::nullopt}, {"4294967296", std::nullopt}, {"-1", std::nullopt}, {" 1", std::nullopt},
        {"1 ", std::nullopt}, {"1x", std::nullopt},     {"+1", std::nullopt}, {"99999999999", std::nullopt},
    };
    // Only plain decimal digits up to 4294967295 are accepted, leading zeros included. Signs,
    // spaces, empty text and overflowing values are rejected. component_id_value throws
    // invalid_argument exactly where parse_component_id gives nullopt.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_component_id(c.text), c.id) << "'" << c.text << "'";
        if (c.id) {
            EXPECT_EQ(component_id_value(c.text), *c.id) << "'" << c.text << "'";
        } else {
            EXPECT_THROW(component_id_value(c.text), std::invalid_argument) << "'" << c.text << "'";
        }
    }
}

TEST(InnerMessage, ConsoleSizesAreTheWrittenSizes) {
    // The string limit is set to 0 for this scope so that texts up to 70000 bytes can be written.
    vorn_test::str_limit_scope no_limit(0);
    // The sizes sit on either side of 65535, the largest two-byte value, so the size functions are
    // checked on both length widths the writer uses.
    for (const std::size_t n : {0u, 5u, 65534u, 65535u, 70000u}) {
        const std::string text(n, 't');
        network::io_buffer command(0);
        write_console_command(command, 1, MODULE_CELL_GAME, 9, text);
        EXPECT_EQ(console_command_size(n), command.length()) << n;
        network::io_buffer result(0);
        write_console_result(result, 9, text);
        EXPECT_EQ(console_result_size(n), result.length()) << n;
    }
}

TEST(InnerMessage, SplitMulticastTargets) {
    using views = std::vector<std::string_view>;
    // Empty items from leading, doubled or trailing commas are skipped, so a string of commas
    // alone yields no targets.
    EXPECT_EQ(split_multicast_targets("r1,,r2,"), (views{"r1", "r2"}));
    EXPECT_EQ(split_multicast_targets("r1"), (views{"r1"}));
    EXPECT_EQ(split_multicast_targets(",r1"), (views{"r1"}));
    EXPECT_EQ(split_multicast_targets(""), views{});
    EXPECT_EQ(split_multicast_targets(",,,"), views{});
}

TEST(InnerMessage, ProtobufMulticastIsMarkedProtobuf) {
    out_packet packet;
    write_protobuf_multicast(packet, CELLAPP_TYPE, "12", "Move", "r1", "x");
    EXPECT_EQ(packet.content_type, out_packet::Protobuf);
}

TEST(InnerMessage, WideContentTravelsWithTheThirtyTwoBitLength) {
    vorn_test::str_limit_scope no_limit(0);
    const std::string content(70000, 'c');
    network::io_buffer out(0);
    write_game_message(out, CELLAPP_TYPE, "1", CLIENT_TYPE, "r", content);
    // After 0xFF 0xFF the length follows in four bytes, 0x00 0x01 0x11 0x70, which is 70000.
    const bytes head = {0x02, 0x06, 0x00, 0x01, '1', 0x03, 0x00, 0x01, 'r', 0xFF, 0xFF, 0x00, 0x01, 0x11, 0x70};
    // The written size is exactly head plus content, so nothing follows the content.
    ASSERT_EQ(out.wpos(), head.size() + content.size());
    EXPECT_EQ(bytes(out.storage(), out.storage() + head.size()), head);

    message_packet packet(out.wpos(), out.storage());
    read_message_type(packet);
    read_routing_header(packet);
    EXPECT_EQ(read_string(packet), content);
}

TEST(InnerMessage, ContentOverTheHardLimitRefusesTheBuffer) {
    vorn_test::str_limit_scope limit(8);
    network::io_buffer out(0);
    // Nine characters exceed the limit of 8. The buffer records the refusal, which the test reads
    // back, and no exception is expected.
    write_task_response(out, MODULE_CELL_GAME, "9", "123456789");
    EXPECT_TRUE(out.str_write_refused());
}

TEST(InnerMessage, LoadViewWhoseRowsDoNotFillTheRestIsDiscarded) {
    // Builds a load view as a 32-bit row count followed by the given number of filler bytes.
    auto view = [](uint32_t count, std::size_t row_bytes) {
        network::io_buffer b(0);
        b.append<uint32_t>(count);
        for (std::size_t i = 0; i < row_bytes; ++i) b.append<uint8_t>(static_cast<uint8_t>(i));
        return b;
    };
    struct {
        uint32_t count;
        std::size_t row_bytes;
        bool kept;
    } cases[] = {
        {1, 12, true}, {2, 24, true}, {0, 0, true}, {1, 13, false}, {1, 11, false},
        {2, 12, false}, {0, 1, false}, {0xFFFFFFFFu, 12, false},  // a huge count allocates nothing
    };
    for (const auto& c : cases) {
        network::io_buffer in = view(c.count, c.row_bytes);
        const auto rows = read_player_load_view(in);
        EXPECT_EQ(rows.has_value(), c.kept) << c.count << " rows in " << c.row_bytes << " bytes";
        if (rows) {
            EXPECT_EQ(rows->size(), c.count);
        }
    }
}

TEST(InnerMessage, AddComponentCountStopsAtItsWidth) {
    network::io_buffer out(0);
    add_component_writer w(out, ROUTERAPP_TYPE);
    const component_entry entry{1, 0, 2, "", 3};
    // The count is 16 bits wide, so 65535 entries fit. The 65536th add returns false and writes
    // nothing.
    for (uint32_t i = 0; i < 65535; ++i) ASSERT_TRUE(w.add(entry));
    const std::size_t full = out.wpos();
    EXPECT_FALSE(w.add(entry));
    EXPECT_EQ(out.wpos(), full);
    EXPECT_EQ(w.count(), 65535);

    // Reading all 65535 entries back consumes the buffer exactly, so the count and the entries
    // agree.
    message_packet packet(out.wpos(), out.storage());
    read_message_type(packet);
    read_component_header(packet);
    const add_component_head head = read_add_component_head(packet);
    EXPECT_EQ(head.count, 65535);
    for (uint32_t i = 0; i < head.count; ++i) read_add_component_entry(packet, head.listed_type);
    EXPECT_EQ(packet.length(), 0u);
}

TEST(InnerMessage, PeekBindTicketRestoresThePositionWhenTheTicketIsCut) {
    network::io_buffer in(0);
    write_string(in, "{}");
    // A whole content string followed by one byte of a ticket length. The peek throws on the cut
    // length but still restores the read position to 0.
    in.append<uint8_t>(0x00);  // one byte of a ticket's length
    EXPECT_THROW(peek_bind_ticket(in), std::runtime_error);
    EXPECT_EQ(in.rpos(), 0u);
}

}  // namespace
