/*
 * Exposes channel objects to Lua. The opener registers the "channel" metatable with its methods
 * and returns the module table holding new. Every method finds its channel through lua_check_self,
 * so a call on another value or on an emptied wrapper raises before any channel is touched. __gc
 * frees only channels the script made.
 */
#include "lualib/luabind/lua_channel.h"

#include "lualib/luabind/lua_binding.h"
#include "server/channel/channel.h"
#include "server/packet/message_packet.h"

using vorn::channel;
using vorn::lua_check_object;
using vorn::lua_check_self;
using vorn::lua_host_call;
using vorn::message_packet;

static int l_new_channel(lua_State* L) { return vorn::lua_new_owned<channel>(L); }

// Finaliser: frees a channel the script made; one the host pushed is left alone.
static int l_gc_channel(lua_State* L) { return vorn::lua_free_owned<channel>(L); }

static int l_channel_getID(lua_State* L) {
    const channel* c = lua_check_self<channel>(L);
    // The id is cut at its first zero byte.
    vorn::lua_push_cut(L, c->get_id().data(), c->get_id().size());
    return 1;
}

static int l_channel_get_component_type(lua_State* L) {
    lua_pushinteger(L, lua_check_self<channel>(L)->get_component_type());
    return 1;
}

static int l_channel_get_server_id(lua_State* L) {
    lua_pushinteger(L, lua_check_self<channel>(L)->get_server_id());
    return 1;
}

static int l_channel_get_channel_key(lua_State* L) {
    const channel* c = lua_check_self<channel>(L);
    // Unlike the id, the key is pushed with all its bytes, zero bytes included.
    lua_pushlstring(L, c->get_channel_key().data(), c->get_channel_key().size());
    return 1;
}

static int l_channel_sendPacket(lua_State* L) {
    channel* c = lua_check_self<channel>(L);
    // The packet is the last argument. Because lua_value_arg reads max(top, 2), a call with no
    // packet reports argument 2 as missing instead of reading the channel.
    const message_packet* packet = lua_check_object<message_packet>(L, vorn::lua_value_arg(L, 1, 1));
    // A throw from send_packet becomes a Lua error; the captures are raw pointers with nothing to
    // destroy.
    lua_host_call(L, "!!! luabind send_packet error: %s", "unknown C++ exception in channel send_packet",
                  [c, packet] { c->send_packet(packet); });
    return 0;
}

static const luaL_Reg channel_f[] = {
    {"new", l_new_channel},
    {nullptr, nullptr},
};

static const luaL_Reg channel_m[] = {
    {"get_id", l_channel_getID},
    {"get_component_type", l_channel_get_component_type},
    {"get_server_id", l_channel_get_server_id},
    {"get_channel_key", l_channel_get_channel_key},
    {"send_packet", l_channel_sendPacket},
    {"__gc", l_gc_channel},
    {nullptr, nullptr},
};

int luaopen_channel(lua_State* L) {
    // Registering first sets class_name<channel>, which lua_push_object needs before the host can
    // push any channel.
    vorn::lua_register_class<channel>(L, "channel", channel_m);
    luaL_newlib(L, channel_f);
    return 1;
}
