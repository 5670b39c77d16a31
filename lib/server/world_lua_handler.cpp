/*
 * Shuts down the process-wide Lua host, which is a function-local singleton; stop gives the
 * scripts one last call before the state is closed.
 */
#include "server/world_lua_handler.h"

#include <lua.hpp>

#include "helper/boost_logger.h"

namespace vorn {

world_lua_handler& world_lua_handler::instance() {
    static world_lua_handler handler;
    return handler;
}

void world_lua_handler::stop() {
    if (L_ == nullptr) return;
    lua_getglobal(L_, "vorn_shutdown");
    if (lua_isfunction(L_, -1)) {
        const int ret = lua_pcall(L_, 0, 0, 0);
        if (ret != LUA_OK) {
            const char* msg = lua_tostring(L_, -1);
            VORN_LOG(error) << "调用vorn_shutdown失败 -- lua_pcall ERROR! return:" << ret
                            << " msg: " << (msg != nullptr ? msg : "");
        }
    }
    // Resetting L_ makes a second stop return at once.
    lua_close(L_);
    L_ = nullptr;
}

}  // namespace vorn
