// Conventions shared by every Lua binding.
//
// A host object reaches a script as a full userdata holding a userdata_ptr<T> and carrying
// the metatable registered under class_name<T>::name_ (set by the opener of T's module, so an
// object can be pushed only once its module has opened). The metatable is its own __index and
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

// Pushes p in a new userdata with T's metatable.
template <typename T>
void lua_push_object(lua_State* L, T* p, bool gc) {
    if (class_name<T>::name_ == nullptr) luaL_error(L, "class module not opened");
    auto* ud = static_cast<userdata_ptr<T>*>(lua_newuserdatauv(L, sizeof(userdata_ptr<T>), 0));
    ud->p = p;
    ud->gc = gc;
    luaL_setmetatable(L, class_name<T>::name_);
}

// The wrapper at arg; raises the argument error when it is not a T object.
template <typename T>
userdata_ptr<T>* lua_check_wrapper(lua_State* L, int arg) {
    if (class_name<T>::name_ == nullptr) luaL_error(L, "class module not opened");
    return static_cast<userdata_ptr<T>*>(luaL_checkudata(L, arg, class_name<T>::name_));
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
