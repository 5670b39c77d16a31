// The services the handlers of inner messages act on: the component registry, the player
// directory, the console tasks and the script host. The process's handlers use process(),
// built over the process-wide instances; a test may hand the handlers services of its own.
// Channels are always looked up in the process's channel table (channel_mgr::instance()), as
// the directory and the registry do.
//
// Threads: the references never change; each service guards itself as its header says (the
// console tasks and the script host are used on the tick thread only).
#pragma once

#include <string>

#include "network/io_buffer.h"

namespace vorn {

class components;
class proxy_mgr;
class world_lua_handler;
namespace util {
class console_task_complete_checker;
}

struct handler_context {
    components& registry;
    proxy_mgr& directory;
    util::console_task_complete_checker& console_tasks;
    world_lua_handler& scripts;

    // Over the process-wide registry, directory, console tasks and script host.
    static handler_context& process();

    // Sends the buffer on the channel registered under key; false (nothing sent) when there
    // is none.
    static bool send_to(const std::string& key, network::io_buffer&& buffer);
};

}  // namespace vorn
