// Conventions shared by every Lua binding.
//
// A host object reaches a script as a full userdata holding a userdata_ptr<T> and carrying
// the metatable registered under class_name<T>::name_ (set by the opener of T's module, so an
// object can be pushed only once its module has opened; pushing before raises an error). The metatable is its own __index and
// holds the methods; a method takes its object at argument 1 and its value arguments from the
// top of the stack (the last one at -1).
//
// Misuse raises a Lua error inside the running script call. The interpreter unwinds with
// longjmp, so a binding never lets a C++ exception leave it and never raises a Lua error while
// an object with a destructor is alive in its frame: host calls that may throw run through
// lua_host_call, which reports the exception's text after the handler has ended.
//
// Everything here runs on the thread that runs the script.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

#include <lua.hpp>

#include "shared/byte_buffer.h"

namespace vorn {

template <typename T>
struct userdata_ptr {
    T* p;     // null once the object was freed or handed off
    bool gc;  // true only for an object a script created with its module's new
};

template <typename T>
struct class_name {
    static inline const char* name_ = nullptr;
    // Registry key of the metatable besides its name: found without hashing a C string.
    static void* key() { return &name_; }
};

// Registers (or refreshes) the metatable `name`: its own __index, holding `methods` (may be
// null), each with the metatable as its upvalue 1 (see lua_check_self). The stack is left as
// it was.
inline void lua_register_class(lua_State* L, const char* name, const luaL_Reg* methods) {
    luaL_newmetatable(L, name);
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    if (methods != nullptr) {
        lua_pushvalue(L, -1);
        luaL_setfuncs(L, methods, 1);
    }
    lua_pop(L, 1);
}

// Sets class_name<T> and registers T's metatable (see above), also under class_name<T>::key().
template <typename T>
void lua_register_class(lua_State* L, const char* name, const luaL_Reg* methods) {
    class_name<T>::name_ = name;
    lua_register_class(L, name, methods);
    luaL_getmetatable(L, name);
    lua_rawsetp(L, LUA_REGISTRYINDEX, class_name<T>::key());
}

// Pushes p in a new userdata with T's metatable.
template <typename T>
void lua_push_object(lua_State* L, T* p, bool gc) {
    auto* ud = static_cast<userdata_ptr<T>*>(lua_newuserdatauv(L, sizeof(userdata_ptr<T>), 0));
    ud->p = p;
    ud->gc = gc;
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, class_name<T>::key()) != LUA_TTABLE) luaL_error(L, "class module not opened");
    lua_setmetatable(L, -2);
}

// The wrapper at idx, or null when the value there is not a T object. Does not raise.
template <typename T>
userdata_ptr<T>* lua_to_wrapper(lua_State* L, int idx) {
    void* ud = lua_touserdata(L, idx);
    if (ud != nullptr && lua_getmetatable(L, idx)) {
        lua_rawgetp(L, LUA_REGISTRYINDEX, class_name<T>::key());
        const bool same = lua_rawequal(L, -1, -2);
        lua_pop(L, 2);
        if (same) return static_cast<userdata_ptr<T>*>(ud);
    }
    return nullptr;
}

// The wrapper at arg; raises the argument error when it is not a T object.
template <typename T>
userdata_ptr<T>* lua_check_wrapper(lua_State* L, int arg) {
    userdata_ptr<T>* ud = lua_to_wrapper<T>(L, arg);
    if (ud == nullptr) luaL_typeerror(L, arg, class_name<T>::name_ != nullptr ? class_name<T>::name_ : "object");
    return ud;
}

// The object at arg; also raises "invalid user data" when its pointer is null.
template <typename T>
T* lua_check_object(lua_State* L, int arg) {
    T* p = lua_check_wrapper<T>(L, arg)->p;
    luaL_argcheck(L, p != nullptr, arg, "invalid user data");
    return p;
}

// The object at argument 1 of a method of T, the function running being one that
// lua_register_class<T> registered: the argument's metatable is compared with the method's
// upvalue 1 instead of being looked up in the registry. Raises like lua_check_object.
template <typename T>
T* lua_check_self(lua_State* L) {
    void* ud = lua_touserdata(L, 1);
    bool same = false;
    if (ud != nullptr && lua_getmetatable(L, 1)) {
        same = lua_rawequal(L, -1, lua_upvalueindex(1));
        lua_pop(L, 1);
    }
    if (!same) luaL_typeerror(L, 1, class_name<T>::name_ != nullptr ? class_name<T>::name_ : "object");
    T* p = static_cast<userdata_ptr<T>*>(ud)->p;
    luaL_argcheck(L, p != nullptr, 1, "invalid user data");
    return p;
}

// Index of a method's n-th value argument counted from the end (1 = the last), reading from
// the top but never below the first value argument, so that a missing value is reported as
// missing instead of being taken from the object.
inline int lua_value_arg(lua_State* L, int n, int count) {
    return std::max(lua_gettop(L), count + 1) - n + 1;
}

// Length of the n bytes at s up to the first zero byte among them.
inline std::size_t lua_cut_length(const char* s, std::size_t n) { return n == 0 ? 0 : strnlen(s, n); }

// Pushes the n bytes at s up to the first zero byte among them.
inline void lua_push_cut(lua_State* L, const char* s, std::size_t n) { lua_pushlstring(L, s, lua_cut_length(s, n)); }

// The string argument at arg (a string, or a number in its string form) up to its first zero
// byte, its length in *n; raises the argument error when it is missing or of another type.
inline const char* lua_check_cut_string(lua_State* L, int arg, std::size_t* n) {
    const char* s = luaL_checklstring(L, arg, n);
    *n = lua_cut_length(s, *n);
    return s;
}

// Raises the argument error for a string of n bytes that no message can carry: longer than the
// process's string hard limit, it would not be written and the message would not be sent.
inline void lua_check_string_limit(lua_State* L, int arg, std::size_t n) {
    const std::uint32_t limit = byte_buffer::str_hard_limit();
    if (limit != 0 && n > limit) {
        luaL_argerror(L, arg,
                      lua_pushfstring(L, "string of %I bytes over the limit of %I bytes", static_cast<lua_Integer>(n),
                                      static_cast<lua_Integer>(limit)));
    }
}

// Runs f, which may throw. Returns when f returned; otherwise raises the Lua error formatted
// by `format` (one %s) with the exception's text cut to 511 characters, or `unknown` for an
// exception that is not a std::exception. f's captures must not need destruction.
template <typename F>
void lua_host_call(lua_State* L, const char* format, const char* unknown, F&& f) {
    char text[512];
    text[0] = '\0';
    bool failed = false;
    try {
        f();
    } catch (const std::exception& e) {
        std::snprintf(text, sizeof(text), "%s", e.what());
        failed = true;
    } catch (...) {
        std::snprintf(text, sizeof(text), "%s", unknown);
        failed = true;
    }
    if (failed) luaL_error(L, format, text);
}

// The module function new of a class whose scripts may make objects: pushes a new T that the
// script owns (gc true). The userdata comes first, so that nothing is left to free should its
// allocation fail; a failed construction raises the Lua error "!!! luabind new error: ...".
template <typename T>
int lua_new_owned(lua_State* L) {
    lua_push_object<T>(L, nullptr, true);
    auto* ud = static_cast<userdata_ptr<T>*>(lua_touserdata(L, -1));
    lua_host_call(L, "!!! luabind new error: %s", "unknown C++ exception in new", [ud] { ud->p = new T(); });
    return 1;
}

// Frees the object of the wrapper at argument 1 when a script owns it (gc true, pointer set) and
// clears the pointer; any other wrapper (a host object, one already freed or handed off) is
// left alone. Serves as a finaliser and as an explicit delete.
template <typename T>
int lua_free_owned(lua_State* L) {
    userdata_ptr<T>* ud = lua_check_wrapper<T>(L, 1);
    if (ud->gc && ud->p != nullptr) {
        delete ud->p;
        ud->p = nullptr;
    }
    return 0;
}

}  // namespace vorn
