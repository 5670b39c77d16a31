/*
 * Lua functions that send inner messages from a script: a bind result on the current channel,
 * multicasts and protobuf multicasts to a router channel found by key, and a text to a player
 * through the component registry. Each function checks its arguments first, raising before any
 * message exists, then builds and sends inside lua_host_call, capturing only pointers, views and
 * numbers. The sender's own type and id are read from server_config on each call.
 */
#include "lualib/luabind/lua_message_sender.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "helper/boost_logger.h"
#include "lualib/luabind/lua_binding.h"
#include "network/io_buffer.h"
#include "server/channel/channel.h"
#include "server/channel/channel_mgr.h"
#include "server/config/server_config.h"
#include "server/inner/inner_component_message.h"
#include "server/inner/inner_message.h"
#include "server/inner/inner_multicast_message.h"
#include "server/packet/out_packet.h"
#include "server/registry/components.h"

using vorn::lua_check_cut_string;
using vorn::lua_check_string_limit;
using vorn::lua_host_call;

namespace {

constexpr const char* kSendError = "!!! luabind vorn_message_sender error: %s";
constexpr const char* kSendUnknown = "unknown C++ exception in vorn_message_sender";
// Initial capacity of the io_buffer that holds one bind result.
constexpr std::size_t kBindResultCapacity = 64;

// A required text argument up to its first zero byte that a message must be able to carry.
std::string_view check_text(lua_State* L, int arg) {
    std::size_t n = 0;
    const char* s = lua_check_cut_string(L, arg, &n);
    lua_check_string_limit(L, arg, n);
    return {s, n};
}

// Pushes the global `name` without metamethods.
void push_raw_global(lua_State* L, const char* name) {
    // Reads the global through the registry's globals table with rawget, skipping any metatable on
    // it; the value (nil when unset) is left on top and the table is removed.
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushstring(L, name);
    lua_rawget(L, -2);
    lua_remove(L, -2);
}

// Returns a reference into the config singleton.
const vorn::general_param& self() { return vorn::server_config::instance().general_param_; }

// Sends a multicast built once to the router whose channel has the key.
void send_to_router_channel(const std::shared_ptr<vorn::out_packet>& packet, const std::string& key) {
    const auto ch = vorn::channel_mgr::instance().find_channel(key);
    // With no channel for the key, the message is dropped after a warning line and the script gets
    // no error.
    if (!ch) {
        VORN_LOG(warning) << "send_multi_message_to_router消息发送失败, 没有找到channel, " << key;
        return;
    }
    ch->send_buffer(packet);
}

}  // namespace

static int l_get_login_bind_ticket(lua_State* L) {
    push_raw_global(L, "g_login_bind_ticket");
    // Anything but a non-empty string yields nil, including a number; a string is returned with
    // all its bytes.
    if (lua_type(L, -1) != LUA_TSTRING || lua_rawlen(L, -1) == 0) {
        lua_pop(L, 1);
        lua_pushnil(L);
    }
    return 1;
}

static int l_send_bind_result(lua_State* L) {
    std::size_t ticket_len = 0;
    // The ticket and role keep all their bytes, zero bytes included, unlike the texts cut by
    // check_text.
    const char* ticket = luaL_checklstring(L, 1, &ticket_len);
    lua_check_string_limit(L, 1, ticket_len);
    std::size_t role_len = 0;
    const char* role = luaL_checklstring(L, 2, &role_len);
    lua_check_string_limit(L, 2, role_len);
    // Only the low 16 bits of the code are kept: 65537 is sent as 1.
    const auto code = static_cast<std::uint16_t>(luaL_checkinteger(L, 3));

    push_raw_global(L, "g_current_channel");
    // lua_to_wrapper does not raise, so an unset or wrong g_current_channel simply means nothing
    // is sent.
    const vorn::userdata_ptr<vorn::channel>* current = vorn::lua_to_wrapper<vorn::channel>(L, -1);
    vorn::channel* ch = current != nullptr ? current->p : nullptr;
    lua_pop(L, 1);
    // Outside a channel update, or with an emptied wrapper, the call returns without sending or
    // raising.
    if (ch == nullptr) return 0;

    const std::uint32_t own_id = self().component_id_;
    lua_host_call(L, kSendError, kSendUnknown, [ch, ticket, ticket_len, role, role_len, code, own_id] {
        // The buffer lives inside the guarded call, so its destructor runs in C++ scope and never
        // across a Lua error.
        vorn::network::io_buffer buffer(kBindResultCapacity);
        vorn::inner_message::write_bind_result(buffer, own_id,
                                               {std::string(ticket, ticket_len), std::string(role, role_len), code});
        ch->send_buffer(std::move(buffer));
    });
    return 0;
}

static int l_send_multi_message_to_router(lua_State* L) {
    const std::string_view content = check_text(L, 1);
    const std::string_view targets = check_text(L, 2);
    std::size_t key_len = 0;
    const char* key = lua_check_cut_string(L, 3, &key_len);
    lua_host_call(L, kSendError, kSendUnknown, [content, targets, key, key_len] {
        // The packet is shared so the channel can keep it after the call returns.
        auto packet = std::make_shared<vorn::out_packet>(true);
        // The component type is narrowed to its low 8 bits for the header.
        vorn::inner_message::write_multicast(*packet, static_cast<std::uint8_t>(self().component_type_),
                                             vorn::inner_message::component_id_text(self().component_id_), content,
                                             targets);
        send_to_router_channel(packet, std::string(key, key_len));
    });
    return 0;
}

static int l_send_proto_message_to_router(lua_State* L) {
    const std::string_view type_name = check_text(L, 1);
    std::size_t payload_len = 0;
    // The payload keeps all its bytes, since it may hold zero bytes, while the type name and the
    // targets are cut at their first zero byte.
    const char* payload = luaL_checklstring(L, 2, &payload_len);
    lua_check_string_limit(L, 2, payload_len);
    const std::string_view targets = check_text(L, 3);
    std::size_t key_len = 0;
    const char* key = lua_check_cut_string(L, 4, &key_len);
    lua_host_call(L, kSendError, kSendUnknown, [type_name, payload, payload_len, targets, key, key_len] {
        auto packet = std::make_shared<vorn::out_packet>(true);
        vorn::inner_message::write_protobuf_multicast(*packet, static_cast<std::uint8_t>(self().component_type_),
                                                      vorn::inner_message::component_id_text(self().component_id_),
                                                      type_name, targets, std::string_view(payload, payload_len));
        send_to_router_channel(packet, std::string(key, key_len));
    });
    return 0;
}

// The registry reports a missing router or channel itself (its warning lines).
static int l_serverapp_send_to_player_by_roleid(lua_State* L) {
    const std::string_view role = check_text(L, 1);
    const std::string_view text = check_text(L, 2);
    // Only the low 32 bits of the server id are kept.
    const auto server_id = static_cast<std::uint32_t>(luaL_checkinteger(L, 3));
    // Only a real boolean true sets must_send; 1 or a string count as false.
    const bool must_send = lua_type(L, 4) == LUA_TBOOLEAN && lua_toboolean(L, 4) != 0;
    lua_host_call(L, kSendError, kSendUnknown, [role, text, server_id, must_send] {
        vorn::components::instance().send_cell_msg_with_client_id(vorn::MODULE_CELL_PLAYER, std::string(role),
                                                                  std::string(text), server_id, must_send);
    });
    return 0;
}

// The Lua names differ from the C names: send_to_router runs l_send_multi_message_to_router, and
// send_proto_to_router runs l_send_proto_message_to_router.
static const luaL_Reg vorn_message_sender_f[] = {
    {"get_login_bind_ticket", l_get_login_bind_ticket},
    {"send_bind_result", l_send_bind_result},
    {"send_to_router", l_send_multi_message_to_router},
    {"send_to_player_by_roleid", l_serverapp_send_to_player_by_roleid},
    {"send_proto_to_router", l_send_proto_message_to_router},
    {nullptr, nullptr},
};

int luaopen_vorn_message_sender(lua_State* L) {
    luaL_newlib(L, vorn_message_sender_f);
    return 1;
}
