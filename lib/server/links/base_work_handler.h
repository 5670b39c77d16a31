// The connection handler base under every work handler: open, the connect timer of accepted
// connections, the read loop through the frame filter, the default frame hook that queues a
// frame on the connection's channel, the send queue with one write in flight, and close now
// or after everything queued has been written.
//
// WorkHandler derives from base_work_handler<WorkHandler, Socket_Service, Filter> and
// replaces the _impl hooks it needs (on_open_impl, on_close_impl, on_clear_impl,
// on_release_impl, handle_message_impl, filter_message_impl); the base calls them through
// WorkHandler, so a replaced hook is found without virtual dispatch. A WorkHandler that
// replaces on_open_impl or on_release_impl calls the base version first.
//
// What a WorkHandler declares of its kind:
//   static constexpr channel::AttachHandlerType kAttachType   how its connections bind a
//                                                            channel (required)
//   static std::uint64_t send_queue_limit_bytes()            its send budget (default: the
//                                                            inner links' setting)
//   static constexpr bool kCloseOverSendBudget               a refused send closes the
//                                                            connection at once (default false)
//   static constexpr bool kChecksInnerAllow                  an accepted connection is admitted
//                                                            only from serverapp.general.
//                                                            inner_allow (default false)
//   static constexpr bool kBoundsConnectionsPerAddress       an accepted connection counts
//                                                            against its address's bound
//                                                            (default false)
//
// Admission: when a connection opens, before anything is read from it (a TLS handshake
// included), an accepted connection passes the admission at accept (accept_admission.h) its
// WorkHandler asks for, and is closed at once when refused; a dialled connection (get_data()
// set before it opened) is never checked there. Then start_read checks the black list.
//
// Bounds: a send that would take the bytes the connection holds (send_budget.h: handed over
// and not yet queued, or queued and not yet written) over the budget is refused (4) with a
// "[SendBudget]" warning; a sender on another thread is refused on its own thread, before the
// payload is compressed or handed over (a packet shared with other connections counts its
// whole frame against each of them). A frame queued on a channel whose receive queues are full
// makes the connection stop reading (the rest stays in the read buffer) until the drain
// resumes it.
//
// Threads: every operation runs on the connection's work thread (the transport posts open,
// read completion, write completion and close there; senders on other threads hand their
// send step to it; the connect timer lives on the work service), except the send budget's
// reserve_send, unreserve_send, refuse_over_budget and watch_send_drain, which senders call on
// their own threads (the budget and stopped_ are atomic; the peer's endpoint they read was set
// before the connection was bound to a channel). Hence no other field is locked. on_clear_impl
// and on_release_impl run while no connection uses the handler. stopped_ and
// messages_to_be_send_ are read by the transport's write completion on the same thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "helper/boost_logger.h"
#include "network/io_buffer.h"
#include "network/queued_frame.h"
#include "network/service_handler.h"
#include "server/channel/channel.h"
#include "server/channel/channel_link.h"
#include "server/channel/channel_mgr.h"
#include "server/config/server_config.h"
#include "server/packet/message_packet.h"
#include "server/packet/message_packet_pool.h"
#include "server/packet/out_packet.h"
#include "server/links/accept_admission.h"
#include "server/links/client_conn_mgr.h"
#include "server/links/send_budget.h"
#include "server/links/work_handler_interface.h"
#include "shared/common.h"
#include "shared/define.h"

namespace vorn {

template <class WorkHandler, class Socket_Service, class Filter>
class base_work_handler : public work_handler_interface<WorkHandler, Socket_Service> {
public:
    using interface_type = work_handler_interface<WorkHandler, Socket_Service>;
    using connection_type = typename interface_type::connection_type;
    using connection_ptr = std::shared_ptr<connection_type>;
    using error_code = boost::system::error_code;
    using endpoint_type = boost::asio::ip::tcp::endpoint;
    using timer_type = boost::asio::steady_timer;
    using timer_ptr = std::shared_ptr<timer_type>;

    // Slice size of the frame filter.
    static constexpr std::size_t kFilterSliceSize = 1024;
    // An accepted connection must identify itself within this time.
    static constexpr std::chrono::microseconds kConnectTimeout{5000000};
    // Queueing results.
    static constexpr int kQueued = channel_link::kQueued;
    static constexpr int kRefused = channel_link::kRefused;
    static constexpr int kStopped = channel_link::kStopped;

    // A refused send leaves the connection open (inner links and consoles).
    static constexpr bool kCloseOverSendBudget = false;
    // No admission at accept but the black list.
    static constexpr bool kChecksInnerAllow = false;
    static constexpr bool kBoundsConnectionsPerAddress = false;
    // The decoding buffer is kept between frames up to this size.
    static constexpr std::size_t kKeptFrameBytes = 65536;

    base_work_handler() : filter_(kFilterSliceSize) {}

    // Bytes the connection may hold for sending (inner links and consoles).
    static std::uint64_t send_queue_limit_bytes() {
        return server_config::instance().s_handler_pool_param_.send_queue_limit_bytes;
    }
    // Bytes waiting in the send queue (the frame being written not included).
    std::uint64_t queued_bytes() const { return queued_bytes_; }
    // Bytes held against the send budget: queued, and handed over but not yet queued.
    std::uint64_t send_budget_held() const { return send_budget_.held(); }

    // ---- the send budget, from any thread ----

    // Counts `bytes` of a payload about to be handed over; false, nothing counted, when the
    // budget would be exceeded.
    bool reserve_send(std::uint64_t bytes) { return send_budget_.reserve(bytes, WorkHandler::send_queue_limit_bytes()); }
    // Gives back a reservation that was not handed over.
    void unreserve_send(std::uint64_t bytes) { send_budget_.release(bytes, WorkHandler::send_queue_limit_bytes()); }
    // A send of `bytes` refused over the budget: the "[SendBudget]" warning, and a WorkHandler
    // with kCloseOverSendBudget is closed at once, without writing what is queued.
    void refuse_over_budget(connection_type& connection, std::uint64_t bytes) {
        log_send_over_budget(send_budget_.held(), bytes, WorkHandler::send_queue_limit_bytes(), remote_endpoint_,
                             WorkHandler::kCloseOverSendBudget);
        if (!WorkHandler::kCloseOverSendBudget) return;
        stopped_ = true;
        connection.close();
    }
    // Whether a send of `bytes` can ever fit the budget.
    static bool send_fits_budget(std::uint64_t bytes) { return bytes <= WorkHandler::send_queue_limit_bytes(); }
    // `reader`, whose send of `bytes` did not fit, resumes reading once the connection holds
    // less than half its budget, or has closed (send_budget::watch).
    send_budget::watching watch_send_drain(std::shared_ptr<channel_link> reader, std::uint64_t bytes) {
        return send_budget_.watch(std::move(reader), bytes, WorkHandler::send_queue_limit_bytes());
    }

    // The key of the channel this connection serves; empty until the connection is bound.
    const std::string& get_data() const { return context_; }
    void set_data(const std::string& key) {
        context_ = key;
        route_.reset();
    }
    const endpoint_type& remote_endpoint() const { return remote_endpoint_; }

    // ---- hooks with defaults ----

    // Clears stopped_, takes the peer's endpoint and runs the admission at accept; on failure
    // logs, closes at once and leaves ec set (connection_refused for a refused peer).
    void on_open_impl(connection_type& connection, error_code& ec) {
        connection_ = &connection;
        stopped_ = false;
        remote_endpoint_ = connection.socket().lowest_layer().remote_endpoint(ec);
        if (ec) {
            VORN_LOG(normal) << "work handler on open fail. " << ec.message();
            close(connection, true);
            return;
        }
        VORN_LOG(normal) << "work handler opened! ip:" << remote_endpoint_.address().to_string();
        if (!admit_at_accept()) {
            ec = boost::asio::error::connection_refused;
            close(connection, true);
        }
    }

    // The frame goes to the channel named by get_data() unless filter_message_impl consumed
    // it (MSG_PROCESSED) or refused it (any other non-zero status, returned as it is).
    network_message_status handle_message_impl(connection_type& connection, const std::uint8_t* data,
                                               std::size_t length) {
        if (length == 0) return MSG_ERR_SIZE;
        const network_message_status filtered = this->filter_message(connection, data, length);
        if (filtered == MSG_PROCESSED) return MSG_HANDLE_SUCCESS;
        if (filtered != MSG_NONE) return filtered;
        if (const std::shared_ptr<channel>& ch = route()) {
            ch->queue_packet(message_packet_pool::acquire(data, length));
            fed_ = ch;
        }
        return MSG_HANDLE_SUCCESS;
    }

    network_message_status filter_message_impl(connection_type&, const std::uint8_t*, std::size_t) {
        return MSG_NONE;
    }

    // Decodes the next frame of the read buffer into frame_ (the filter's statuses; MSG_HOLD: the
    // frame stays unread and reading pauses until the connection is resumed).
    network_message_status read_frame_impl(connection_type& connection) {
        return filter_.read(connection.read_buffer(), frame_);
    }

    // The transport's close hook: WorkHandler's on_close_impl, then the readers that wait for
    // this connection to drain resume (its channel is gone or closed by then).
    void on_close(const error_code& ec) {
        this->self().on_close_impl(ec);
        send_budget_.close();
    }

    // Stops queueing, drops the queue, and marks the connection's channel Closed for the tick
    // to remove, unless the channel has been bound to another connection meanwhile.
    void on_close_impl(const error_code& ec) {
        stop_link();
        std::shared_ptr<channel> ch = channel_mgr::instance().find_channel(context_);
        if (!ch) return;
        VORN_LOG(normal) << "base_work_handler closed-2! (from name:" << COMPONENT_NAME_EX(ch->get_component_type())
                         << " server:" << ch->get_server_id() << " component_id: " << ch->get_id()
                         << ") code: " << ec.category().name() << ':' << ec.value() << " msg: " << ec.message();
        ch->on_connection_closed(&this->self());
    }

    // Reset for a new connection.
    void on_clear_impl() {
        leave_address_count();
        stopped_ = false;
        holding_ = false;
        drop_send_queue();
        send_budget_.reopen();
        fed_.reset();
        route_.reset();
        connection_ = nullptr;
        context_.clear();
        remote_endpoint_ = endpoint_type(boost::asio::ip::address_v4::any(), 0);
    }

    // The connection is done (closed, or dropped with its services): let go of the connect
    // timer, the queued output and the channel, so that nothing of it outlives its services.
    void on_release_impl() {
        leave_address_count();
        cancel_client_connect_timer();
        drop_send_queue();
        send_budget_.close();
        fed_.reset();
        route_.reset();
        connection_ = nullptr;
    }

    // ---- admission and reading ----

    // The admission at accept that WorkHandler asks for, of an accepted connection; false when
    // the peer is refused (it is closed by the caller).
    bool admit_at_accept() {
        if (!context_.empty()) return true;  // dialled
        if (WorkHandler::kChecksInnerAllow && !accept_admission::instance().admit_inner(remote_endpoint_.address()))
            return false;
        if (WorkHandler::kBoundsConnectionsPerAddress) {
            std::string address = remote_endpoint_.address().to_string();
            if (!accept_admission::instance().admit_player(address)) return false;
            counted_address_ = std::move(address);
        }
        return true;
    }

    // Black-list admission of the peer address, then the first read; an accepted connection (no
    // component-peer channel) gets the connect timer. A refused peer is closed at once: nothing
    // is read and no timer armed.
    void start_read(connection_type& connection) {
        const std::string address = remote_endpoint_.address().to_string();
        if (client_conn_mgr::instance().is_belong_black_list(address)) {
            VORN_LOG(warning) << "ip:" << address << " belongs blacklist";
            close(connection, true);
            return;
        }
        connection.async_read_some();
        std::shared_ptr<channel> ch = channel_mgr::instance().find_channel(context_);
        if (!ch || !ch->is_component_peer()) start_client_connect_timer(connection);
    }

    // Decodes every complete frame of the read buffer and hands each non-empty one to the
    // frame hook; with no whole frame left, writes what the frames queued and reads again.
    // A frame hook failure or a bad frame closes the connection at once. A stopped handler
    // (closing, or let go by its channel) takes nothing more from the peer. When the channel
    // the last frame went to is full, reading pauses with the rest left in the read buffer;
    // the drain resumes it (on_read with 0 bytes). A frame the hook holds (MSG_HOLD) is kept
    // with the rest of the read buffer and reading pauses; whoever the hook asked to resume
    // the connection does, and the frame is handed to the hook again first. A frame that
    // read_frame_impl holds (MSG_HOLD) stays undecoded in the read buffer and reading pauses
    // the same way; on resumption it is read again.
    void on_read(connection_type& connection, std::size_t bytes_transferred) {
        connection.read_buffer().produce(bytes_transferred);
        for (;;) {
            if (stopped_) {
                try_send_message(connection);  // what the frames queued before the close
                return;
            }
            if (fed_ && fed_->receive_queue_full() &&
                fed_->park_reader(
                    std::make_shared<connection_link<connection_type>>(connection, WorkHandler::kAttachType))) {
                // The resumption is handed to this thread, so it finds reading paused.
                connection.pause_reading();
                try_send_message(connection);
                return;
            }
            network_message_status status = MSG_COMPLETE;
            if (holding_) {
                holding_ = false;  // frame_ still holds it
            } else {
                frame_.clear();
                status = this->self().read_frame_impl(connection);
            }
            if (status == MSG_HOLD) {
                // Left unread, undecoded: taken up again on resumption.
                connection.pause_reading();
                try_send_message(connection);
                return;
            }
            if (status == MSG_COMPLETE) {
                if (frame_.length() == 0) continue;
                const network_message_status handled =
                    this->handle_message(connection, frame_.data(), frame_.length());
                if (handled == MSG_HOLD) {
                    // The held frame keeps its bytes, not the room it was decoded in.
                    if (frame_.storage_size() > std::max(kKeptFrameBytes, frame_.length()))
                        frame_ = network::io_buffer::copy_readable(frame_, frame_.length());
                    holding_ = true;
                    connection.pause_reading();
                    try_send_message(connection);
                    return;
                }
                if (frame_.storage_size() > kKeptFrameBytes) frame_ = network::io_buffer(0);
                if (handled != MSG_HANDLE_SUCCESS) {
                    VORN_LOG(warning) << "!!! work_handler handle_message error, close socket. Error Code:"
                                      << static_cast<int>(handled);
                    break;
                }
                continue;
            }
            if (status == MSG_UNCOMPLETE) {
                fed_.reset();
                try_send_message(connection);
                connection.async_read_some();
                return;
            }
            if (status == MSG_ERR_SIZE)
                client_conn_mgr::instance().strike_and_auto_ban(remote_endpoint_.address().to_string());
            break;
        }
        close(connection, true);
    }

    // ---- sending ----

    // Frames a payload of this thread into the send queue: kQueued; kRefused by the filter or
    // by the send budget (a WorkHandler with kCloseOverSendBudget is then closed at once); or
    // kStopped.
    int load_to_send_queue(network::io_buffer&& buffer) {
        if (stopped_) return kStopped;
        const std::size_t before = messages_to_be_send_.size();
        return within_send_budget(filter_.write(std::move(buffer), messages_to_be_send_), before);
    }
    int load_to_send_queue(const std::shared_ptr<out_packet>& packet) {
        if (stopped_) return kStopped;
        const std::size_t before = messages_to_be_send_.size();
        return within_send_budget(filter_.write(packet, messages_to_be_send_), before);
    }
    // Frames a payload handed over by another thread with `reserved` bytes counted against the
    // budget: the reservation becomes the frame's length (or goes, when nothing is queued).
    // kQueued, kRefused by the filter, or kStopped.
    int load_handed(network::io_buffer&& buffer, std::uint64_t reserved) {
        if (stopped_) return give_back(reserved, kStopped);
        const std::size_t before = messages_to_be_send_.size();
        return settle(reserved, filter_.write(std::move(buffer), messages_to_be_send_), before);
    }
    int load_handed(const std::shared_ptr<out_packet>& packet, std::uint64_t reserved) {
        if (stopped_) return give_back(reserved, kStopped);
        const std::size_t before = messages_to_be_send_.size();
        return settle(reserved, filter_.write(packet, messages_to_be_send_), before);
    }

    // Starts writing the queued buffers (gathered into one write) unless a write is in flight;
    // false when nothing was started.
    bool try_send_message(connection_type& connection) {
        const std::size_t written = connection.write_queued(messages_to_be_send_);
        if (written == 0) return false;
        const std::uint64_t taken = std::min<std::uint64_t>(queued_bytes_, written);
        queued_bytes_ -= taken;
        send_budget_.release(taken, WorkHandler::send_queue_limit_bytes());
        return true;
    }

    // Nothing more is queued; the connection closes now when forced (with `ec` as its close
    // code) or when nothing is left to write, else once the transport's write completion finds
    // the queue empty. Frames queued with no write in flight (a reply queued raw, say) start
    // writing here.
    void close(connection_type& connection, bool force_stop, const error_code& ec = error_code()) {
        stopped_ = true;
        cancel_client_connect_timer();
        if (force_stop) {
            connection.close(ec);
            return;
        }
        if (connection.writing()) return;
        if (!try_send_message(connection)) connection.close();
    }

    // ---- connect timer ----

    // Arms the timer 5 s from now (re-arms it when running); the wait holds the connection.
    void start_client_connect_timer(connection_type& connection) {
        if (!client_timer_) client_timer_ = std::make_shared<timer_type>(connection.work_service());
        client_timer_->expires_after(kConnectTimeout);
        connection_ptr held = connection.shared_from_this();
        client_timer_->async_wait([this, held](const error_code& ec) { handle_timeout(held, ec); });
    }

    // Cancels a running timer and releases it.
    void cancel_client_connect_timer() {
        if (!client_timer_) return;
        client_timer_->cancel();
        client_timer_.reset();
    }

    // Read by the transport's write completion.
    std::atomic<bool> stopped_{false};
    network::send_queue messages_to_be_send_;

protected:
    ~base_work_handler() = default;

    // Bytes of the frames the filter has just appended (from index `before` on).
    std::uint64_t appended_bytes(std::size_t before) const {
        std::uint64_t frame = 0;
        for (std::size_t i = before; i < messages_to_be_send_.size(); ++i) frame += messages_to_be_send_[i].length();
        return frame;
    }

    // The frames the filter has just appended stay only when they fit the send budget.
    int within_send_budget(network_message_status framed, std::size_t before) {
        if (framed != MSG_COMPLETE) return kRefused;
        const std::uint64_t frame = appended_bytes(before);
        if (send_budget_.reserve(frame, WorkHandler::send_queue_limit_bytes())) {
            queued_bytes_ += frame;
            return kQueued;
        }
        messages_to_be_send_.erase(messages_to_be_send_.begin() + static_cast<std::ptrdiff_t>(before),
                                   messages_to_be_send_.end());
        log_send_over_budget(send_budget_.held(), frame, WorkHandler::send_queue_limit_bytes(), remote_endpoint_,
                             WorkHandler::kCloseOverSendBudget);
        if (WorkHandler::kCloseOverSendBudget && connection_ != nullptr) close(*connection_, true);
        return kRefused;
    }

    // A handed-over payload's reservation settled to the frames the filter has just appended
    // (none unless `framed` is MSG_COMPLETE); the queueing result.
    int settle(std::uint64_t reserved, network_message_status framed, std::size_t before) {
        const std::uint64_t frame = framed == MSG_COMPLETE ? appended_bytes(before) : 0;
        queued_bytes_ += frame;
        send_budget_.settle(reserved, frame, WorkHandler::send_queue_limit_bytes());
        return framed == MSG_COMPLETE ? kQueued : kRefused;
    }
    // A handed-over payload that is not queued: its reservation goes; `result` is returned.
    int give_back(std::uint64_t reserved, int result) {
        send_budget_.release(reserved, WorkHandler::send_queue_limit_bytes());
        return result;
    }

    // The channel named by get_data(), looked up again only when the channel table changed
    // since the last look-up (or the key did).
    const std::shared_ptr<channel>& route() {
        channel_mgr& mgr = channel_mgr::instance();
        const std::uint64_t generation = mgr.generation();
        if (!route_ || generation != route_generation_) {
            route_ = mgr.find_channel(context_);
            route_generation_ = generation;
        }
        return route_;
    }

    // The first steps of every close hook: nothing more is queued, the queue and the channel
    // fed last are dropped, the connect timer is cancelled, the connection leaves its address's
    // count.
    void stop_link() {
        stopped_ = true;
        drop_send_queue();
        fed_.reset();
        route_.reset();
        cancel_client_connect_timer();
        leave_address_count();
    }

    // A connection counted against its address leaves the count (once).
    void leave_address_count() {
        if (counted_address_.empty()) return;
        accept_admission::instance().leave_player(counted_address_);
        counted_address_.clear();
    }

    // The connection is closing or done: its queue goes.
    void drop_send_queue() {
        messages_to_be_send_.clear();
        send_budget_.discard(queued_bytes_);
        queued_bytes_ = 0;
    }

    // A completion that finds the timer cancelled, released or re-armed meanwhile does nothing
    // (the connection identified itself after the wait had already ended).
    void handle_timeout(const connection_ptr& connection, const error_code& ec) {
        if (ec == boost::asio::error::operation_aborted) return;
        if (!client_timer_ || client_timer_->expiry() > timer_type::clock_type::now()) return;
        VORN_LOG(warning) << "### base_work_handler connect timeout ### -- ip:"
                          << remote_endpoint_.address().to_string();
        cancel_client_connect_timer();
        close(*connection, true);
    }

    std::string context_;
    endpoint_type remote_endpoint_{boost::asio::ip::address_v4::any(), 0};
    // The address this connection is counted against; empty when it is not counted.
    std::string counted_address_;
    timer_ptr client_timer_;
    Filter filter_;
    // The connection this handler serves, from open until clear or release (the connection
    // owns this handler, so it outlives the pointer).
    connection_type* connection_ = nullptr;
    std::uint64_t queued_bytes_ = 0;  // bytes in messages_to_be_send_
    send_budget send_budget_;         // queued_bytes_ and the payloads handed over
    // The channel the frames of the current read went to (a frame hook that queues sets it);
    // kept while reading is paused on it.
    std::shared_ptr<channel> fed_;
    // The last look-up of the connection's channel, and the table generation it was made in.
    std::shared_ptr<channel> route_;
    std::uint64_t route_generation_ = 0;
    // Each frame is decoded into this buffer, reused while it stays small.
    network::io_buffer frame_{0};
    // frame_ holds a frame the hook held (MSG_HOLD): it is handed over again on resumption.
    bool holding_ = false;
};

}  // namespace vorn
