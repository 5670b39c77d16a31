/*
 * Provides the process's one handler context and the channel send that handlers use to reach a
 * channel by key.
 */
#include "server/handlers/handler_context.h"

#include <memory>
#include <utility>

#include "server/channel/channel.h"
#include "server/channel/channel_mgr.h"
#include "server/directory/proxy_mgr.h"
#include "server/lua/world_lua_handler.h"
#include "server/registry/components.h"
#include "shared/console_task_complete_checker.h"

namespace vorn {

handler_context& handler_context::process() {
    // A function-local static, so the four instances are bound on the first call and every later
    // call returns the same context.
    static handler_context context{components::instance(), proxy_mgr::instance(),
                                   util::console_task_complete_checker::instance(), world_lua_handler::instance()};
    return context;
}

bool handler_context::send_to(const std::string& key, network::io_buffer&& buffer) {
    // Resolved at send time through the channel table. A key with no live channel returns false,
    // and the buffer is dropped unsent.
    const std::shared_ptr<channel> ch = channel_mgr::instance().find_channel(key);
    if (!ch) return false;
    ch->send_buffer(std::move(buffer));
    return true;
}

}  // namespace vorn
