// The base of the inner link handlers (channel_work_handler: the cell's and the master's inner
// listener and the cell's link to the master; router_inner_work_handler: the router's links to
// the master and the cells). On top of the connection handler base it runs the inner link
// protocol (inner_link_protocol.h):
//
// - dialling side: the registry registers the peer's channel (a component peer in state
//   Connecting), hands its key to the connection (network::client::connect does, through
//   set_data) and dials. When the connection opens, on_open_impl binds that channel
//   (ConnectOk), starts the keep-alive and says hello. A dialled connection whose key names no
//   channel in Connecting (none, or one another dial has already bound) is closed, so two dials
//   never bind one channel.
// - accepting side: on_open_impl admits the peer and arms the 5 s connect timer;
//   handle_message_common_part registers the peer on its hello (channel and component), answers
//   welcome and starts the keep-alive. A peer the registry refuses (a clash), and a hello whose
//   type is not master, router or cell, is closed once its queued output is written, without
//   welcome, and nothing is registered.
// - both sides: the link's own channel (the dialled one, or the one its hello registered) is
//   marked Closed when the connection closes, whatever key the connection was moved to since
//   (a signed console frame moves it to a console channel), so the tick removes the channel and
//   the peer's component.
// - both sides: a keep-alive (a frame of type 0) re-arms the connection's session timer, and
//   only a keep-alive does; each end sends one every 10 s while the link is open. The
//   keep-alive stops when the link closes (before the close hook runs, whatever hook the
//   WorkHandler has) and its timer goes when the handler returns to its pool.
//
// What a WorkHandler uses:
//   on_open_impl                  its open hook (a replacement calls this one first)
//   handle_message_common_part    keep-alive, hello and welcome frames, for a frame hook that
//                                 has read the type byte into the packet's type_; results
//                                 MSG_PROCESSED (handled), MSG_CONTEXT_NULL (a welcome on a
//                                 connection without a channel), MSG_NONE (not for this step);
//                                 throws std::runtime_error on a frame cut short or a hello
//                                 whose id is not an unsigned 32-bit decimal
//   hello, welcome                queue the message and start writing
//   take_welcome                  a welcome's module stored in the link's channel
//   start_ping_timer, cancel_ping_timer
//   on_close_impl, on_clear_impl, on_release_impl
//                                 the base hooks, and the link's own channel closed or forgotten
//                                 (a replacement calls these first, or closes the link's channel
//                                 itself)
//
// Threads: as base_work_handler: every operation runs on the connection's work thread (the
// keep-alive timer lives on the work service). Registration uses the thread-safe channel
// manager and registry; a dialled channel is claimed in one step under the channel's own lock.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "helper/boost_logger.h"
#include "message/compose_msg_filter.h"
#include "server/channel/channel.h"
#include "server/channel/channel_link.h"
#include "server/channel/channel_mgr.h"
#include "server/inner/inner_component_message.h"
#include "server/links/base_work_handler.h"
#include "server/links/inner_link_protocol.h"
#include "server/packet/message_packet.h"
#include "server/registry/components.h"
#include "shared/define.h"

namespace vorn {

template <class WorkHandler>
class channel_work_handler_base
    : public base_work_handler<WorkHandler, boost::asio::ip::tcp::socket, compose_msg_filter> {
public:
    using base_type = base_work_handler<WorkHandler, boost::asio::ip::tcp::socket, compose_msg_filter>;
    using service_handler_t = typename base_type::connection_type;
    using service_handler_ptr = std::shared_ptr<service_handler_t>;
    using timer_type = typename base_type::timer_type;
    using timer_ptr = typename base_type::timer_ptr;
    using error_code = typename base_type::error_code;

    // Base open, admission and first read; then, on a dialled link, the channel named by
    // get_data() is bound, the keep-alive started and hello said.
    void on_open_impl(service_handler_t& connection, error_code& ec) {
        base_type::on_open_impl(connection, ec);
        if (ec) return;
        this->start_read(connection);
        if (this->stopped_ || this->context_.empty()) return;
        if (!claim_dialled_channel(connection)) {
            inner_link::log_dialled_without_channel(this->context_);
            this->close(connection, true);
            return;
        }
        start_ping_timer(connection.shared_from_this());
        hello(connection);
    }

    network_message_status handle_message_common_part(service_handler_t& connection, message_packet& packet) {
        if (packet.type_ == NETWORK_MESSAGE_NULL) {
            connection.reset_session_expiry();
            return MSG_PROCESSED;
        }
        if (packet.type_ != NETWORK_MESSAGE_TYPE_COMPONENT) return MSG_NONE;
        const inner_message::component_header header = inner_message::read_component_header(packet);
        switch (header.command) {
            case CMD_WELCOME: {
                std::shared_ptr<channel> ch = channel_mgr::instance().find_channel(this->context_);
                if (!ch) return MSG_CONTEXT_NULL;
                take_welcome(*ch, header);
                return MSG_PROCESSED;
            }
            case CMD_HELLO:
                register_peer(connection, packet, header);
                return MSG_PROCESSED;
            default:
                return MSG_NONE;
        }
    }

    void hello(service_handler_t& connection) {
        VORN_LOG(normal) << "--- say hello! ---";
        connection.send(inner_link::hello_payload());
    }

    void welcome(service_handler_t& connection) {
        VORN_LOG(normal) << "--- response welcome!";
        connection.send(inner_link::welcome_payload());
    }

    // Arms (or re-arms) the keep-alive 10 s from now; the wait holds the connection.
    void start_ping_timer(const service_handler_ptr& connection) {
        if (!ping_timer_) ping_timer_ = std::make_shared<timer_type>(connection->work_service());
        ping_timer_->expires_after(inner_link::kKeepAliveInterval);
        ping_timer_->async_wait([this, connection](const error_code& ec) { on_ping(connection, ec); });
    }

    // Ends a pending keep-alive wait (operation aborted); the timer object stays.
    void cancel_ping_timer() {
        if (ping_timer_) ping_timer_->cancel();
    }

    // The base close hook (the channel named by get_data() marked Closed), then the link's own
    // channel too when get_data() has moved on to another one.
    void on_close_impl(const error_code& ec) {
        base_type::on_close_impl(ec);
        if (!link_key_.empty() && link_key_ != this->context_) {
            if (const std::shared_ptr<channel> ch = channel_mgr::instance().find_channel(link_key_))
                ch->on_connection_closed(&this->self());
        }
        link_key_.clear();
    }
    void on_clear_impl() {
        base_type::on_clear_impl();
        link_key_.clear();
    }
    void on_release_impl() {
        base_type::on_release_impl();
        link_key_.clear();
    }

    // Transport hooks, ahead of the WorkHandler's own: the keep-alive stops before the close
    // hook runs, and its timer is dropped with the connection's other I/O objects.
    void on_close(const error_code& ec) {
        cancel_ping_timer();
        base_type::on_close(ec);
    }
    void on_release() {
        cancel_ping_timer();
        ping_timer_.reset();
        base_type::interface_type::on_release();
    }

protected:
    ~channel_work_handler_base() { cancel_ping_timer(); }

    // A welcome on the link's channel: the accepting peer's module becomes the channel's.
    static void take_welcome(channel& ch, const inner_message::component_header& header) {
        VORN_LOG(normal) << "--- receive welcome";
        ch.set_component_module(static_cast<COMPONENT_MODULE>(header.source_module));
    }

private:
    // The channel of a dialled link, taken only while it waits in Connecting.
    bool claim_dialled_channel(service_handler_t& connection) {
        std::shared_ptr<channel> ch = channel_mgr::instance().find_channel(this->context_);
        if (!ch || !ch->is_component_peer() || !ch->bind_if_connecting(connection)) return false;
        link_key_ = this->context_;
        return true;
    }

    // A hello on an accepted link: the peer's channel (keyed by the peer's socket address and
    // port) and component (with the announced address and port) are registered, unless the
    // registry refuses the component or the hello is not a component's; a link that is
    // registered already drops it.
    void register_peer(service_handler_t& connection, message_packet& packet,
                       const inner_message::component_header& header) {
        const std::string address = this->remote_endpoint_.address().to_string();
        if (!this->context_.empty()) {
            inner_link::log_second_hello(this->context_, address);
            return;
        }
        this->cancel_client_connect_timer();
        const inner_link::hello_request request = inner_link::read_hello(packet, header);
        if (!inner_link::is_component_type(header.source_type)) {
            inner_link::log_not_a_component(header.source_type, address);
            connection.close_after_send_all();
            return;
        }
        auto ch = std::make_shared<channel>(request.body.server_id, static_cast<COMPONENT_TYPE>(header.source_type),
                                            header.source_id, address, this->remote_endpoint_.port(), true);
        ch->set_component_module(static_cast<COMPONENT_MODULE>(header.source_module));
        const component_ptr peer = inner_link::hello_component(request, ch->get_channel_key());
        components::log_component_info("--- receive hello! from app", peer);
        if (components::instance().add_component(peer)) {
            connection.close_after_send_all();
            return;
        }
        ch->set_service_handler(connection);
        channel_mgr::instance().register_channel(ch);
        this->context_ = ch->get_channel_key();
        link_key_ = this->context_;
        components::instance().broadcast_add_component_msg(peer);
        welcome(connection);
        start_ping_timer(connection.shared_from_this());
    }

    // A keep-alive wait ended: unless it was cancelled, re-armed meanwhile, or the link is
    // closing, one keep-alive is sent and the wait armed again.
    void on_ping(const service_handler_ptr& connection, const error_code& ec) {
        if (ec == boost::asio::error::operation_aborted) return;
        if (this->stopped_ || connection->stopped()) return;
        if (!ping_timer_ || ping_timer_->expiry() > timer_type::clock_type::now()) return;
        connection->send(inner_link::keep_alive_payload());
        start_ping_timer(connection);
    }

    timer_ptr ping_timer_;
    // The key of the link's own channel: the dialled channel it claimed, or the channel its
    // hello registered; empty before either.
    std::string link_key_;
};

}  // namespace vorn
