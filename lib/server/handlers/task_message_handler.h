// The handler of queued task messages (type 4); the branch is chosen by the kind of the peer
// whose link the message came on, then by the task type (the byte after the type):
//
//   cell link (the master)
//     4 TASK_TYPE_REQUEST_APP  the scripts get the packet at its content; then the request is
//                              forwarded (task type 1, the channel's module and id, the
//                              content) to the next connected cell of the packet's destination
//                              module, or, without one, the warning "handle_task_msg transfer
//                              component is not exist!!!" and {"Code":100} back on the channel
//     2 TASK_TYPE_RESPONSE     the content, as a game message from the channel's cell, to the
//                              registered target cell (nothing when it is not registered)
//   router link (the cell)
//     1 TASK_TYPE_REQUEST      the scripts get the packet at its content, the source module and
//                              cell id stored as its destination module and source id
//   anything else: nothing
//
// Threads: the tick thread (dispatch). Throws on a short packet or an id that is not a number.
#pragma once

namespace vorn {

class channel;
class message_packet;
struct handler_context;

class task_message_handler {
public:
    static void handle_task_msg(handler_context& ctx, channel& ch, message_packet& packet);
};

}  // namespace vorn
