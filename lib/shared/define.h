// Protocol enumerations and constants shared by every process. Immutable; read from any thread.
// In memory the enumerations are 32-bit; on the wire a message type, component type and module
// travel as one byte and a command as 16 bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

// First byte of every inner message.
enum network_message_type : int32_t {
    NETWORK_MESSAGE_NULL = 0,
    NETWORK_MESSAGE_TYPE_COMPONENT = 1,
    NETWORK_MESSAGE_TYPE_GAME = 2,
    NETWORK_MESSAGE_TYPE_LOGIN = 3,
    NETWORK_MESSAGE_TYPE_TASK = 4,
    NETWORK_MESSAGE_TYPE_CONSOLE = 5,
    NETWORK_MESSAGE_TYPE_CONSOLE_STRAIGHT = 6,
    NETWORK_MESSAGE_TYPE_GAME_ROUTER = 7,
    NETWORK_MESSAGE_TYPE_GAME_ROUTER_PROTOBUF = 8,
};

// Command of component, login and console messages.
enum network_message_cmd : int32_t {
    CMD_NULL = 0,
    CMD_REQUEST_ROUTERAPP = 1,
    CMD_CLIENT_REGISTER = 2,
    CMD_CLIENT_LOGOUT = 3,
    CMD_ERROR = 4,
    CMD_BROADCAST_CLIENT_REGISTER = 5,
    CMD_BROADCAST_CLIENT_LOGOUT = 6,
    CMD_HELLO = 100,
    CMD_WELCOME = 101,
    CMD_ADD_COMPONENT = 102,
    CMD_REMOVE_COMPONENT = 103,
    CMD_UPDATE_CLIENT_LOGIN_STATISTICS = 104,
    CMD_PLAYER_LOAD_VIEW = 105,
    CMD_SEND_BIND_RESULT = 106,
    CMD_CONSOLE_MSG = 200,
    CMD_CONSOLE_SUCCESS = 201,
    CMD_CONSOLE_RETURN = 202,
    CMD_CONSOLE_FAILED = 203,
    CMD_CLOSE = 500,
    CMD_TEST = 999,
    CMD_MAX = 1000,
};

// Result of every frame filter and message handler; a handler result other than
// MSG_HANDLE_SUCCESS or MSG_HOLD closes the connection. MSG_HOLD: the frame is kept, the
// connection stops reading, and the frame is handled again when reading resumes.
enum network_message_status : int32_t {
    MSG_NONE = 0,
    MSG_COMPLETE = 1,
    MSG_UNCOMPLETE = 2,
    MSG_HANDSHAKE_SUCCESS = 3,
    MSG_PROCESSED = 4,
    MSG_CONTEXT_NULL = 5,
    MSG_CLOSE = 6,
    MSG_ERR_HANDSHAKE = 7,
    MSG_ERR_SIZE = 8,
    MSG_LOGIC_ERROR = 9,
    MSG_TYPE_LOGIN_CMD_ERROR = 10,
    MSG_HANDLE_SUCCESS = 11,
    MSG_CLIENT_MSG_TYPE_ERROR = 12,
    MSG_CLIENT_MSG_CONTENT_ERROR = 13,
    MSG_CHANNEL_FIND_ERROR = 14,
    MSG_TRANSFER_FAIL = 15,
    MSG_CLIENT_MSG_FORMAT_ERROR = 16,
    MSG_ERROR_UNKNOW = 17,
    MSG_HOLD = 18,
};

// Kind of a process or peer.
enum COMPONENT_TYPE : int32_t {
    UNKNOWN_COMPONENT_TYPE = 0,
    MASTERAPP_TYPE = 1,
    GATEWAYAPP_TYPE = 2,
    CLIENT_TYPE = 3,
    CONSOLE_TYPE = 4,
    ROUTERAPP_TYPE = 5,
    CELLAPP_TYPE = 6,
    COMPONENT_END_TYPE = 7,
};

// What a cell hosts.
enum COMPONENT_MODULE : int32_t {
    MODULE_NULL = 0,
    MODULE_CELL_GAME = 1,
    MODULE_CELL_PLAYER = 2,
    MODULE_CELL_BATTLE = 3,
    MODULE_CELL_CHAT = 4,
    MODULE_CELL_EVENT = 5,
    MODULE_CELL_TIME = 6,
    MODULE_CELL_CROSSFACTION = 7,
    MODULE_CELL_CROSSCHAT = 8,
    MODULE_CELL_CROSSEVENT = 9,
    MODULE_CELL_CROSSTIME = 10,
    MODULE_CELL_CROSSBATTLE = 11,
    MODULE_CELL_CROSSCALCULATE = 12,
    MODULE_CELL_CHARGE = 13,
    MODULE_CELL_CROSSLEAGUE = 14,
    MODULE_CELL_CROSSGVG = 15,
    MODULE_END = 16,
};

enum ASYNC_TASK_TYPE : int32_t {
    TASK_TYPE_NONE = 0,
    TASK_TYPE_REQUEST = 1,
    TASK_TYPE_RESPONSE = 2,
    TASK_TYPE_NOTIFY = 3,
    TASK_TYPE_REQUEST_APP = 4,
};

// Status codes of start-up steps and error replies.
enum vorn_status_code : int32_t {
    success = 0,
    server_no_mem = 1,
    server_core_failed = 2,
    server_sys_game_data_error = 3,
    server_over_max_load = 4,
    protocol_format_error = 5,
    server_load_data_error = 6,
    server_config_error = 7,
    lua_state_empty = 8,
    lua_script_load_error = 9,
    lua_script_run_error = 10,
    lua_router_rule_load_error = 11,
    lua_router_rule_format_error = 12,
    redis_crucial_data_no_exist = 21,
    redis_data_format_error = 22,
    redis_unavailable = 23,
    cellex_init_failed = 30,
    component_not_exist = 100,
    component_connect_failed = 101,
    component_interrupt = 102,
    user_not_login = 104,
    user_login_otherwhere = 105,
    user_authenticate_failed = 106,
    user_locked = 107,
    user_expired = 108,
    error_unknown = 1000,
};

// Smallest length field of a frame: flag byte and declared size around an empty payload.
constexpr uint32_t PACKET_MIN_SIZE = 5;
// Destination id meaning: the player's player cell, chosen by the router.
inline constexpr char AUTO_TO_COMPONENT_ID[] = "-1";
// Kinds of a login-statistics message.
inline constexpr char CLIENT_STATISTICS_REGISTER[] = "register";
inline constexpr char CLIENT_STATISTICS_LOGOUT[] = "logout";
// Redis database holding the shared values.
constexpr int SYS_DATA_REDIS_ZONE = 0;
// Connect and whole-request time-outs of a backend HTTP request, in seconds.
constexpr long CURL_CONNECT_ITMEOUT_TIME = 10;
constexpr long CURL_READ_ITMEOUT_TIME = 10;
constexpr std::size_t DEFAULT_BUFFER_SIZE = 512;
constexpr std::size_t PACKET_BUFF_SIZE = 1024;
// Capacity of a packet's classification key.
constexpr std::size_t VORN_CLASSIFY_KEY_MAX = 40;

}  // namespace vorn
