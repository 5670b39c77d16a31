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

// Puts the stack back to the given height when it goes.
class stack_guard {
public:
    stack_guard(lua_State* L, int top) : L_(L), top_(top) {}
    ~stack_guard() { lua_settop(L_, top_); }
    stack_guard(const stack_guard&) = delete;
    stack_guard& operator=(const stack_guard&) = delete;

private:
    lua_State* L_;
    int top_;
};

// The call-failure line: prefix, status and, when the error value has a string form,
// " msg: " and that text. Removes the error value from the stack.
void log_call_failure(lua_State* L, const char* prefix, int status) {
    if (lua_isstring(L, -1)) {
        VORN_LOG(error) << prefix << status << " msg: " << lua_tostring(L, -1);
    } else {
        VORN_LOG(error) << prefix << status;
    }
    lua_pop(L, 1);
}

// Each entry-point call is one protected call of a step below (the C function at the bottom of
// the protected call), data handed over as a light userdata at argument 1: the look-up of the
// entry point and every value the host creates for the call happen inside it, so that an error
// there (a script's guard on undeclared globals, memory exhausted) fails that call like a
// script error instead of reaching the interpreter's panic handler. An error inside the entry
// point unwinds to the same protected call with its own status. Expects the step on the top of
// the stack.
int protected_call(lua_State* L, const void* data, int nresults) {
    lua_pushlightuserdata(L, const_cast<void*>(data));
    return lua_pcall(L, 1, nresults, 0);
}

// The same for a step without upvalues, pushed for the call.
int protected_step(lua_State* L, lua_CFunction step, const void* data, int nresults) {
    lua_pushcfunction(L, step);
    return protected_call(L, data, nresults);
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

// The steps of the per-call entry points are closures made once per state and kept in the
// registry. Their upvalues hold what every call needs, so that a call neither hashes a name
// nor allocates: the globals table, the entry point's name (looked up at every call, with
// metamethods as lua_getglobal does, so that scripts may redefine it) and, for
// vorn_update_channel, the names of the two globals and the host's channel and packet
// wrappers. The wrappers (gc false) are reused by every call: the host sets their pointers
// for the call and clears them after it, so that a script that kept one finds it invalid.
constexpr char kVornUpdate[] = "vorn_update";
constexpr char kVornUpdateChannel[] = "vorn_update_channel";
constexpr char kVornCallFunction[] = "vorn_call_function";
constexpr char kCurrentChannel[] = "g_current_channel";
constexpr char kLoginBindTicket[] = "g_login_bind_ticket";

constexpr int kGlobalsUpvalue = 1;
constexpr int kEntryUpvalue = 2;
// vorn_update_channel's step only.
constexpr int kChannelNameUpvalue = 3;
constexpr int kTicketNameUpvalue = 4;
constexpr int kChannelUpvalue = 5;
constexpr int kPacketUpvalue = 6;

int upvalue(int n) { return lua_upvalueindex(n); }

// Pushes globals[name] of the step's entry point.
void push_entry_point(lua_State* L) {
    lua_pushvalue(L, upvalue(kEntryUpvalue));
    lua_gettable(L, upvalue(kGlobalsUpvalue));
}

// vorn_update(diff).
int update_step(lua_State* L) {
    const int64_t diff = *step_data<const int64_t>(L);
    push_entry_point(L);
    lua_pushinteger(L, static_cast<lua_Integer>(diff));
    lua_call(L, 1, 0);
    return 0;
}

// g_current_channel and g_login_bind_ticket set to nil raw (without metamethods, out of reach
// of a script's guard on undeclared globals), the table and the names at the given indices.
// Storing nil never allocates and never raises, so this is safe outside a protected call.
void clear_channel_globals(lua_State* L, int globals, int channel_name, int ticket_name) {
    lua_pushvalue(L, channel_name);
    lua_pushnil(L);
    lua_rawset(L, globals);
    lua_pushvalue(L, ticket_name);
    lua_pushnil(L);
    lua_rawset(L, globals);
}

// g_current_channel and g_login_bind_ticket set, then vorn_update_channel(packet); both
// globals cleared again when it returns (after an error the host clears them).
int update_channel_step(lua_State* L) {
    const std::string& bind_ticket = *step_data<const std::string>(L);
    const int globals = upvalue(kGlobalsUpvalue);
    lua_pushvalue(L, upvalue(kChannelNameUpvalue));
    lua_pushvalue(L, upvalue(kChannelUpvalue));
    lua_rawset(L, globals);
    lua_pushvalue(L, upvalue(kTicketNameUpvalue));
    if (bind_ticket.empty()) {
        lua_pushnil(L);
    } else {
        lua_pushlstring(L, bind_ticket.data(), bind_ticket.size());
    }
    lua_rawset(L, globals);
    push_entry_point(L);
    lua_pushvalue(L, upvalue(kPacketUpvalue));
    lua_call(L, 1, 0);
    clear_channel_globals(L, globals, upvalue(kChannelNameUpvalue), upvalue(kTicketNameUpvalue));
    return 0;
}

struct command_call {
    const char* message;
    std::size_t len;
};

// vorn_call_function(command); one result.
int call_function_step(lua_State* L) {
    const command_call& call = *step_data<const command_call>(L);
    push_entry_point(L);
    lua_pushlstring(L, call.message, call.len);
    lua_call(L, 1, 1);
    return 1;
}

// Makes a step closure over the globals table and the entry point's name, after `extra`
// upvalues already pushed; returns its registry reference.
int make_step(lua_State* L, lua_CFunction step, const char* entry, int extra) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushstring(L, entry);
    lua_rotate(L, -2 - extra, 2);
    lua_pushcclosure(L, step, 2 + extra);
    return luaL_ref(L, LUA_REGISTRYINDEX);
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

void world_lua_handler::make_steps() {
    lua_State* L = lua_state_;
    update_step_ = make_step(L, update_step, kVornUpdate, 0);
    call_function_step_ = make_step(L, call_function_step, kVornCallFunction, 0);
    lua_pushstring(L, kCurrentChannel);
    lua_pushstring(L, kLoginBindTicket);
    lua_push_object<channel>(L, nullptr, false);
    channel_ud_ = static_cast<userdata_ptr<channel>*>(lua_touserdata(L, -1));
    lua_push_object<message_packet>(L, nullptr, false);
    packet_ud_ = static_cast<userdata_ptr<message_packet>*>(lua_touserdata(L, -1));
    update_channel_step_ = make_step(L, update_channel_step, kVornUpdateChannel, 4);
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
    make_steps();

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

    lua_rawgeti(L, LUA_REGISTRYINDEX, update_step_);
    const int status = protected_call(L, &diff, 0);
    if (status != LUA_OK) log_call_failure(L, "world_lua_handler::update -- lua_pcall ERROR! return:", status);

    if (observe) {
        lua_update_us_ = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin).count());
    }
}

bool world_lua_handler::update_channel(channel* c, message_packet* packet, const std::string& bind_ticket) {
    lua_State* L = lua_state_;
    if (L == nullptr || c == nullptr || packet == nullptr) return false;
    channel_ud_->p = c;
    packet_ud_->p = packet;
    lua_rawgeti(L, LUA_REGISTRYINDEX, update_channel_step_);
    const int status = protected_call(L, &bind_ticket, 0);
    // The objects are the caller's again: a script that kept them finds them invalid.
    channel_ud_->p = nullptr;
    packet_ud_->p = nullptr;
    if (status != LUA_OK) {
        // Neither global outlives a failed call either.
        const int globals = lua_gettop(L) + 1;
        lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
        lua_rawgeti(L, LUA_REGISTRYINDEX, update_channel_step_);
        lua_getupvalue(L, globals + 1, kChannelNameUpvalue);
        lua_getupvalue(L, globals + 1, kTicketNameUpvalue);
        clear_channel_globals(L, globals, globals + 2, globals + 3);
        lua_settop(L, globals - 1);
        log_call_failure(L, "world_lua_handler::update_channel -- lua_pcall ERROR! return:", status);
        return false;
    }
    return true;
}

bool world_lua_handler::call_function(const char* message, std::size_t len, std::string& result) {
    lua_State* L = lua_state_;
    if (L == nullptr) return false;
    command_call call{message, len};
    lua_rawgeti(L, LUA_REGISTRYINDEX, call_function_step_);
    const int status = protected_call(L, &call, 1);
    if (status != LUA_OK) {
        log_call_failure(L, "world_lua_handler::call_function -- lua_pcall ERROR! return:", status);
        return false;
    }
    // The result leaves the stack also when copying it throws.
    const stack_guard pop_result(L, lua_gettop(L) - 1);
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
    channel_ud_ = nullptr;
    packet_ud_ = nullptr;
}

}  // namespace vorn
