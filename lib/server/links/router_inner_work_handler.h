// The work handler of every link a router dials: the link to the master and one link to each
// cell the master announces. The registry registers the peer's channel (Connecting) and dials
// with its key; the inner link protocol (channel_work_handler_base.h) binds the channel on open,
// says hello and keeps the link alive. The router has no tick and queues nothing from these
// links: every frame is handled at once on the link's work thread (a registry thread).
//
// Frames, by type byte:
//   0  keep-alive: re-arms the connection's session timer
//   1  component message: source type, module, id and command read, then the link's channel
//      looked up (none: MSG_CONTEXT_NULL, the link closes, whatever the command):
//        101 welcome: the peer's module stored in the channel ("--- receive welcome")
//        102 add-component, 104 login statistics, 105 load view: component_message_handler,
//            which takes them only from the master link
//        106 bind result: bind_result_handler (only from a cell link, pending registration on)
//        any other command: ignored
//   2, 4, 7, 8 (game relays, task transfer, multicasts): cell_relay
//   any other: the warning "router_inner_work_handler recieve wrong message type:" and the type
//   byte as one raw character
// A frame cut short or an id that is not a number ends that frame only: the error line
// "!!!router_inner_work_handler handle_message_impl error <what>" (or "...error2"), and the link
// stays open. An empty frame closes the link (MSG_ERR_SIZE).
//
// Close: the channel and the peer's component go at once (the master link is dialled again by
// the registry's re-dial timer; a cell link only when the master announces the cell again),
// unless the channel is bound to another live link by then (a dial that lost to another).
//
// Threads: as base_work_handler: every hook runs on the link's work thread; the registry, the
// directory and the channel table guard themselves.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/links/channel_work_handler_base.h"

namespace vorn {

class router_inner_work_handler : public channel_work_handler_base<router_inner_work_handler> {
public:
    static constexpr channel::AttachHandlerType kAttachType = channel::RouterInner;

    // MSG_HANDLE_SUCCESS for every frame handled, dropped or failed; MSG_ERR_SIZE for an empty
    // frame; MSG_CONTEXT_NULL for a component message on a link whose channel is gone.
    network_message_status handle_message_impl(connection_type& connection, const std::uint8_t* data,
                                               std::size_t length);
    // Stops the link, then removes its channel and the peer's component (no line).
    void on_close_impl(const error_code& ec);

private:
    network_message_status handle_frame(connection_type& connection, message_packet& packet);
    network_message_status handle_component_msg(message_packet& packet);
};

// Makes router inner work handlers and plain TCP sockets for the registry's outbound client.
class router_inner_work_handler_allocator {
public:
    router_inner_work_handler* make_handler() { return new router_inner_work_handler(); }
    boost::asio::ip::tcp::socket* make_socket(boost::asio::io_service& io) {
        return new boost::asio::ip::tcp::socket(io);
    }
};

}  // namespace vorn
