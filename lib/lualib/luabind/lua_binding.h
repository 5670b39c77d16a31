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
#include <cstdio>
#include <exception>

#include <lua.hpp>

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
// null). The stack is left as it was.
inline void lua_register_class(lua_State* L, const char* name, const luaL_Reg* methods) {
    luaL_newmetatable(L, name);
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    if (methods != nullptr) luaL_setfuncs(L, methods, 0);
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

// The wrapper at arg; raises the argument error when it is not a T object.
template <typename T>
userdata_ptr<T>* lua_check_wrapper(lua_State* L, int arg) {
    void* ud = lua_touserdata(L, arg);
    if (ud != nullptr && lua_getmetatable(L, arg)) {
        lua_rawgetp(L, LUA_REGISTRYINDEX, class_name<T>::key());
        const bool same = lua_rawequal(L, -1, -2);
        lua_pop(L, 2);
        if (same) return static_cast<userdata_ptr<T>*>(ud);
    }
    luaL_typeerror(L, arg, class_name<T>::name_ != nullptr ? class_name<T>::name_ : "object");
    return nullptr;
}

// The object at arg; also raises "invalid user data" when its pointer is null.
template <typename T>
T* lua_check_object(lua_State* L, int arg) {
    T* p = lua_check_wrapper<T>(L, arg)->p;
    luaL_argcheck(L, p != nullptr, arg, "invalid user data");
    return p;
}

// Index of a method's n-th value argument counted from the end (1 = the last), reading from
// the top but never below the first value argument, so that a missing value is reported as
// missing instead of being taken from the object.
inline int lua_value_arg(lua_State* L, int n, int count) {
    return std::max(lua_gettop(L), count + 1) - n + 1;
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

}  // namespace vorn
