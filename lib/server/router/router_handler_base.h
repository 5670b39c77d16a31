// The work handler of a player connection to the router, plain TCP (router_handler) or TLS
// (ssl_work_handler): the WebSocket upgrade, the dispatch of the client's messages (formats in
// client_message.h), the heartbeat, the login and the close.
//
// Messages: every message is first offered to the WebSocket upgrade until one upgrade has
// succeeded (its 101 reply is queued raw by the filter); then by its first byte:
//   heartbeat (0)  re-arms the session timer; nothing is sent;
//   login (3)      command CMD_CLIENT_REGISTER and a role id that client_message::valid_role_id
//                  admits, else {"Code":106} and the connection closes after the reply;
//                  with pending registration off the client channel is made, bound, registered,
//                  named by get_data() and the login completed (channel::handle_client_register,
//                  which answers "ok"); with it on the channel is made and bound but not
//                  registered, "ok" is sent at once and the login waits in the pending-bind
//                  registry under a new ticket for at most 15 s ("[P10Timeout]", then the
//                  connection closes); a full registry closes the connection of its oldest login;
//   game frame (2)  routed to its cell (client_routing.h) under the role id of the connection's
//                  login; a frame the routing cannot deliver closes the connection or is
//                  dropped as client_routing.h says.
// Any other result than MSG_HANDLE_SUCCESS or MSG_HOLD closes the connection (the base's read
// loop). A message that ends inside a field gives MSG_ERROR_UNKNOW after an error line.
//
// One login at a time: a connection holds one client channel, made by its login (get_data()
// names it). A login frame of the role that is logged in (its login completed, also by a bind
// confirmation) completes that login again on the same channel ("ok", no kick of itself). Any
// other login frame first ends the connection's login as
// a logout does, the connection staying open (end_login: a pending login leaves the registry
// with its time-out; the channel lets the connection go without closing it, so no {"Code":105}
// and no "[ConnClose]"; a completed login is logged out: directory entry, master, "Role.logout"
// to the player cell, and its channel leaves the channel manager); then the new login is made
// as above. So a login of the role whose login is pending replaces it under a new ticket.
//
// Close (on_close_impl): the pending login leaves the registry (its time-out cancelled), the
// client channel is marked closed (so that a bind confirmation still in flight completes no
// login for it), the "[ConnClose]" line is written (not for a handler that never opened: an
// accept aborted by the listener's stop), the channel, when registered, logs its player out
// (only while the directory entry still names it: user_logout) and leaves the channel manager.
//
// Player connections take serverapp.general.client_send_queue_limit_bytes as their send budget
// and are closed at once when a send goes over it. At most
// serverapp.general.client_connections_per_address of them are open at once from one address
// (admission at accept, base_work_handler.h); a connection leaves its address's count at close.
//
// A player's share: every frame read from the player takes a token of the connection's bucket
// (client_frame_bucket.h: serverapp.general.client_frame_burst at first, refilled at
// client_frame_rate a second) once its head is known, before anything of it is unmasked,
// inflated, copied or skipped, through the filter's gate: game frames, logins, heartbeats and, on
// WebSocket, pings, pongs, text frames and frames of an unknown opcode. Keep-alives are free
// within an allowance of their own, as large as the bucket (client_frame_burst at first, refilled
// at client_frame_rate a second; off with the bucket): a plain heartbeat (not compressed, the
// type byte alone) and a WebSocket ping or pong of at most kKeepAlivePayload bytes; beyond it a
// keep-alive takes a token like any frame. The WebSocket upgrade takes none, and a frame that
// ends the connection (a close frame, a size or format error) acts at once. A heartbeat, once
// decoded, re-arms the session timer (a compressed one too), never a ping or pong; so does a
// resumption from a pause, whatever frame waited. A frame without a token stays unread and
// undecoded in the read buffer (reading pauses) until the token timer, on the connection's work
// service, resumes the connection. A game frame whose cell link is over its send budget is held
// (MSG_HOLD, decoded, keeping only its bytes) until the link has drained below half its budget
// and the frame fits, or closed (client_routing.h); the token timer then looks at the peer every
// kPeerWatch. Both pauses write the rate-limited "[ClientPause]" line; while paused the session
// timer closes nothing, and it starts afresh when reading resumes (the router's own delay never
// counts against a player); nothing is dropped while the peer is connected. A connection whose
// peer has closed or reset it (the socket's TCP state, at each wake of the token timer) is closed
// with its unread frames dropped and counted in its "[ConnClose]" line.
//
// Threads: every hook, the time-out of a pending login and the token timer run on the
// connection's work thread, so the handler's own fields need no lock; a drained link resumes
// the connection from any thread (through a weak reference to it). The channel manager, the
// pending-bind registry, the directory and the component registry are shared with the other
// work threads and the registry's threads and guard themselves.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "helper/boost_logger.h"
#include "message/game_msg_filter.h"
#include "network/io_buffer.h"
#include "network/websocket_protocol.h"
#include "server/channel/channel.h"
#include "server/channel/channel_link.h"
#include "server/channel/channel_mgr.h"
#include "server/config/server_config.h"
#include "server/links/base_work_handler.h"
#include "server/packet/message_packet.h"
#include "server/router/client_close.h"
#include "server/router/client_frame_bucket.h"
#include "server/router/client_login.h"
#include "server/router/client_message.h"
#include "server/router/client_pause.h"
#include "server/router/client_routing.h"
#include "server/router/forward_latency.h"
#include "server/router/router_pending_registry.h"
#include "shared/define.h"

namespace vorn {

template <class WorkHandler, class Socket_Service>
class router_handler_base : public base_work_handler<WorkHandler, Socket_Service, game_msg_filter>,
                            private base_msg_filter::frame_gate {
public:
    using base_type = base_work_handler<WorkHandler, Socket_Service, game_msg_filter>;
    using typename base_type::connection_type;
    using typename base_type::error_code;

    // Room for the 101 reply of the WebSocket upgrade.
    static constexpr std::size_t kHandshakeReplyCapacity = 4096;
    // How often a connection held for its cell link looks at its peer.
    static constexpr std::chrono::seconds kPeerWatch{1};
    // The largest WebSocket ping or pong that is a keep-alive.
    static constexpr std::size_t kKeepAlivePayload = 125;

    // Players: their own send budget, and closed when a send goes over it; at most
    // serverapp.general.client_connections_per_address at once from one address.
    static constexpr bool kCloseOverSendBudget = true;
    static constexpr bool kBoundsConnectionsPerAddress = true;
    static std::uint64_t send_queue_limit_bytes() {
        return server_config::instance().general_param_.client_send_queue_limit_bytes_;
    }

    // Reset for a new connection: a pooled handler sniffs its next client's protocol afresh, and
    // its bucket and its keep-alives' allowance, as large as the bucket, are full.
    void on_clear_impl() {
        this->filter_.clear();
        ishandshake_ = false;
        login_.reset();
        pending_ticket_.clear();
        const general_param& g = server_config::instance().general_param_;
        const client_frame_bucket::clock::time_point now = client_frame_bucket::clock::now();
        bucket_.reset(g.client_frame_burst_, g.client_frame_rate_, now);
        keep_alives_.reset(g.client_frame_burst_, g.client_frame_rate_, now);
        dropped_frames_ = 0;
        base_type::on_clear_impl();
    }

    // The next frame, through the bucket: a frame without a token stays unread and undecoded.
    network_message_status read_frame_impl(connection_type& connection) {
        return this->filter_.read(connection.read_buffer(), this->frame_, this);
    }

    // A connection dropped with its services was never closed: its pending login leaves the
    // registry here, and the token timer and the reader go, so that nothing outlives the services
    // it waits on. No wait is pending any more (each holds the connection).
    void on_release_impl() {
        base_type::on_release_impl();
        cancel_token_timer();
        token_timer_.reset();
        reader_.reset();
        if (!pending_ticket_.empty()) {
            router_pending_registry::entry taken;
            pending_registry().take_raw(pending_ticket_, taken);
        }
        pending_ticket_.clear();
        login_.reset();
    }

    // MSG_HANDSHAKE_SUCCESS when `data` is a WebSocket upgrade request and its 101 reply is
    // queued; MSG_ERR_HANDSHAKE when it is one that fails; MSG_NONE when it is not one or the
    // upgrade is already done.
    network_message_status handshake(const std::uint8_t* data, std::size_t length) {
        if (ishandshake_) return MSG_NONE;
        const std::string request(reinterpret_cast<const char*>(data), length);
        if (!network::websocket::websocket_protocol::is_websocket_protocol(request)) return MSG_NONE;
        network::io_buffer reply(kHandshakeReplyCapacity);
        if (!network::websocket::websocket_protocol::handshake(request, reply)) {
            VORN_LOG(error) << "!!!work_handler handshake fail" << peer_address();
            return MSG_ERR_HANDSHAKE;
        }
        ishandshake_ = true;
        this->load_to_send_queue(std::move(reply));
        return MSG_HANDSHAKE_SUCCESS;
    }

    network_message_status handle_message_impl(connection_type& connection, const std::uint8_t* data,
                                               std::size_t length) {
        if (length == 0) return MSG_ERR_SIZE;
        const network_message_status upgraded = handshake(data, length);
        if (upgraded == MSG_HANDSHAKE_SUCCESS) return MSG_HANDLE_SUCCESS;
        if (upgraded != MSG_NONE) return upgraded;
        const std::uint64_t start_us = forward_latency::gate_on() ? forward_latency::now_us() : 0;
        try {
            message_packet packet(length, data);
            return dispatch(connection, packet, start_us);
        } catch (const std::exception& e) {
            VORN_LOG(error) << "!!!router_handler handle_message_impl error " << e.what();
        } catch (...) {
            VORN_LOG(error) << "!!!work_handler handle_message_impl error2";
        }
        return MSG_ERROR_UNKNOW;
    }

    void on_close_impl(const error_code& ec) {
        const std::shared_ptr<channel> ch = std::move(login_);
        drop_pending_login();
        if (ch) ch->on_connection_closed(&this->self());

        if (this->connection_ != nullptr)
            log_conn_close(ec, peer_address(), this->remote_endpoint_.port(), ishandshake_, dropped_frames_);
        if (ch) user_logout(ch->get_channel_key());

        ishandshake_ = false;
        this->stop_link();
        cancel_token_timer();
        if (ch) remove_registered(*ch);
    }

protected:
    ~router_handler_base() = default;

    // The peer's address as text; "?" when it cannot be written.
    std::string peer_address() const {
        try {
            return this->remote_endpoint_.address().to_string();
        } catch (const std::exception&) {
            return "?";
        }
    }

private:
    // Throws when the message ends inside a field.
    network_message_status dispatch(connection_type& connection, message_packet& packet, std::uint64_t start_us) {
        client_message::client_frame frame;
        const network_message_status read = client_message::read_client_frame(packet, frame);
        if (read == MSG_TYPE_LOGIN_CMD_ERROR) {
            pending_registry().note_login_fail(0);
            VORN_LOG(warning) << "!!! client login cmd error, cmd: " << frame.command;
            return read;
        }
        if (read == MSG_CLIENT_MSG_FORMAT_ERROR) {
            VORN_LOG(warning) << "!!! client message type error, from: " << static_cast<unsigned>(frame.source_type)
                              << " to: " << static_cast<unsigned>(frame.destination_type);
            return read;
        }
        if (read != MSG_NONE) return read;
        if (frame.type == NETWORK_MESSAGE_NULL) {
            connection.reset_session_expiry();
            return MSG_HANDLE_SUCCESS;
        }
        if (frame.type == NETWORK_MESSAGE_TYPE_LOGIN) return login(connection, frame.role_id);
        return route_game_frame(connection, frame, start_us);
    }

    // A keep-alive takes from its allowance first, then a token like any frame; without either
    // the frame stays unread, and the token timer resumes the connection once one has accrued.
    bool admit(const base_msg_filter::frame_head& head) override {
        const client_frame_bucket::clock::time_point now = client_frame_bucket::clock::now();
        const bool keep_alive = is_keep_alive(head);
        if (keep_alive && keep_alives_.take(now)) return true;
        if (bucket_.take(now)) return true;
        client_frame_bucket::clock::duration wait = bucket_.wait(now);
        if (keep_alive) wait = std::min(wait, keep_alives_.wait(now));
        watch_pause(*this->connection_, wait, true);
        log_client_pause(peer_address(), this->remote_endpoint_.port(), client_pause_reason::frame_rate);
        return false;
    }

    // A plain heartbeat (recognised from its bytes: not compressed, the type byte alone), or a
    // small WebSocket ping or pong.
    static bool is_keep_alive(const base_msg_filter::frame_head& head) {
        using carrier = base_msg_filter::frame_head::carrier;
        switch (head.kind) {
        case carrier::frame:
            return !head.compressed() && head.stored == 1 && head.first == NETWORK_MESSAGE_NULL;
        case carrier::ws_ping:
        case carrier::ws_pong:
            return head.stored <= kKeepAlivePayload;
        default:
            return false;
        }
    }

    // The token timer wakes the paused connection after `after`. A connection whose peer has
    // gone meanwhile is closed, its unread frames dropped; any other resumes (`resume`), or is
    // looked at again kPeerWatch later while its reading stays paused. Only the wait armed last
    // acts: a wake that had completed before a later wait was armed (the timer's cancel cannot
    // take it back) finds another generation and does nothing.
    void watch_pause(connection_type& connection, client_frame_bucket::clock::duration after, bool resume) {
        if (!token_timer_) token_timer_ = std::make_shared<boost::asio::steady_timer>(connection.work_service());
        token_timer_->expires_after(after);
        const std::uint64_t generation = ++watch_generation_;
        token_timer_->async_wait(
            [this, held = connection.shared_from_this(), resume, generation](const boost::system::error_code& ec) {
                if (ec == boost::asio::error::operation_aborted || generation != watch_generation_) return;
                if (this->stopped_ || !held->reading_paused()) return;
                if (const error_code gone = peer_gone(*held)) {
                    dropped_frames_ = (this->holding_ ? 1 : 0) + this->filter_.drop_whole_frames(held->read_buffer());
                    this->close(*held, true, gone);
                } else if (resume) {
                    held->resume_reading();
                } else {
                    watch_pause(*held, kPeerWatch, false);
                }
            });
    }

    // Whether the peer has closed (end of file: its FIN came) or reset the connection, from the
    // socket's TCP state; no error while it is connected. Nothing has to be read for it.
    static error_code peer_gone(connection_type& connection) {
        tcp_info info{};
        socklen_t length = sizeof(info);
        const int fd = connection.socket().lowest_layer().native_handle();
        if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return {};
        if (info.tcpi_state == TCP_CLOSE_WAIT) return boost::asio::error::eof;
        if (info.tcpi_state == TCP_CLOSE) return boost::asio::error::connection_reset;
        return {};
    }

    // No wait acts any more, also one whose wake has completed already.
    void cancel_token_timer() {
        ++watch_generation_;
        if (token_timer_) token_timer_->cancel();
    }

    // The connection as the reader a full link resumes; made once per connection.
    const std::shared_ptr<channel_link>& reader(connection_type& connection) {
        if (!reader_) reader_ = std::make_shared<connection_link<connection_type>>(connection, WorkHandler::kAttachType);
        return reader_;
    }

    network_message_status route_game_frame(connection_type& connection, client_message::client_frame& frame,
                                            std::uint64_t start_us) {
        client_route_login login;
        if (login_) login.role_id = login_->get_id();
        login.channel_key = this->context_;
        login.pending_ticket = pending_ticket_;
        client_route_frame routed;
        routed.source_id = std::move(frame.role_id);
        routed.content = std::move(frame.content);
        routed.start_us = start_us;
        routed.reader = &reader(connection);
        const client_route_result result = route_client_game_frame(login, routed);
        if (result.close_now) this->close(connection, true);
        if (result.status == MSG_HOLD) {
            watch_pause(connection, kPeerWatch, false);
            log_client_pause(peer_address(), this->remote_endpoint_.port(), client_pause_reason::link_budget);
        }
        return result.status;
    }

    network_message_status login(connection_type& connection, const std::string& role_id) {
        if (!client_message::valid_role_id(role_id)) {
            log_refused_login(peer_address(), role_id.size());
            this->load_to_send_queue(refused_login_reply());
            this->close(connection, false);
            return MSG_HANDLE_SUCCESS;
        }
        if (login_ && login_->get_id() == role_id && is_registered(*login_)) {
            login_->handle_client_register(true);
            return MSG_HANDLE_SUCCESS;
        }
        if (login_) end_login();
        std::shared_ptr<channel> ch = make_client_channel(role_id, this->remote_endpoint_);
        ch->set_service_handler(connection);
        this->context_ = ch->get_channel_key();
        login_ = ch;
        if (!pending_register_enabled()) {
            this->cancel_client_connect_timer();
            channel_mgr::instance().register_channel(ch);
            ch->handle_client_register(true);
            return MSG_HANDLE_SUCCESS;
        }
        const std::string ticket = make_bind_ticket();
        this->cancel_client_connect_timer();
        pending_ticket_ = ticket;
        ch->send_client_register_ok();
        auto timer = std::make_shared<boost::asio::steady_timer>(connection.work_service());
        router_pending_registry& registry = pending_registry();
        const router_pending_registry::add_result added = registry.add(ticket, role_id, ch, timer);
        if (added.evicted) added.evicted->close_socket();
        registry.start_timeout(timer, ticket, [held = connection.shared_from_this(), ticket](
                                                  router_pending_registry::entry& timed_out) {
            log_pending_timeout(ticket);
            timed_out.ch->close_socket();
        });
        log_pending_login(role_id, ticket);
        return MSG_HANDLE_SUCCESS;
    }

    // Ends the connection's login as a logout does, the connection staying open: the pending
    // login leaves the registry, the channel lets the connection go without closing it, and a
    // registered channel logs its player out (while the directory entry still names it) and
    // leaves the channel manager. A bind confirmation still in flight for the channel finds it
    // unbound and completes nothing (or logs the player out again, channel::handle_client_register).
    void end_login() {
        const std::shared_ptr<channel> ch = std::move(login_);
        drop_pending_login();
        ch->release_service_handler();
        if (!is_registered(*ch)) return;
        logout_session(ch->get_id(), ch->get_channel_key());
        remove_registered(*ch);
    }

    // The pending login, if any, leaves the registry with its time-out.
    void drop_pending_login() {
        if (pending_ticket_.empty()) return;
        router_pending_registry::entry taken;
        if (pending_registry().take_raw(pending_ticket_, taken)) router_pending_registry::cancel_timeout(taken);
        pending_ticket_.clear();
    }

    // Whether the channel manager holds this channel under its key: its login has completed (at
    // once, or by its bind confirmation).
    static bool is_registered(const channel& ch) {
        return channel_mgr::instance().find_channel(ch.get_channel_key()).get() == &ch;
    }

    // The channel leaves the channel manager when it is the one registered under its key.
    static void remove_registered(const channel& ch) {
        if (is_registered(ch)) channel_mgr::instance().remove_channel(ch.get_channel_key());
    }

    bool ishandshake_ = false;
    // The connection's share of frames, the keep-alives' allowance, and the timer that resumes
    // it when a token has accrued or looks at its peer, with the number of the wait armed last.
    client_frame_bucket bucket_;
    client_frame_bucket keep_alives_;
    std::shared_ptr<boost::asio::steady_timer> token_timer_;
    std::uint64_t watch_generation_ = 0;
    // Whole frames left unread when the peer went while reading was paused.
    std::size_t dropped_frames_ = 0;
    std::shared_ptr<channel_link> reader_;
    // The connection's login: its client channel, null before the first login.
    std::shared_ptr<channel> login_;
    // The ticket the login was made pending under; empty when it was completed at once. It stays
    // after the bind confirmation has taken it out of the registry.
    std::string pending_ticket_;
};

}  // namespace vorn
