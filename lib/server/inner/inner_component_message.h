// Component messages (type 1): the header every one of them starts with, and the bodies of
// the commands exchanged between router, cell and master.
//
// Header: type 1, source COMPONENT_TYPE (1), source COMPONENT_MODULE (1), source id (string,
// decimal), command (2).
//
//   CMD_HELLO 100           header, server id (4), listen address (string), listen port (2)
//   CMD_WELCOME 101         header alone
//   CMD_ADD_COMPONENT 102   header, listed type (1), count (2), count entries; entry layout by
//                           listed type: 5 server id (4), component id (4), address (string),
//                           port (2); 6 server id (4), module (1), component id (4), address,
//                           port; any other module (1), component id (4), address, port
//   CMD_UPDATE_CLIENT_LOGIN_STATISTICS 104
//                           header, kind (string); "register": role id (string), router id (4),
//                           player cell id (4); "logout": role id (string), router id (4)
//   CMD_PLAYER_LOAD_VIEW 105
//                           header, count (4), count rows of server id (4), player cell id (4),
//                           online count (4)
//   CMD_SEND_BIND_RESULT 106
//                           header (source type 6, module 0, the cell's id), ticket (string),
//                           role id (string), result (2, 0 = accepted)
//
// The master's 102, 104 and 105 carry source type MASTERAPP_TYPE, module 0 and id "0"; their
// writers put that header themselves. Body readers start just after the command field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/inner/inner_message.h"

namespace vorn {
namespace inner_message {

struct component_header {
    uint8_t source_type = 0;    // COMPONENT_TYPE
    uint8_t source_module = 0;  // COMPONENT_MODULE
    std::string source_id;
    uint16_t command = 0;       // network_message_cmd
};

void write_component_header(byte_buffer& out, uint8_t source_type, uint8_t source_module, uint32_t source_id,
                            uint16_t command);
// Reads the header after the type byte; stores source type and id in the packet.
component_header read_component_header(message_packet& packet);

// ---- CMD_HELLO / CMD_WELCOME ----
struct hello_body {
    uint32_t server_id = 0;      // the dialler's group id
    std::string listen_address;  // the dialler's own listener, as configured
    uint16_t listen_port = 0;
};

void write_hello(byte_buffer& out, uint8_t own_type, uint8_t own_module, uint32_t own_id, const hello_body& body);
hello_body read_hello_body(byte_buffer& in);
void write_welcome(byte_buffer& out, uint8_t own_type, uint8_t own_module, uint32_t own_id);

// ---- CMD_ADD_COMPONENT ----
// One listed component. Fields a listed type's layout lacks are 0 when read and not written.
struct component_entry {
    uint32_t server_id = 0;
    uint8_t module = 0;
    uint32_t component_id = 0;
    std::string address;
    uint16_t port = 0;
};

// Builds one add-component message in `out`: the master's header, the listed type and the
// count, which is kept equal to the entries added so far. The buffer must outlive the writer
// and take no other writes while entries are added.
class add_component_writer {
public:
    add_component_writer(byte_buffer& out, uint8_t listed_type);
    // Appends an entry in the listed type's layout; false (nothing written) once 65535 entries
    // are held.
    bool add(const component_entry& entry);
    uint16_t count() const { return count_; }

private:
    byte_buffer& out_;
    uint8_t listed_type_;
    std::size_t count_pos_;
    uint16_t count_ = 0;
};

struct add_component_head {
    uint8_t listed_type = 0;  // COMPONENT_TYPE of the entries
    uint16_t count = 0;
};

add_component_head read_add_component_head(byte_buffer& in);
// Reads the next entry in the layout the listed type selects.
component_entry read_add_component_entry(byte_buffer& in, uint8_t listed_type);

// ---- CMD_UPDATE_CLIENT_LOGIN_STATISTICS ----
struct login_statistics {
    enum class kind_t { registered, logout, unknown };
    kind_t kind = kind_t::unknown;
    std::string kind_text;         // CLIENT_STATISTICS_REGISTER, CLIENT_STATISTICS_LOGOUT or other
    std::string role_id;
    uint32_t router_id = 0;        // register: the router now holding the player; logout: the one left
    uint32_t player_cell_id = 0;   // register only
};

void write_login_statistics_register(byte_buffer& out, std::string_view role_id, uint32_t router_id,
                                     uint32_t player_cell_id);
void write_login_statistics_logout(byte_buffer& out, std::string_view role_id, uint32_t router_id);
// Reads the kind and, for a known kind, its fields; an unknown kind is read alone.
login_statistics read_login_statistics(byte_buffer& in);

// ---- CMD_PLAYER_LOAD_VIEW ----
struct player_load_row {
    uint32_t server_id = 0;
    uint32_t player_cell_id = 0;
    uint32_t online = 0;
    bool operator==(const player_load_row& o) const {
        return server_id == o.server_id && player_cell_id == o.player_cell_id && online == o.online;
    }
};

constexpr std::size_t PLAYER_LOAD_ROW_SIZE = 12;

void write_player_load_view(byte_buffer& out, const std::vector<player_load_row>& rows);
// Reads the count and the rows. Empty (rows not read) when the bytes after the count are not
// exactly PLAYER_LOAD_ROW_SIZE times the count; throws when the count itself is missing.
std::optional<std::vector<player_load_row>> read_player_load_view(byte_buffer& in);

// ---- CMD_SEND_BIND_RESULT ----
struct bind_result {
    std::string ticket;
    std::string role_id;
    uint16_t result = 0;  // 0 = accepted
};

void write_bind_result(byte_buffer& out, uint32_t cell_id, const bind_result& body);
bind_result read_bind_result(byte_buffer& in);

}  // namespace inner_message
}  // namespace vorn
