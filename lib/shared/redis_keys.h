// Names of the keys and sets the cluster keeps in Redis (database SYS_DATA_REDIS_ZONE). The
// login address record is the one key outside this list: it is the bare role id.
#pragma once

#include <array>
#include <string_view>

namespace vorn {
namespace redis_key {

constexpr const char* WHITE_LIST = "white_List";         // set of always-admitted addresses
constexpr const char* BLACK_LIST = "black_List";         // set of refused addresses
constexpr const char* BLACK_AUTO = "black_auto:";        // + address: an automatic ban
constexpr const char* BLACK_STRIKE = "black_strike:";    // + address: strikes in the window
constexpr const char* BLACK_LEVEL = "black_level:";      // + address: ban level
constexpr const char* BATTLE_SET_LIST = "battle_set-List";  // set of battle types
constexpr const char* BATTLE_SET = "battle_set:";        // + battle type: its rule
constexpr const char* SERVER = "server:";                // + group id: white-list record
constexpr const char* CROSS = "cross:";                  // + cross group id: white-list record
constexpr const char* CROSS_SERVER_LIST = "cross_server-List";  // set of cross-server entry names
constexpr const char* CROSS_SERVER = "cross_server:";    // + entry name: a server id and its cross group
constexpr const char* SSL_CRT = "ssl_crt:";              // certificate paths
constexpr const char* SSL_CRT_FILE = "ssl_crt:Crt_File";
constexpr const char* SSL_CRT_KEY_FILE = "ssl_crt:Crt_Key_File";

// Every name above: no role id may equal or start with one of them.
constexpr std::array<std::string_view, 12> RESERVED = {
    WHITE_LIST, BLACK_LIST, BLACK_AUTO,   BLACK_STRIKE,      BLACK_LEVEL,  BATTLE_SET_LIST,
    BATTLE_SET, SERVER,     CROSS,        CROSS_SERVER_LIST, CROSS_SERVER, SSL_CRT,
};

}  // namespace redis_key
}  // namespace vorn
