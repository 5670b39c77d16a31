#include "server/lua/world_lua_handler.h"

#include <chrono>
#include <cstring>

#include <lua.hpp>

#include "helper/boost_logger.h"
#include "lualib/luabind/lua_backstage_client.h"
#include "lualib/luabind/lua_binding.h"
#include "lualib/luabind/lua_channel.h"
#include "lualib/luabind/lua_enum.h"
#include "lualib/luabind/lua_message_packet.h"
#include "lualib/luabind/lua_message_sender.h"
#include "lualib/luabind/lua_out_packet.h"
#include "lualib/luabind/lua_script.h"
#include "lualib/luabind/lua_serverapp.h"
#include "lualib/luabind/lua_serverconfig.h"
#include "lualib/luabind/lua_vornlog.h"
#include "server/packet/message_packet.h"
#include "server/config/server_config.h"
#include "shared/define.h"

namespace vorn {

namespace {

// Puts the stack back to the height it had when the guard was made.
class stack_guard {
public:
    explicit stack_guard(lua_State* L) : L_(L), top_(lua_gettop(L)) {}
    ~stack_guard() { lua_settop(L_, top_); }
    stack_guard(const stack_guard&) = delete;
    stack_guard& operator=(const stack_guard&) = delete;

private:
    lua_State* L_;
    int top_;
};

// The call-failure line: prefix, status and, when the error value has a string form,
// " msg: " and that text. The error value stays on the stack.
void log_call_failure(lua_State* L, const char* prefix, int status) {
    if (lua_isstring(L, -1)) {
        VORN_LOG(error) << prefix << status << " msg: " << lua_tostring(L, -1);
    } else {
        VORN_LOG(error) << prefix << status;
    }
}

// Names of the globals that the per-call paths use. Each is interned once in the registry
// under its own address, so that a call pushes it without hashing a C string.
constexpr char kVornUpdate[] = "vorn_update";
constexpr char kVornUpdateChannel[] = "vorn_update_channel";
constexpr char kVornCallFunction[] = "vorn_call_function";
constexpr char kCurrentChannel[] = "g_current_channel";
constexpr char kLoginBindTicket[] = "g_login_bind_ticket";
const char* const kInternedNames[] = {kVornUpdate, kVornUpdateChannel, kVornCallFunction, kCurrentChannel,
                                      kLoginBindTicket};

void intern_names(lua_State* L) {
    for (const char* name : kInternedNames) {
        lua_pushstring(L, name);
        lua_rawsetp(L, LUA_REGISTRYINDEX, name);
    }
}

// Pushes the globals table and returns its index.
int push_globals(lua_State* L) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    return lua_gettop(L);
}

// Pushes an interned name; the host's own globals are set with lua_rawset under it, without
// metamethods, out of reach of a script's guard on undeclared globals.
void push_name(lua_State* L, const char* name) { lua_rawgetp(L, LUA_REGISTRYINDEX, name); }

// Pushes globals[name], as lua_getglobal does, for an interned name.
void get_global(lua_State* L, int globals, const char* name) {
    push_name(L, name);
    lua_gettable(L, globals);
}

// globals[name] = nil without metamethods. Storing nil never allocates and never raises, so
// this is safe outside a protected call.
void raw_clear_global(lua_State* L, int globals, const char* name) {
    push_name(L, name);
    lua_pushnil(L);
    lua_rawset(L, globals);
}

// Each entry-point call is one protected call of a step below (the C function at the bottom of
// the protected call), data handed over as a light userdata at argument 1: the look-up of the
// entry point and every value the host creates for the call happen inside it, so that an error
// there (a script's guard on undeclared globals, memory exhausted) fails that call like a
// script error instead of reaching the interpreter's panic handler. An error inside the entry
// point unwinds to the same protected call with its own status.
int protected_step(lua_State* L, lua_CFunction step, void* data, int nresults) {
    lua_pushcfunction(L, step);
    lua_pushlightuserdata(L, data);
    return lua_pcall(L, 1, nresults, 0);
}

template <typename T>
T* step_data(lua_State* L) {
    return static_cast<T*>(lua_touserdata(L, 1));
}

// vorn_init(app); one result.
int init_step(lua_State* L) {
    lua_getglobal(L, "vorn_init");
    lua_push_object<serverapp>(L, step_data<serverapp>(L), false);
    lua_call(L, 1, 1);
    return 1;
}

// vorn_update(diff).
int update_step(lua_State* L) {
    const int64_t diff = *step_data<const int64_t>(L);
    const int globals = push_globals(L);
    get_global(L, globals, kVornUpdate);
    lua_pushinteger(L, static_cast<lua_Integer>(diff));
    lua_call(L, 1, 0);
    return 0;
}

struct channel_call {
    channel* c;
    message_packet* packet;
    const std::string* bind_ticket;
    // The wrappers made for the call, recorded as soon as they exist so that they can be
    // emptied after it whatever happened.
    userdata_ptr<channel>* channel_ud = nullptr;
    userdata_ptr<message_packet>* packet_ud = nullptr;
};

// g_current_channel and g_login_bind_ticket set, then vorn_update_channel(packet).
int update_channel_step(lua_State* L) {
    channel_call& call = *step_data<channel_call>(L);
    const int globals = push_globals(L);
    push_name(L, kCurrentChannel);
    lua_push_object<channel>(L, call.c, false);
    call.channel_ud = static_cast<userdata_ptr<channel>*>(lua_touserdata(L, -1));
    lua_rawset(L, globals);
    push_name(L, kLoginBindTicket);
    if (call.bind_ticket->empty()) {
        lua_pushnil(L);
    } else {
        lua_pushlstring(L, call.bind_ticket->data(), call.bind_ticket->size());
    }
    lua_rawset(L, globals);
    get_global(L, globals, kVornUpdateChannel);
    lua_push_object<message_packet>(L, call.packet, false);
    call.packet_ud = static_cast<userdata_ptr<message_packet>*>(lua_touserdata(L, -1));
    lua_call(L, 1, 0);
    return 0;
}

struct command_call {
    const char* message;
    std::size_t len;
};

// vorn_call_function(command); one result.
int call_function_step(lua_State* L) {
    const command_call& call = *step_data<const command_call>(L);
    const int globals = push_globals(L);
    get_global(L, globals, kVornCallFunction);
    lua_pushlstring(L, call.message, call.len);
    lua_call(L, 1, 1);
    return 1;
}

// vorn_shutdown(), when it is a function.
int shutdown_step(lua_State* L) {
    if (lua_getglobal(L, "vorn_shutdown") == LUA_TFUNCTION) lua_call(L, 0, 0);
    return 0;
}

// Modules preloaded in this order: name, opener, also a global.
struct module_entry {
    const char* name;
    lua_CFunction opener;
    bool global;
};
const module_entry kModules[] = {
    {"backstage_client", luaopen_backstage_client, false},
    {"vornlog", luaopen_vornlog, false},
    {"vorn_config", luaopen_serverconfig, true},
    {"serverapp", luaopen_serverapp, false},
    {"channel", luaopen_channel, false},
    {"message_packet", luaopen_message_packet, false},
    {"out_packet", luaopen_out_packet, false},
    {"vorn_message_sender", luaopen_vorn_message_sender, false},
};

}  // namespace

world_lua_handler& world_lua_handler::instance() {
    static world_lua_handler handler;
    return handler;
}

void world_lua_handler::registerModule() {
    for (const module_entry& m : kModules) luaL_requiref(lua_state_, m.name, m.opener, m.global ? 1 : 0);
    luaopen_enum(lua_state_);
    registerOSFunctions(lua_state_);
}

int world_lua_handler::init(serverapp* s) {
    stop();
    lua_state_ = luaL_newstate();
    if (lua_state_ == nullptr) {
        VORN_LOG(error) << "world_lua_handler::init -- luaL_newstate failed";
        return lua_state_empty;
    }
    lua_State* L = lua_state_;
    luaL_openlibs(L);
    registerModule();
    intern_names(L);

    const script_param& script = server_config::instance().script_param_;
    add_searchpath(L, script.path.c_str());
    add_searchcpath(L, script.path.c_str());
    const std::string main_file = script.path + script.mainfile;
    if (!lua_runscript(L, main_file.c_str())) {
        VORN_LOG(error) << "world_lua_handler::init -- lua_runscript error!!!";
        return lua_script_load_error;
    }

    const int status = protected_step(L, init_step, s, 1);
    if (status != LUA_OK) {
        log_call_failure(L, "world_lua_handler::init -- lua_pcall ERROR! return:", status);
        lua_settop(L, 0);
        return lua_script_run_error;
    }
    if (!lua_isnumber(L, -1)) {
        VORN_LOG(error) << "world_lua_handler::init -- lua_pcall return type error";
        lua_settop(L, 0);
        return lua_script_run_error;
    }
    const lua_Integer value = lua_tointegerx(L, -1, nullptr);
    lua_settop(L, 0);
    const auto code = static_cast<int>(static_cast<uint32_t>(value));
    // A failure code whose low 32 bits are all zero must not pass for success.
    if (code == 0 && value != 0) {
        VORN_LOG(error) << "world_lua_handler::init -- vorn_init return out of range: " << value;
        return lua_script_run_error;
    }
    return code;
}

void world_lua_handler::update(int64_t diff) {
    lua_State* L = lua_state_;
    if (L == nullptr) return;
    const bool observe =
        server_config::instance().general_param_.channel_update_observe_interval_ticks_.load(std::memory_order_relaxed) !=
        0;
    std::chrono::steady_clock::time_point begin;
    if (observe) begin = std::chrono::steady_clock::now();

    stack_guard guard(L);
    const int status = protected_step(L, update_step, &diff, 0);
    if (status != LUA_OK) log_call_failure(L, "world_lua_handler::update -- lua_pcall ERROR! return:", status);

    if (observe) {
        lua_update_us_ = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin).count());
    }
}

bool world_lua_handler::update_channel(channel* c, message_packet* packet, const std::string& bind_ticket) {
    lua_State* L = lua_state_;
    if (L == nullptr || c == nullptr || packet == nullptr) return false;
    stack_guard guard(L);
    channel_call call{c, packet, &bind_ticket};
    const int status = protected_step(L, update_channel_step, &call, 0);

    // Whatever happened, neither global outlives the call and the objects are the caller's
    // again: a script that kept them finds them invalid.
    const int globals = push_globals(L);
    raw_clear_global(L, globals, kCurrentChannel);
    raw_clear_global(L, globals, kLoginBindTicket);
    lua_pop(L, 1);
    if (call.channel_ud != nullptr) call.channel_ud->p = nullptr;
    if (call.packet_ud != nullptr) call.packet_ud->p = nullptr;

    if (status != LUA_OK) {
        log_call_failure(L, "world_lua_handler::update_channel -- lua_pcall ERROR! return:", status);
        return false;
    }
    return true;
}

bool world_lua_handler::call_function(const char* message, std::size_t len, std::string& result) {
    lua_State* L = lua_state_;
    if (L == nullptr) return false;
    stack_guard guard(L);
    command_call call{message, len};
    const int status = protected_step(L, call_function_step, &call, 1);
    if (status != LUA_OK) {
        log_call_failure(L, "world_lua_handler::call_function -- lua_pcall ERROR! return:", status);
        return false;
    }
    if (lua_isstring(L, -1)) {
        std::size_t n = 0;
        const char* text = lua_tolstring(L, -1, &n);
        result.assign(text, n == 0 ? 0 : strnlen(text, n));
    }
    return true;
}

void world_lua_handler::stop() {
    lua_State* L = lua_state_;
    if (L != nullptr) {
        const int status = protected_step(L, shutdown_step, nullptr, 0);
        if (status != LUA_OK) log_call_failure(L, "调用vorn_shutdown失败 -- lua_pcall ERROR! return:", status);
        lua_close(L);
    }
    lua_state_ = nullptr;
}

}  // namespace vorn
