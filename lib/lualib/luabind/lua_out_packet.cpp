/*
 * Binds out_packet to Lua: luaopen_out_packet registers the "out_packet" metatable with the write
 * methods and a finaliser, and returns a table whose only function, new, makes the userdata. Each
 * userdata holds a std::shared_ptr to the packet, built in place inside Lua-owned memory. The
 * write methods reach the packet's byte buffer through out_packet_access, which checks argument 1
 * and refuses a reference the finaliser has already reset. lua_to_out_packet gives host code a
 * shared reference of its own, so the packet can outlive the userdata.
 */
#include "lualib/luabind/lua_out_packet.h"

#include <cstdio>
#include <new>

#include "lualib/luabind/lua_binding.h"
#include "lualib/luabind/lua_buffer_writer.h"

using vorn::byte_buffer;
using vorn::lua_host_call;
using vorn::out_packet;

namespace {

constexpr const char* kOutPacketName = "out_packet";

using out_packet_ref = std::shared_ptr<out_packet>;

// The accessor lua_buffer_writer uses to find its buffer. Argument 1 must be an out_packet
// userdata (otherwise a type error) whose reference is not empty (otherwise "invalid user data").
// The packet is returned as its byte_buffer base.
struct out_packet_access {
    static byte_buffer* get(lua_State* L) {
        auto* ref = static_cast<out_packet_ref*>(luaL_checkudata(L, 1, kOutPacketName));
        luaL_argcheck(L, *ref != nullptr, 1, "invalid user data");
        return ref->get();
    }
};
using writer = vorn::lua_buffer_writer<out_packet_access>;

}  // namespace

static int l_out_packet_new(lua_State* L) {
    std::fputs("l_out_packet_new\n", stdout);
    std::fflush(stdout);
    // The userdata first, then the reference built in it; the metatable (and so the
    // finaliser) only once the reference exists.
    void* mem = lua_newuserdatauv(L, sizeof(out_packet_ref), 0);
    // Placement new builds the reference inside the userdata's own memory, so the packet's
    // lifetime follows the userdata until the finaliser resets it.
    lua_host_call(L, "!!! luabind new error: %s", "unknown C++ exception in out_packet new",
                  [mem] { new (mem) out_packet_ref(std::make_shared<out_packet>()); });
    luaL_setmetatable(L, kOutPacketName);
    return 1;
}

// Drops the reference. Resetting (not destroying) keeps a repeated call harmless; an empty
// reference owns nothing, so the userdata's memory can go without a destructor call.
static int l_out_packet_gc(lua_State* L) {
    static_cast<out_packet_ref*>(luaL_checkudata(L, 1, kOutPacketName))->reset();
    return 0;
}

// Each method forwards to lua_buffer_writer, which finds the buffer through out_packet_access; the
// template argument chooses the C++ type that is written.
static int l_out_packet_writeBool(lua_State* L) { return writer::boolean(L); }
static int l_out_packet_writeUInt8(lua_State* L) { return writer::integer<uint8_t>(L); }
static int l_out_packet_writeUInt16(lua_State* L) { return writer::integer<uint16_t>(L); }
static int l_out_packet_writeUInt32(lua_State* L) { return writer::integer<uint32_t>(L); }
static int l_out_packet_writeInt8(lua_State* L) { return writer::integer<uint8_t>(L); }
static int l_out_packet_writeInt16(lua_State* L) { return writer::integer<uint16_t>(L); }
static int l_out_packet_writeInt32(lua_State* L) { return writer::integer<uint32_t>(L); }
static int l_out_packet_writeFloat(lua_State* L) { return writer::floating<float>(L); }
static int l_out_packet_writeDouble(lua_State* L) { return writer::floating<double>(L); }
static int l_out_packet_writeString(lua_State* L) { return writer::string(L); }

// The module table: scripts get packets only through new.
static const luaL_Reg out_packet_f[] = {
    {"new", l_out_packet_new},
    {nullptr, nullptr},
};

// The metatable's entries; __gc is the finaliser that drops the packet reference.
static const luaL_Reg out_packet_m[] = {
    {"__gc", l_out_packet_gc},
    {"writeBool", l_out_packet_writeBool},
    {"writeUInt8", l_out_packet_writeUInt8},
    {"writeUInt16", l_out_packet_writeUInt16},
    {"writeUInt32", l_out_packet_writeUInt32},
    {"writeInt8", l_out_packet_writeInt8},
    {"writeInt16", l_out_packet_writeInt16},
    {"writeInt32", l_out_packet_writeInt32},
    {"writeFloat", l_out_packet_writeFloat},
    {"writeDouble", l_out_packet_writeDouble},
    {"writeString", l_out_packet_writeString},
    {nullptr, nullptr},
};

// The metatable is registered first so that new can attach it; only the module table stays on the
// stack.
int luaopen_out_packet(lua_State* L) {
    vorn::lua_register_class(L, kOutPacketName, out_packet_m);
    luaL_newlib(L, out_packet_f);
    return 1;
}

// luaL_testudata yields null instead of raising for any other value, so this never raises.
// Returning *ref by value copies the shared_ptr, so the caller holds its own reference that keeps
// the packet alive after the userdata is collected.
std::shared_ptr<out_packet> lua_to_out_packet(lua_State* L, int idx) {
    auto* ref = static_cast<out_packet_ref*>(luaL_testudata(L, idx, kOutPacketName));
    return ref != nullptr ? *ref : nullptr;
}
