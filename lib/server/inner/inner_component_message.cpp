/*
 * Writes and reads the component messages (type 1) exchanged between router, cell and master.
 * Every writer starts with write_component_header. Every body reader expects the read position
 * just past the command field that read_component_header consumes. read_component_header also
 * records the sender on the packet before the caller dispatches on the command. The add-component
 * list is built entry by entry through add_component_writer. Its reader is split into a head read
 * and one call per entry, because the entry layout depends on the listed type.
 */
#include "server/inner/inner_component_message.h"

#include <limits>

namespace vorn {
namespace inner_message {

namespace {

// Source of the master's add-component, login-statistics and player-load messages.
void write_master_header(byte_buffer& out, uint16_t command) {
    // Every master message uses MODULE_NULL and id 0 as its source, whatever the sending master's
    // own id is.
    write_component_header(out, MASTERAPP_TYPE, MODULE_NULL, 0, command);
}

}  // namespace

void write_component_header(byte_buffer& out, uint8_t source_type, uint8_t source_module, uint32_t source_id,
                            uint16_t command) {
    out.append<uint8_t>(NETWORK_MESSAGE_TYPE_COMPONENT);
    out.append<uint8_t>(source_type);
    out.append<uint8_t>(source_module);
    // The numeric id goes on the wire as text, and read_component_header hands it back as a string
    // without converting it.
    write_string(out, component_id_text(source_id));
    out.append<uint16_t>(command);
}

component_header read_component_header(message_packet& packet) {
    component_header h;
    h.source_type = packet.read<uint8_t>();
    packet.from_component_type_ = h.source_type;
    h.source_module = packet.read<uint8_t>();
    h.source_id = read_string(packet);
    packet.from_component_id_ = h.source_id;
    h.command = packet.read<uint16_t>();
    return h;
}

void write_hello(byte_buffer& out, uint8_t own_type, uint8_t own_module, uint32_t own_id, const hello_body& body) {
    write_component_header(out, own_type, own_module, own_id, CMD_HELLO);
    out.append<uint32_t>(body.server_id);
    write_string(out, body.listen_address);
    out.append<uint16_t>(body.listen_port);
}

hello_body read_hello_body(byte_buffer& in) {
    hello_body b;
    b.server_id = in.read<uint32_t>();
    b.listen_address = read_string(in);
    b.listen_port = in.read<uint16_t>();
    return b;
}

void write_welcome(byte_buffer& out, uint8_t own_type, uint8_t own_module, uint32_t own_id) {
    write_component_header(out, own_type, own_module, own_id, CMD_WELCOME);
}

add_component_writer::add_component_writer(byte_buffer& out, uint8_t listed_type)
    : out_(out), listed_type_(listed_type) {
    write_master_header(out_, CMD_ADD_COMPONENT);
    out_.append<uint8_t>(listed_type_);
    // The position of the count is kept because the count is written as 0 here and overwritten by
    // each add. The buffer therefore always holds a complete message, even with no entries.
    count_pos_ = out_.wpos();
    out_.append<uint16_t>(0);
}

bool add_component_writer::add(const component_entry& entry) {
    // This is checked before anything is appended, so a refused entry leaves the buffer unchanged.
    // 65535 is the most the two-byte count can hold.
    if (count_ == std::numeric_limits<uint16_t>::max()) return false;
    // This switch must match read_add_component_entry case for case. A router entry carries 4 + 4
    // id bytes, a cell entry 4 + 1 + 4, and any other type 1 + 4, each followed by address and
    // port.
    switch (listed_type_) {
        case ROUTERAPP_TYPE:
            out_.append<uint32_t>(entry.server_id);
            out_.append<uint32_t>(entry.component_id);
            break;
        case CELLAPP_TYPE:
            out_.append<uint32_t>(entry.server_id);
            out_.append<uint8_t>(entry.module);
            out_.append<uint32_t>(entry.component_id);
            break;
        default:
            out_.append<uint8_t>(entry.module);
            out_.append<uint32_t>(entry.component_id);
            break;
    }
    write_string(out_, entry.address);
    out_.append<uint16_t>(entry.port);
    ++count_;
    // The count is patched in place, high byte first; for example, after the 300th entry the two
    // bytes are 0x01 and 0x2C.
    const uint8_t be[2] = {static_cast<uint8_t>(count_ >> 8), static_cast<uint8_t>(count_ & 0xff)};
    out_.put(count_pos_, be, sizeof(be));
    return true;
}

add_component_head read_add_component_head(byte_buffer& in) {
    add_component_head h;
    h.listed_type = in.read<uint8_t>();
    // The count is returned unchecked; nothing here verifies that this many entries follow.
    h.count = in.read<uint16_t>();
    return h;
}

component_entry read_add_component_entry(byte_buffer& in, uint8_t listed_type) {
    component_entry e;
    switch (listed_type) {
        case ROUTERAPP_TYPE:
            e.server_id = in.read<uint32_t>();
            e.component_id = in.read<uint32_t>();
            break;
        case CELLAPP_TYPE:
            e.server_id = in.read<uint32_t>();
            e.module = in.read<uint8_t>();
            e.component_id = in.read<uint32_t>();
            break;
        default:
            e.module = in.read<uint8_t>();
            e.component_id = in.read<uint32_t>();
            break;
    }
    e.address = read_string(in);
    e.port = in.read<uint16_t>();
    return e;
}

void write_login_statistics_register(byte_buffer& out, std::string_view role_id, uint32_t router_id,
                                     uint32_t player_cell_id) {
    write_master_header(out, CMD_UPDATE_CLIENT_LOGIN_STATISTICS);
    write_string(out, CLIENT_STATISTICS_REGISTER);
    write_string(out, role_id);
    out.append<uint32_t>(router_id);
    out.append<uint32_t>(player_cell_id);
}

void write_login_statistics_logout(byte_buffer& out, std::string_view role_id, uint32_t router_id) {
    write_master_header(out, CMD_UPDATE_CLIENT_LOGIN_STATISTICS);
    write_string(out, CLIENT_STATISTICS_LOGOUT);
    write_string(out, role_id);
    out.append<uint32_t>(router_id);
}

login_statistics read_login_statistics(byte_buffer& in) {
    login_statistics s;
    s.kind_text = read_string(in);
    // Only the two known kinds read further fields. For any other kind, the rest of the body is
    // left unread, kind stays unknown, and kind_text keeps the text for the caller.
    if (s.kind_text == CLIENT_STATISTICS_REGISTER) {
        s.kind = login_statistics::kind_t::registered;
        s.role_id = read_string(in);
        s.router_id = in.read<uint32_t>();
        s.player_cell_id = in.read<uint32_t>();
    } else if (s.kind_text == CLIENT_STATISTICS_LOGOUT) {
        s.kind = login_statistics::kind_t::logout;
        s.role_id = read_string(in);
        s.router_id = in.read<uint32_t>();
    }
    return s;
}

void write_player_load_view(byte_buffer& out, const std::vector<player_load_row>& rows) {
    write_master_header(out, CMD_PLAYER_LOAD_VIEW);
    out.append<uint32_t>(static_cast<uint32_t>(rows.size()));
    for (const auto& row : rows) {
        out.append<uint32_t>(row.server_id);
        out.append<uint32_t>(row.player_cell_id);
        out.append<uint32_t>(row.online);
    }
}

std::optional<std::vector<player_load_row>> read_player_load_view(byte_buffer& in) {
    const uint32_t count = in.read<uint32_t>();
    // Both sides are widened to 64 bits so that count * 12 cannot wrap. For example, a count of 2
    // needs exactly 24 remaining bytes, and 23 or 25 gives nullopt. This happens before the vector
    // is made, so a huge claimed count allocates nothing.
    if (static_cast<uint64_t>(in.length()) != static_cast<uint64_t>(count) * PLAYER_LOAD_ROW_SIZE) {
        return std::nullopt;
    }
    std::vector<player_load_row> rows(count);
    for (auto& row : rows) {
        row.server_id = in.read<uint32_t>();
        row.player_cell_id = in.read<uint32_t>();
        row.online = in.read<uint32_t>();
    }
    return rows;
}

void write_bind_result(byte_buffer& out, uint32_t cell_id, const bind_result& body) {
    // The source is always a cell with MODULE_NULL; cell_id becomes the source id.
    write_component_header(out, CELLAPP_TYPE, MODULE_NULL, cell_id, CMD_SEND_BIND_RESULT);
    write_string(out, body.ticket);
    write_string(out, body.role_id);
    out.append<uint16_t>(body.result);
}

bind_result read_bind_result(byte_buffer& in) {
    bind_result b;
    b.ticket = read_string(in);
    b.role_id = read_string(in);
    b.result = in.read<uint16_t>();
    return b;
}

}  // namespace inner_message
}  // namespace vorn
