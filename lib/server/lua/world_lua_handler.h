// The process's Lua script host: owns the one Lua 5.4 state, loads the game scripts and calls
// their entry points (global functions the scripts define):
//   vorn_init(app)              once, by init; its integer result is the start status
//   vorn_update(diff_ms)        every world tick, by update
//   vorn_update_channel(packet) for each packet a channel hands over, by update_channel; the
//                               globals g_current_channel and g_login_bind_ticket are set
//                               during the call only
//   vorn_call_function(text)    for each console command, by call_function
//   vorn_shutdown()             once, by stop, when it is a function
// A script error in an entry point is logged ("... lua_pcall ERROR! return:<status> msg: ...")
// and ends only that call. Each call runs whole inside one protected call: the look-up of the
// entry point, its arguments and the two globals included, so that an error there (a script's
// metatable guarding undeclared globals, memory exhausted) is logged the same way instead of
// ending the process. The host sets and clears g_current_channel and g_login_bind_ticket raw
// (no metamethods). Every call leaves the Lua stack as it found it.
//
// The per-call paths allocate nothing in the steady state: their protected-call steps are made
// once per state, with the names they use as upvalues, and update_channel hands the channel
// and the packet over in two wrappers (gc false) made once and reused by every call. Their
// pointers are set for the call only, so that an object a script kept is invalid between
// calls; kept from an earlier call, it shows the current call's object. Calls must not nest
// (no script call leads to another call of the same host).
//
// Every program has the process-wide instance(); only the cell starts it. Without a state
// (never started, or stopped) update does nothing and update_channel and call_function report
// false. The destructor does nothing: only stop closes the state.
//
// Threads: one thread at a time and no lock. init on the main thread during start, before the
// tick thread exists; update, update_channel and call_function on the tick thread; stop on
// the main thread after the tick thread was joined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct lua_State;

namespace vorn {

class serverapp;
class channel;
class message_packet;
template <typename T>
struct userdata_ptr;

class world_lua_handler {
public:
    static world_lua_handler& instance();

    // The process uses instance(); tests and tools may run hosts of their own.
    world_lua_handler() = default;
    world_lua_handler(const world_lua_handler&) = delete;
    world_lua_handler& operator=(const world_lua_handler&) = delete;

    // Opens the state, registers the modules, the enumeration tables and os.microTime, adds the
    // configured script path to the search paths, runs the main script and calls vorn_init with
    // the application. Returns vorn_init's integer (0 = go on), lua_script_load_error (9) when
    // the main script cannot be loaded or raises an error, lua_script_run_error (10) when
    // vorn_init fails or returns something that is not a number. After a failure the state
    // stays open until stop. A host that already has a state is stopped first.
    int init(serverapp* s);

    // Calls vorn_update with the tick's elapsed milliseconds. While channel-update observation
    // is on, records how long the call took (lua_update_us).
    void update(int64_t diff);

    // Calls vorn_update_channel with the packet; the channel and the ticket (nil when empty)
    // are the globals g_current_channel and g_login_bind_ticket during the call. The objects
    // stay the caller's: once the call returns, a script that kept them finds them invalid.
    // False without a state, channel or packet (no line), or when the script call failed.
    bool update_channel(channel* c, message_packet* packet, const std::string& bind_ticket);

    // Calls vorn_call_function with the command text. On success a string or number result
    // replaces `result` (up to its first zero byte); any other result leaves it untouched.
    bool call_function(const char* message, std::size_t len, std::string& result);

    // Calls vorn_shutdown when the scripts define it as a function, then closes the state.
    // Does nothing without a state.
    void stop();

    // Whole microseconds the last observed vorn_update call took.
    uint64_t lua_update_us() const { return lua_update_us_; }

    // The state, null when none; for callers on the script thread.
    lua_State* lua_state() const { return lua_state_; }

private:
    // Preloads the modules into package.loaded (vorn_config also as a global), then the
    // enumeration tables and os.microTime. Leaves the stack empty.
    void registerModule();
    // Makes the protected-call steps of update, update_channel and call_function and the
    // wrappers that update_channel reuses for its channel and packet.
    void make_steps();

    lua_State* lua_state_ = nullptr;
    uint64_t lua_update_us_ = 0;
    // Registry references of the steps, and the reused wrappers (pointers set only during
    // update_channel); valid while lua_state_ is.
    int update_step_ = 0;
    int update_channel_step_ = 0;
    int call_function_step_ = 0;
    userdata_ptr<channel>* channel_ud_ = nullptr;
    userdata_ptr<message_packet>* packet_ud_ = nullptr;
};

}  // namespace vorn
