// The router's side of a pending login's confirmation: a player cell's bind result (component
// command CMD_SEND_BIND_RESULT: ticket, role id, result code) on the router's link to that cell.
//
// Taken only while pending registration is on, and only from a cell link (a bind result on any
// other link is dropped with a "[LinkGuard]" warning). The confirming cell is the cell at the
// other end of the link, whatever the message says. The pending login of the ticket and role id
// leaves the pending-bind registry (nothing pending: "[P10Recv] ... unknown pending, ignored")
// and its time-out is cancelled; then:
//   result not 0                       the client connection is closed ("[P10Recv] bind rejected")
//   no player cell chosen for it yet   this cell becomes its cell ("[P10Bind] no target")
//   another cell was chosen            the client connection is closed ("[P10Bind] target mismatch")
//   this cell was chosen               the client channel is registered, bound to this cell and
//                                      the login completed (channel::handle_client_register; a
//                                      connection closed meanwhile completes nothing)
//
// Threads: the registry's threads (one link's frames one at a time); the pending-bind registry,
// the channel table and the directory guard themselves, the limiter is atomic.
#pragma once

namespace vorn {

class channel;
class message_packet;

class bind_result_handler {
public:
    // The body of a bind result read after its component header, which arrived on the link
    // whose channel is `link`.
    static void handle(const channel& link, message_packet& packet);
};

}  // namespace vorn
