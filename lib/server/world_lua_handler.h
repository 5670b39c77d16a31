// The process-wide Lua host. Every program has one (created before main runs); only the cell
// starts it. Start-up and stop run on the main thread, script calls in between on the tick thread.
#pragma once

struct lua_State;

namespace vorn {

class world_lua_handler {
public:
    static world_lua_handler& instance();

    world_lua_handler(const world_lua_handler&) = delete;
    world_lua_handler& operator=(const world_lua_handler&) = delete;

    // When a Lua state exists: calls the scripts' global vorn_shutdown (if they define one; a
    // failed call is logged), then closes the state and forgets it. Without a state (never
    // started, or already stopped) it does nothing.
    void stop();

private:
    world_lua_handler() = default;

    lua_State* L_ = nullptr;
};

}  // namespace vorn
