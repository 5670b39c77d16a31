// Who sent an inner message is judged by the link it arrived on, never by bytes inside it:
// - the master's component messages (add-component, login statistics, load view) are taken
//   only from the link this process dialled to its master, and so are console commands in a
//   cell;
// - the master takes login reports only from router links, and a console answer only from a
//   cell link that is a target of that console task.
// A message from any other link is dropped with one rate-limited "[LinkGuard]" warning.
//
// Threads: any (the tick thread in the cell and the master, the registry's threads in the
// router); the limiter and the total are atomic.
#pragma once

namespace vorn {

class channel;
class components;

class link_guard {
public:
    // The channel is the link to the master that the registry dialled (its key is the master
    // component's channel key). Never true in the master itself.
    static bool is_master_link(components& registry, const channel& ch);
    // is_master_link, or the drop line for `message` and false.
    static bool from_master(components& registry, const channel& ch, const char* message);
    // The warning "[LinkGuard] drop <message> -- expected:<expected> link:<channel key>
    // total:<drops so far>", at most 600 a minute, with a summary of the suppressed lines.
    static void drop(const char* message, const char* expected, const channel& ch);
};

}  // namespace vorn
