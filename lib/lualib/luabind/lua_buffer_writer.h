// The write methods that the message_packet and out_packet modules share, over the payload of
// the object at argument 1 (found by Access::get, which raises the argument error itself).
// The value is the method's last argument. Integers keep only the low bits of their width,
// written big-endian; floats and doubles go in host byte order; strings by the byte-buffer
// string rule.
#pragma once

#include <cstddef>
#include <cstdint>

#include <lua.hpp>

#include "lualib/luabind/lua_binding.h"
#include "shared/byte_buffer.h"

namespace vorn {

constexpr const char* kLuaWriteError = "!!! luabind write error: %s";
constexpr const char* kLuaWriteUnknown = "unknown C++ exception in byte_buffer write";

template <typename Access>
struct lua_buffer_writer {
    // Unsigned T of the width to write; signed methods write the same low bits.
    template <typename T>
    static int integer(lua_State* L) {
        byte_buffer* b = Access::get(L);
        const T v = static_cast<T>(luaL_checkinteger(L, lua_value_arg(L, 1, 1)));
        lua_host_call(L, kLuaWriteError, kLuaWriteUnknown, [b, v] { b->append<T>(v); });
        return 0;
    }

    // 1 when the low 32 bits, read as a signed number, are above 0; else 0.
    static int boolean(lua_State* L) {
        byte_buffer* b = Access::get(L);
        const auto low = static_cast<int32_t>(static_cast<uint32_t>(luaL_checkinteger(L, lua_value_arg(L, 1, 1))));
        const uint8_t v = low > 0 ? 1 : 0;
        lua_host_call(L, kLuaWriteError, kLuaWriteUnknown, [b, v] { b->append<uint8_t>(v); });
        return 0;
    }

    template <typename T>
    static int floating(lua_State* L) {
        byte_buffer* b = Access::get(L);
        const T v = static_cast<T>(luaL_checknumber(L, lua_value_arg(L, 1, 1)));
        lua_host_call(L, kLuaWriteError, kLuaWriteUnknown, [b, v] { b->append<T>(v); });
        return 0;
    }

    // A string or a number in its string form, all bytes; any other value an empty string.
    static int string(lua_State* L) {
        byte_buffer* b = Access::get(L);
        const int arg = lua_value_arg(L, 1, 1);
        const char* s = nullptr;
        std::size_t n = 0;
        if (lua_isstring(L, arg)) s = lua_tolstring(L, arg, &n);
        lua_host_call(L, kLuaWriteError, kLuaWriteUnknown, [b, s, n] { b->write(s, n); });
        return 0;
    }
};

}  // namespace vorn
