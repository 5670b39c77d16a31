/*
 * Binds message_packet to Lua as a byte buffer with routing fields. Writes go through the shared
 * lua_buffer_writer, with packet_access finding the packet through lua_check_self. Reads go
 * through guarded_read, which runs the buffer read under lua_host_call. Getters push header fields
 * and setters assign them. The opener registers every method, including delete and __gc, and
 * returns the module table holding new.
 */
#include "lualib/luabind/lua_message_packet.h"

#include <cstdint>

#include "lualib/luabind/lua_binding.h"
#include "lualib/luabind/lua_buffer_writer.h"
#include "server/packet/message_packet.h"

using vorn::byte_buffer;
using vorn::lua_check_self;
using vorn::lua_host_call;
using vorn::lua_push_cut;
using vorn::lua_value_arg;
using vorn::message_packet;

namespace {

constexpr const char* kReadError = "!!! luabind read error: %s";
constexpr const char* kReadUnknown = "unknown C++ exception in byte_buffer read";

struct packet_access {
    // Hands the writer the packet as a byte_buffer; a value that is not a packet raises the
    // argument error for argument 1.
    static byte_buffer* get(lua_State* L) { return lua_check_self<message_packet>(L); }
};
using writer = vorn::lua_buffer_writer<packet_access>;

// Reads a T at the read position; a failed read raises the read error.
template <typename T>
T guarded_read(lua_State* L) {
    message_packet* p = lua_check_self<message_packet>(L);
    // Value-initialised because lua_host_call needs the lambda to assign it; on failure luaL_error
    // leaves the function, so this zero never reaches a script.
    T v{};
    // v is captured by reference, which has no destructor and so meets lua_host_call's rule.
    lua_host_call(L, kReadError, kReadUnknown, [p, &v] { v = p->read<T>(); });
    return v;
}

template <typename T>
int read_integer(lua_State* L) {
    // Signed types sign-extend when widened, so an int8_t byte 0xFF becomes -1; unsigned types
    // keep their value.
    lua_pushinteger(L, static_cast<lua_Integer>(guarded_read<T>(L)));
    return 1;
}

template <typename T>
int read_floating(lua_State* L) {
    lua_pushnumber(L, static_cast<lua_Number>(guarded_read<T>(L)));
    return 1;
}

// Keeps the low 8 bits: 300 gives 44 and -1 gives 255.
uint8_t low_byte(lua_Integer v) { return static_cast<uint8_t>(v); }

}  // namespace

static int l_new_message_packet(lua_State* L) { return vorn::lua_new_owned<message_packet>(L); }

static int l_byte_buffer_writeBool(lua_State* L) { return writer::boolean(L); }
static int l_byte_buffer_writeUInt8(lua_State* L) { return writer::integer<uint8_t>(L); }
static int l_byte_buffer_writeUInt16(lua_State* L) { return writer::integer<uint16_t>(L); }
static int l_byte_buffer_writeUInt32(lua_State* L) { return writer::integer<uint32_t>(L); }
// The signed write methods use the unsigned types of the same width, so writeInt8(-1) writes the
// byte 0xFF.
static int l_byte_buffer_writeInt8(lua_State* L) { return writer::integer<uint8_t>(L); }
static int l_byte_buffer_writeInt16(lua_State* L) { return writer::integer<uint16_t>(L); }
static int l_byte_buffer_writeInt32(lua_State* L) { return writer::integer<uint32_t>(L); }
static int l_byte_buffer_writeFloat(lua_State* L) { return writer::floating<float>(L); }
static int l_byte_buffer_writeDouble(lua_State* L) { return writer::floating<double>(L); }
static int l_byte_buffer_writeString(lua_State* L) { return writer::string(L); }

static int l_byte_buffer_readBool(lua_State* L) {
    // The byte is read as signed, so 1 to 127 are true, and 0 and 0x80 to 0xFF (negative as
    // int8_t) are false.
    lua_pushboolean(L, static_cast<int8_t>(guarded_read<uint8_t>(L)) > 0);
    return 1;
}
static int l_byte_buffer_readUInt8(lua_State* L) { return read_integer<uint8_t>(L); }
static int l_byte_buffer_readUInt16(lua_State* L) { return read_integer<uint16_t>(L); }
static int l_byte_buffer_readUInt32(lua_State* L) { return read_integer<uint32_t>(L); }
static int l_byte_buffer_readInt8(lua_State* L) { return read_integer<int8_t>(L); }
static int l_byte_buffer_readInt16(lua_State* L) { return read_integer<int16_t>(L); }
static int l_byte_buffer_readInt32(lua_State* L) { return read_integer<int32_t>(L); }
static int l_byte_buffer_readFloat(lua_State* L) { return read_floating<float>(L); }
static int l_byte_buffer_readDouble(lua_State* L) { return read_floating<double>(L); }

// The string's bytes stay in the packet: after a checked length prefix they are pushed from
// there (up to the first zero byte) and the read position moves past them.
static int l_byte_buffer_readString(lua_State* L) {
    message_packet* p = lua_check_self<message_packet>(L);
    std::size_t n = 0;
    // Only the length read runs guarded. Taking the pointer, moving the position and pushing
    // happen after it and cannot throw into Lua.
    lua_host_call(L, kReadError, kReadUnknown, [p, &n] { n = p->read_str_len(); });
    const char* s = reinterpret_cast<const char*>(p->data());
    // The position moves by the full prefix length even when a zero byte cuts the pushed text
    // short: n = 5 over "ab\0cd" pushes "ab" and advances 5.
    p->rpos(p->rpos() + n);
    lua_push_cut(L, s, n);
    return 1;
}

static int l_message_get_packet_type(lua_State* L) {
    lua_pushinteger(L, lua_check_self<message_packet>(L)->type_);
    return 1;
}
static int l_message_packet_from_component_type(lua_State* L) {
    lua_pushinteger(L, lua_check_self<message_packet>(L)->from_component_type_);
    return 1;
}
// The packet holds no source module: the destination module is what there is.
static int l_message_packet_from_component_module(lua_State* L) {
    lua_pushinteger(L, lua_check_self<message_packet>(L)->to_component_module_);
    return 1;
}
static int l_message_packet_from_component_id(lua_State* L) {
    const message_packet* p = lua_check_self<message_packet>(L);
    // The id is cut at its first zero byte, like the to-component id below.
    lua_push_cut(L, p->from_component_id_.c_str(), p->from_component_id_.size());
    return 1;
}
static int l_message_packet_to_component_type(lua_State* L) {
    lua_pushinteger(L, lua_check_self<message_packet>(L)->to_component_type_);
    return 1;
}
static int l_message_packet_to_component_id(lua_State* L) {
    const message_packet* p = lua_check_self<message_packet>(L);
    lua_push_cut(L, p->to_component_id_.c_str(), p->to_component_id_.size());
    return 1;
}

// Setters push nothing and report one result: the script gets its last argument back.
static int l_message_packet_set_packet_type(lua_State* L) {
    message_packet* p = lua_check_self<message_packet>(L);
    // A missing or nil value sets 0; any other non-integer raises the argument error before
    // anything changes.
    const uint8_t v = low_byte(luaL_optinteger(L, lua_value_arg(L, 1, 1), 0));
    p->type_ = v;
    // The type byte in the storage too, when the recorded position lies inside it.
    if (p->begin_rpos_ < p->storage_size()) p->put(p->begin_rpos_, &v, 1);
    return 1;
}
static int l_message_packet_set_to_component_module(lua_State* L) {
    message_packet* p = lua_check_self<message_packet>(L);
    p->to_component_module_ = low_byte(luaL_optinteger(L, lua_value_arg(L, 1, 1), 0));
    return 1;
}
static int l_message_packet_reset_to_component(lua_State* L) {
    message_packet* p = lua_check_self<message_packet>(L);
    // With two value arguments the type is the first and the id the last: for
    // packet:resetToComponent(3, "x") the stack top is 3, so the type comes from index 2 and the
    // id from index 3.
    const uint8_t type = low_byte(luaL_optinteger(L, lua_value_arg(L, 2, 2), 0));
    std::size_t cut = 0;
    // The id is required and is checked before any field changes, so an argument error leaves the
    // packet as it was.
    const char* id = vorn::lua_check_cut_string(L, lua_value_arg(L, 1, 2), &cut);
    lua_host_call(L, "!!! luabind write error: %s", "unknown C++ exception in resetToComponent",
                  [p, id, cut] { p->to_component_id_.assign(id, cut); });
    // The type is stored only after the id assignment succeeded, so a failed assign leaves both
    // fields unchanged.
    p->to_component_type_ = type;
    return 1;
}

// Frees a packet the script made; a host packet, or one already freed or handed off, is left
// alone. Both delete and the finaliser: a packet the script dropped without delete (an error
// between new and delete) is freed when it is collected or the state closes.
static int l_gc_message_packet(lua_State* L) { return vorn::lua_free_owned<message_packet>(L); }

static const luaL_Reg message_packet_f[] = {
    {"new", l_new_message_packet},
    {nullptr, nullptr},
};

// delete and __gc share one function; since it clears the pointer, a packet deleted and later
// collected is freed once.
static const luaL_Reg message_packet_m[] = {
    {"writeBool", l_byte_buffer_writeBool},
    {"writeUInt8", l_byte_buffer_writeUInt8},
    {"writeUInt16", l_byte_buffer_writeUInt16},
    {"writeUInt32", l_byte_buffer_writeUInt32},
    {"writeInt8", l_byte_buffer_writeInt8},
    {"writeInt16", l_byte_buffer_writeInt16},
    {"writeInt32", l_byte_buffer_writeInt32},
    {"writeFloat", l_byte_buffer_writeFloat},
    {"writeDouble", l_byte_buffer_writeDouble},
    {"writeString", l_byte_buffer_writeString},
    {"readBool", l_byte_buffer_readBool},
    {"readUInt8", l_byte_buffer_readUInt8},
    {"readUInt16", l_byte_buffer_readUInt16},
    {"readUInt32", l_byte_buffer_readUInt32},
    {"readInt8", l_byte_buffer_readInt8},
    {"readInt16", l_byte_buffer_readInt16},
    {"readInt32", l_byte_buffer_readInt32},
    {"readFloat", l_byte_buffer_readFloat},
    {"readDouble", l_byte_buffer_readDouble},
    {"readString", l_byte_buffer_readString},
    {"getPacketType", l_message_get_packet_type},
    {"getFromComponentType", l_message_packet_from_component_type},
    {"getFromComponentModule", l_message_packet_from_component_module},
    {"getFromComponentID", l_message_packet_from_component_id},
    {"getToComponentType", l_message_packet_to_component_type},
    {"getToComponentID", l_message_packet_to_component_id},
    {"setPacketType", l_message_packet_set_packet_type},
    {"setToComponentModule", l_message_packet_set_to_component_module},
    {"resetToComponent", l_message_packet_reset_to_component},
    {"delete", l_gc_message_packet},
    {"__gc", l_gc_message_packet},
    {nullptr, nullptr},
};

int luaopen_message_packet(lua_State* L) {
    // Registering first sets class_name<message_packet>, which lets the host push packets once the
    // module has opened.
    vorn::lua_register_class<message_packet>(L, "message_packet", message_packet_m);
    luaL_newlib(L, message_packet_f);
    return 1;
}
