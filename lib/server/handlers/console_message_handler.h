// Handlers of queued console messages: commands (type 5) and straight messages (type 6).
//
// In the master (type 5):
// - from an operator console (source type 4, admitted by its signature): the command text goes
//   to every cell of the target server id, of the target module (0: every module), as a
//   console task (command 200 with the task id) whose commander is the console's channel. A
//   command too large to be sent under the string hard limit, or no connected target cell,
//   answers "failed" at once; the task counts only the cells the command was sent to. At most 20 tasks are open (the
//   oldest goes); the master's tick drops tasks older than 20 s.
// - from a cell (source type 6), only on a cell link that is a target of that task: 201 counts
//   the cell done and answers "ok" once every target has; 202 relays the cell's result each
//   time; 203 answers "failed" and ends the task. Answers to a task that has ended are not
//   relayed.
// In a cell (type 5), only from its master link (source type 1): a command 200 for the cell's
// group id and module (or module 0) runs the scripts' vorn_call_function and answers the master
// with 201 (empty result or "0"), 202 (the result) or 203 (the call failed, or the result is
// too large to be sent under the string hard limit). In the router: nothing.
//
// Straight messages (type 6) from a console to this cell's group id and module go to the scripts
// (vorn_update_channel) positioned at the command text; nothing is answered.
//
// Threads: the tick thread (dispatch), the same thread as the master's tick that times out the
// console tasks. Throws on a short packet.
#pragma once

namespace vorn {

class channel;
class message_packet;
struct handler_context;

class console_message_handler {
public:
    static void handle_console_msg(handler_context& ctx, channel& ch, message_packet& packet);
    static void handle_straight_console_msg(handler_context& ctx, channel& ch, message_packet& packet);
};

}  // namespace vorn
