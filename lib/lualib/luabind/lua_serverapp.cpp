#include "lualib/luabind/lua_serverapp.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "lualib/luabind/lua_binding.h"
#include "server/app/serverapp.h"
#include "server/packet/message_packet.h"

using vorn::lua_check_object;
using vorn::lua_check_self;
using vorn::lua_host_call;
using vorn::lua_value_arg;
using vorn::message_packet;
using vorn::serverapp;
using vorn::userdata_ptr;

namespace {

constexpr const char* kSendError = "!!! luabind serverapp error: %s";
constexpr const char* kSendUnknown = "unknown C++ exception in serverapp send";

// A text argument: a string or a number with all its bytes, any other value an empty text.
// A number is converted in a copy pushed on the stack, so that the argument is returned as it
// came. Raises the argument error when the text is over the string hard limit.
const char* opt_text(lua_State* L, int arg, std::size_t* n) {
    *n = 0;
    if (!lua_isstring(L, arg)) return "";
    lua_pushvalue(L, arg);
    const char* s = lua_tolstring(L, -1, n);
    vorn::lua_check_string_limit(L, arg, *n);
    return s;
}

// Returns the method's last argument (nil when it was not given).
int return_last(lua_State* L, int last) {
    lua_settop(L, last);
    return 1;
}

using task_hook = void (serverapp::*)(std::unique_ptr<message_packet>);

// Empties the packet's wrapper and hands the packet to the hook; returns the wrapper.
int hand_off(lua_State* L, task_hook hook) {
    serverapp* app = lua_check_self<serverapp>(L);
    const int last = lua_value_arg(L, 1, 1);
    message_packet* packet = lua_check_object<message_packet>(L, last);
    auto* ud = static_cast<userdata_ptr<message_packet>*>(lua_touserdata(L, last));
    const bool owned = ud->gc;
    ud->p = nullptr;
    ud->gc = false;
    lua_host_call(L, kSendError, kSendUnknown, [app, hook, packet, owned] {
        // The host frees its own packets after the script call: the hook gets a copy.
        std::unique_ptr<message_packet> handed(owned ? packet : new message_packet(*packet));
        (app->*hook)(std::move(handed));
    });
    return return_last(L, last);
}

}  // namespace

// Scripts never make an application.
static int l_new_serverapp(lua_State*) { return 0; }

static int l_serverapp_notify_cell(lua_State* L) {
    serverapp* app = lua_check_self<serverapp>(L);
    const int last = lua_value_arg(L, 1, 3);
    const auto server_id = static_cast<std::uint32_t>(luaL_checkinteger(L, lua_value_arg(L, 3, 3)));
    const auto module =
        static_cast<vorn::COMPONENT_MODULE>(static_cast<std::uint8_t>(luaL_checkinteger(L, lua_value_arg(L, 2, 3))));
    std::size_t n = 0;
    const char* text = opt_text(L, last, &n);
    lua_host_call(L, kSendError, kSendUnknown,
                  [app, server_id, module, text, n] { app->notify_cell(server_id, module, std::string(text, n)); });
    return return_last(L, last);
}

static int l_serverapp_post_message(lua_State* L) {
    serverapp* app = lua_check_self<serverapp>(L);
    const int last = lua_value_arg(L, 1, 1);
    std::size_t n = 0;
    const char* text = opt_text(L, last, &n);
    lua_host_call(L, kSendError, kSendUnknown, [app, text, n] { app->post_message(std::string(text, n)); });
    return return_last(L, last);
}

// A packet too short for the fields it must hold raises the byte buffer's text.
static int l_serverapp_send_message(lua_State* L) {
    serverapp* app = lua_check_self<serverapp>(L);
    const int last = lua_value_arg(L, 1, 1);
    message_packet* packet = lua_check_object<message_packet>(L, last);
    lua_host_call(L, kSendError, kSendUnknown, [app, packet] { app->send_message(packet); });
    return return_last(L, last);
}

static int l_serverapp_send_maintask(lua_State* L) { return hand_off(L, &serverapp::send_maintask); }

static int l_serverapp_send_threadtask(lua_State* L) { return hand_off(L, &serverapp::send_threadtask); }

static const luaL_Reg serverapp_f[] = {
    {"new", l_new_serverapp},
    {nullptr, nullptr},
};

static const luaL_Reg serverapp_m[] = {
    {"notify_cell", l_serverapp_notify_cell},
    {"post_message", l_serverapp_post_message},
    {"send_message", l_serverapp_send_message},
    {"send_maintask", l_serverapp_send_maintask},
    {"send_threadtask", l_serverapp_send_threadtask},
    {nullptr, nullptr},
};

int luaopen_serverapp(lua_State* L) {
    vorn::lua_register_class<serverapp>(L, "serverapp", serverapp_m);
    luaL_newlib(L, serverapp_f);
    return 1;
}
