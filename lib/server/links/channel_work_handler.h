// The work handler of the cell's and the master's inner listener (routers, cells and operator
// consoles) and of the cell's link to the master. Every frame passes its frame filter before it
// may be queued on the connection's channel:
//   - keep-alive, hello and welcome: the inner link protocol (channel_work_handler_base.h);
//   - console frames (types 5 and 6): an operator console's correctly signed frame opens a
//     console channel (server id 0, type console, a fresh id, the peer's socket address and
//     port) bound to this connection, which becomes the connection's channel, and the frame is
//     queued on it; every signed frame opens one, so each answer goes back through the channel
//     of the frame it answers. The first one cancels the connect timer, so a console that never
//     signs correctly is closed 5 s after it connected. A frame the master or a cell relays
//     passes only on a link registered as that peer (else dropped with a warning); every other
//     console frame is dropped and the connection stays open;
//   - everything else goes on to the connection's channel (dropped while it has none).
// A frame cut short, or a hello whose id is not an unsigned 32-bit decimal, logs
// "!!!channel_work_handler filter_message_impl error " and closes the connection (17).
//
// Console channels: a connection keeps the console channels it opened, at most
// kMaxConsoleChannels (at the bound the oldest is retired: marked Closed, for the tick to remove,
// as are all of them when the connection closes).
//
// Threads: as base_work_handler; the console channel list is the connection's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/links/channel_work_handler_base.h"

namespace vorn {

class channel_work_handler : public channel_work_handler_base<channel_work_handler> {
public:
    static constexpr channel::AttachHandlerType kAttachType = channel::Default;
    // The inner listener admits only the addresses of serverapp.general.inner_allow (its
    // dialled link to the master is not checked).
    static constexpr bool kChecksInnerAllow = true;
    // Console channels one connection keeps open.
    static constexpr std::size_t kMaxConsoleChannels = 1024;

    // 0: queue the frame on the connection's channel; MSG_PROCESSED: consumed or dropped;
    // MSG_CONTEXT_NULL: a welcome without a channel; MSG_ERROR_UNKNOW: the frame could not be
    // read (logged).
    network_message_status filter_message_impl(connection_type& connection, const std::uint8_t* data,
                                               std::size_t length);

    // The base close hook, then every console channel of the connection is marked Closed.
    void on_close_impl(const error_code& ec);
    void on_clear_impl();
    void on_release_impl();

private:
    network_message_status filter_frame(connection_type& connection, const std::uint8_t* data, std::size_t length);
    // Binds a new console channel and makes it the connection's channel.
    void open_console_channel(connection_type& connection);

    std::deque<std::weak_ptr<channel>> console_channels_;  // oldest first
};

// Makes channel work handlers and plain TCP sockets for the transport's handler pools.
class channel_work_handler_allocator {
public:
    channel_work_handler* make_handler() { return new channel_work_handler(); }
    boost::asio::ip::tcp::socket* make_socket(boost::asio::io_service& io) {
        return new boost::asio::ip::tcp::socket(io);
    }
};

}  // namespace vorn
