// The logical link from this process to one peer (a component process, a game client or an
// operator console): the peer's identity and channel key, a weak reference to the connection
// that currently serves the link, the send operations, and the two receive queues that the
// tick drains.
//
// Threads:
// - identity setters and accessors: no locking; the identity is set before the channel is
//   shared (the module and the bind target by the one handler that owns the link);
// - sends and close_socket: any thread; a send is handed to the connection's work thread;
// - set_service_handler and bind_if_connecting: the connection's work thread;
//   clear_service_handler, release_service_handler, close_if_connecting and
//   on_connection_closed: any thread;
// - queue_packet and park_reader: the work thread of the connection that received the message;
// - update, get_update_stat and the drain statistics: the tick thread;
// - clear_packet, clear_enqueue_ts, receive_queue_full, the queue lengths and the state: any
//   thread;
// - join_ready and leave_ready: the channel manager, under the exclusive lock of its table;
//   unlist_if_idle: the tick thread.
// The bound link is guarded by handler_mutex_; the receive queues, the parked readers and the
// channel's place in its table's ready list by packet_mutex_, held for a push, for one take
// of up to a quota of packets, or to list the channel; neither is held while a message is
// handled. Lock order: handler_mutex_, packet_mutex_, the ready list's lock.
//
// The drain hands each packet's storage back to message_packet_pool once its message is
// handled.
//
// The connection is bound through channel_link (channel_link.h), so any kind of connection
// can serve a channel: its WorkHandler names its AttachHandlerType in kAttachType.
//
// The receive queues are bounded by serverapp.work_handler_pool.recv_queue_high_packets and
// recv_queue_high_bytes: a connection that finds them full (receive_queue_full) stops reading
// and parks itself here (park_reader); the drain resumes it once they are below half of both.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network/io_buffer.h"
#include "server/packet/message_packet.h"
#include "server/channel/observe_scope.h"
#include "server/channel/packet_ring.h"
#include "server/config/channel_update_keys.h"
#include "server/packet/out_packet.h"
#include "shared/define.h"
#include "shared/prefetch.h"

namespace vorn {

class channel_link;
class channel_ready_list;

class channel {
public:
    enum State : std::uint8_t { Nascent = 0, Connecting = 1, ConnectOk = 2, Stop = 3, Closed = 4 };
    enum AttachHandlerType : std::uint8_t { Null = 0, Default = 1, Router = 2, SSL = 3, RouterInner = 4 };

    // Statistics of one drain, read by the tick report.
    struct update_stat {
        std::uint32_t processed_ = 0;
        std::uint64_t elapsed_us_ = 0;
        bool budget_stopped_ = false;
        bool quota_limited_ = false;
        std::uint64_t seq_ = 0;
        std::uint32_t light_processed_ = 0;
        std::uint32_t heavy_processed_ = 0;
        std::uint32_t light_depth_ = 0;
        std::uint32_t heavy_depth_ = 0;
        bool dual_fifo_on_ = false;
    };

    // What became of a send handed to the bound connection (channel_link::send).
    enum class handoff : std::uint8_t {
        handed,       // on its way to the connection's work thread
        over_budget,  // refused: over the connection's send budget ("[SendBudget]" written)
        held,         // kept by the caller; its reader resumes once the connection has drained
        unframed,     // a packet that cannot be framed (the codec logged why)
        stopped,      // the connection is closing
        gone,         // the connection no longer exists
    };

    // The cell a pending login waits for.
    struct bind_target {
        std::uint32_t component_id = 0;
        std::string channel_key;
        bool valid() const { return component_id != 0 && !channel_key.empty(); }
    };

    // Handler of one queued message, run by the drain on the tick thread.
    using message_handler = void (*)(channel&, message_packet&);

    // The live settings a drain works with, read together: once per tick by the channel
    // manager, or by update(seq) itself.
    struct drain_settings {
        std::uint32_t quota = 0;  // a configured value above CHANNEL_UPDATE_QUOTA_MAX replaced
        std::uint32_t budget_ms = 0;
        std::uint32_t observe_interval = 0;  // in ticks; 0: observation off
        bool sampling = false;               // observation on, in a cell: queue-wait samples
        bool learn_on = false;  // the learner's gate
        bool dual_on = false;
        std::uint32_t light_budget_ms = 0;
        std::uint32_t heavy_budget_ms = 0;

        bool observe() const { return observe_interval != 0; }
        static drain_settings read();
    };

    channel(std::uint32_t server_id, COMPONENT_TYPE type, const std::string& id, const std::string& listen_addr,
            std::uint16_t port, bool component_peer);
    // Every field zero or empty, state Nascent, empty key (the Lua binding's channel).
    channel();
    ~channel();
    channel(const channel&) = delete;
    channel& operator=(const channel&) = delete;

    // The key "<type name>-<server id>-<id>-<address>:<port>".
    static std::string make_channel_key(COMPONENT_TYPE type, std::uint32_t server_id, const std::string& id,
                                        const std::string& listen_addr, std::uint16_t port);
    // True when key begins with the name of type.
    static bool is_same_component_type(const std::string& key, COMPONENT_TYPE type);

    // ---- identity ----
    std::uint32_t get_server_id() const { return server_id_; }
    void set_server_id(std::uint32_t v) { server_id_ = v; }
    const std::string& get_id() const { return id_; }
    void set_id(const std::string& v) { id_ = v; }
    COMPONENT_TYPE get_component_type() const { return component_type_; }
    void set_component_type(COMPONENT_TYPE v) { component_type_ = v; }
    // Set by the link's work thread when the peer's welcome names it; read on any thread.
    COMPONENT_MODULE get_component_module() const { return component_module_.load(std::memory_order_acquire); }
    void set_component_module(COMPONENT_MODULE v) { component_module_.store(v, std::memory_order_release); }
    const std::string& get_listen_addr() const { return listen_addr_; }
    std::uint16_t get_listen_port() const { return listen_port_; }
    const std::string& get_channel_key() const { return key_; }
    bool is_component_peer() const { return component_peer_; }
    State get_state() const { return state_.load(std::memory_order_acquire); }
    // Any thread; a channel that now has something for the tick is listed in its table.
    void set_state(State s);
    void set_bind_target(const bind_target& t) { bind_target_ = t; }
    bool has_bind_target() const { return bind_target_.valid(); }
    const bind_target& get_bind_target() const { return bind_target_; }
    AttachHandlerType get_current_type() const { return current_type_.load(std::memory_order_acquire); }

    // ---- connection ----
    // Binds any network::service_handler<WorkHandler, Socket> (defined in channel_link.h):
    // ConnectOk, type WorkHandler::kAttachType, and a previously bound connection let go
    // (closed after its queued output), all in one step for the old link's close and the tick.
    // Throws std::bad_weak_ptr when the connection is not held by a shared reference (the
    // earlier binding is cleared by then).
    template <class Connection>
    void set_service_handler(Connection& connection);
    // A dialled link's claim: binds the connection as set_service_handler does, but only while
    // the channel waits in Connecting; false, and nothing changed, otherwise. Of several links
    // dialled for one channel only the first to claim it binds it.
    template <class Connection>
    bool bind_if_connecting(Connection& connection);
    // A dial that did not start: Closed, only while the channel still waits in Connecting (no
    // link has claimed it); false, and nothing changed, otherwise.
    bool close_if_connecting();
    // State Nascent; a bound live connection is closed once its queued output is written.
    void clear_service_handler();
    // State Nascent; the bound connection is let go without closing it (it serves another
    // channel now).
    void release_service_handler();
    // The one way to drop a peer: out of the pending-bind registry, then clear_service_handler.
    void close_socket();
    // The connection whose work handler is `work_handler` has closed: state Closed for the
    // tick to remove, unless the channel is bound to another live connection.
    void on_connection_closed(const void* work_handler);

    // ---- sends (any thread; refused sends are dropped, each kind of error line through a
    // limiter of its own: 60 a minute, then a summary) ----
    // Each send counts against the bound connection's send budget before it is handed over; a
    // send over it is refused on the calling thread (4, a "[SendBudget]" warning; a player is
    // then closed at once).
    // A copy of the packet's buffer; the caller keeps the packet.
    void send_packet(const message_packet* packet);
    void send_buffer(network::io_buffer&& buffer);
    void send_buffer(const network::io_buffer& buffer);
    // Framed on the calling thread, once for every connection it goes to, before any of them
    // holds it; a packet that cannot be framed is refused here (the codec logs why).
    void send_buffer(const std::shared_ptr<out_packet>& packet);
    // As send_buffer, except that a payload over the connection's send budget that fits the
    // whole budget is kept: false, `payload` as it was, and `reader` resumes reading once the
    // connection has drained below half its budget or has closed (the payload is sent again
    // then, and kept again until it fits). True when the payload was sent or refused (then
    // logged and dropped).
    bool send_or_hold(network::io_buffer& payload, const std::shared_ptr<channel_link>& reader);
    // The client error reply {"Code":n}.
    void send_error(std::uint16_t code);
    // The login answer "ok".
    void send_client_register_ok();

    // ---- router: login completion (channel_client_register.cpp) ----
    // Completes the login of this client channel (registered with the channel manager, bound to
    // its connection): the player's directory entry names this router and this channel; an older
    // session of the player on this router gets {"Code":105} and is closed (a repeated login on
    // the same connection is not); the player cell is the bind target's (pending registration),
    // else the entry's or a new placement; the master is told; the client's address is recorded
    // in Redis under the role id for 7 days; "ok" is sent when send_ok. No player cell: the entry
    // is dropped, {"Code":100} sent and the channel closed, nothing recorded. A channel whose
    // connection has closed completes nothing (it leaves the channel manager); one that closes
    // meanwhile is logged out again. Client listener work threads (direct login) and registry
    // threads (bind confirmation).
    void handle_client_register(bool send_ok);

    // ---- receive queues ----
    // Work thread: takes ownership; sorts a client's game message to a cell into the light or
    // the heavy queue when the dual queue is on. A null packet is ignored.
    void queue_packet(message_packet* packet);
    // Tick thread: one drain under the live quota and budgets; seq is the tick's observation
    // number, 0 when observation is off. Only a drainable channel is drained.
    void update(std::uint64_t seq);
    void update(std::uint64_t seq, const drain_settings& settings);
    // ConnectOk; or a console that has closed: a console's frames are handled even after it
    // went (a straight message is written and the console leaves), so its channel is drained
    // before it is reaped.
    bool drainable() const {
        const State state = get_state();
        return state == ConnectOk || (state == Closed && component_type_ == CONSOLE_TYPE);
    }
    // Any thread, a hint: starts loading what a push, the selection and the drain touch (the
    // lock, the lengths, the queues), for a channel worked on a little later.
    void prefetch_receive_side() const {
        prefetch_read(&packet_mutex_, sizeof(packet_mutex_));
        prefetch_read(&state_, sizeof(state_));
        prefetch_read(&recv_queue_, sizeof(recv_queue_));
        prefetch_read(&recv_queue_light_, sizeof(recv_queue_light_));
    }
    bool need_update() const {
        return recv_queue_light_size_.load(std::memory_order_acquire) != 0 ||
               recv_queue_size_.load(std::memory_order_acquire) != 0;
    }
    std::uint64_t get_pending_order() const { return pending_order_.load(std::memory_order_acquire); }
    std::uint64_t light_queue_size() const { return recv_queue_light_size_.load(std::memory_order_acquire); }
    std::uint64_t heavy_queue_size() const { return recv_queue_size_.load(std::memory_order_acquire); }
    // Bytes of the packets in both queues.
    std::uint64_t queued_bytes() const { return recv_queue_bytes_.load(std::memory_order_acquire); }
    // Any thread, without a lock: the queues hold recv_queue_high_packets packets or
    // recv_queue_high_bytes bytes (or more).
    bool receive_queue_full() const;
    // Work thread of the feeding connection, which pauses reading: false when the queues are
    // already below half of both marks (read on). Otherwise the reader is kept and resumed
    // (channel_link::resume_reading) once a drain or clear_packet takes them below half;
    // writes the rate-limited "[RecvHighWater]" line.
    bool park_reader(std::shared_ptr<channel_link> reader);
    // The statistics of the drain of tick seq, when this channel was drained in it.
    bool get_update_stat(std::uint64_t seq, update_stat& out) const;
    const update_stat& get_last_update_stat() const { return last_update_stat_; }
    // Frees every queued packet unhandled, forgets the arrival times and resumes the parked
    // readers.
    void clear_packet();
    // Forgets the arrival times kept for queue-wait sampling.
    void clear_enqueue_ts();

    // Handles one drained message: the installed handler inside a catch, so that a failing
    // message costs only itself. Never throws.
    void process_message_packet(message_packet* packet);
    // Installs the handler of queued messages, the dispatch by message type (start-up, before
    // the tick runs); without one, drained messages are freed unhandled.
    static void set_message_handler(message_handler handler);

    // ---- the table's ready list (channel_ready_list) ----
    // The channel is now in the table whose ready list this is (self: its shared reference);
    // listed at once when it has something for the tick. Replaces an earlier table's claim.
    void join_ready(channel_ready_list* list, const std::shared_ptr<channel>& self);
    // The channel has left the table of `list`: unlisted there, and no longer listed anywhere
    // until it joins a table again. Nothing when it belongs to another list by now. The caller
    // holds a shared reference to the channel.
    void leave_ready(const channel_ready_list* list);
    // The ticket of the channel's listing; 0 when it is not listed.
    std::uint64_t ready_ticket() const { return ready_ticket_.load(std::memory_order_acquire); }
    // Tick thread: unlists the channel when the listing `ticket` is still its own and it has
    // neither queued work it may drain nor a close to reap; true when it was unlisted (or the
    // listing was stale already).
    bool unlist_if_idle(std::uint64_t ticket);

private:
    using steady_clock = std::chrono::steady_clock;

    // Which send operation a refusal line names.
    enum send_kind : std::size_t { kSendPacket = 0, kSendBuffer = 1, kSendOutPacket = 2 };
    // Hands the payload to the bound connection's work thread, which queues it and starts
    // writing; a refusal is logged with the lines of `kind`.
    void send_payload(network::io_buffer&& payload, send_kind kind);
    // The line of `kind` for a send that did not go out (connection `type`); false when the
    // payload is held.
    static bool note_handoff(handoff result, send_kind kind, AttachHandlerType type);
    // The bound link, or empty after the refusal line of `kind` (state or binding).
    std::shared_ptr<channel_link> link_for_send(send_kind kind);
    // State Nascent and no connection bound; returns the link that was bound.
    std::shared_ptr<channel_link> unbind_link();
    // Lets the bound connection go and binds `link` in one critical section; with
    // only_connecting, only while the state is Connecting (false otherwise, nothing changed).
    bool bind_link(std::shared_ptr<channel_link> link, bool only_connecting);
    // The link of a connection of any kind (WorkHandler::kAttachType); an earlier binding is
    // cleared when the connection is not held by a shared reference (std::bad_weak_ptr).
    template <class Connection>
    std::shared_ptr<channel_link> make_link(Connection& connection);
    // Packets in both queues; exact only while the caller holds packet_mutex_.
    std::uint64_t queued_packets() const {
        return recv_queue_size_.load(std::memory_order_relaxed) + recv_queue_light_size_.load(std::memory_order_relaxed);
    }
    // Caller holds packet_mutex_: both queues are below half of both marks.
    bool below_resume_mark() const;
    // Resumes the readers (taken out of parked_readers_ under the lock).
    static void resume_readers(std::vector<std::shared_ptr<channel_link>>& readers);

    // Queue a packet is taken from.
    enum class tier : std::uint8_t { none, light, heavy };
    // Packets taken under one lock, in the order they are handled.
    struct batch {
        std::size_t size = 0;
        std::size_t light = 0;  // how many came from the light queue
        message_packet* packets[CHANNEL_UPDATE_QUOTA_MAX];
    };
    // Under one lock, up to `max` packets (at most CHANNEL_UPDATE_QUOTA_MAX): the front ones of
    // `first`, then of `second` (tier::none: no second choice). Their arrival times are
    // sampled. Returns how many were taken.
    std::size_t take(tier first, tier second, std::size_t max, bool sampling, batch& out);
    // Hands a taken packet to the message handler (timed for the learner when it has a key)
    // and gives its storage back to the pool.
    void handle(message_packet* packet, observe_scope& scope);
    // Takes and handles up to `max` packets, light first; returns how many.
    std::uint32_t drain_batch(std::uint32_t max, tier first, tier second, bool sampling, observe_scope& scope,
                              update_stat& stat);
    // Single-queue drains: count mode (budget 0) and budget mode.
    void count_drain(std::uint32_t quota, bool sampling, observe_scope& scope, update_stat& stat);
    void budget_drain(std::uint32_t quota, std::uint32_t budget_ms, bool sampling, observe_scope& scope,
                      update_stat& stat);
    // Caller holds packet_mutex_: the tick has to look at the channel (queued work it may
    // drain, or a close to reap).
    bool wants_tick() const;
    // Caller holds packet_mutex_: lists the channel when it belongs to a table, is not listed
    // and wants_tick().
    void list_if_wanted();
    // The dual-queue drain.
    void dual_fifo_drain(observe_scope& scope, std::uint32_t quota, std::uint32_t light_budget_ms,
                         std::uint32_t heavy_budget_ms, bool observe, std::uint64_t seq, bool sampling,
                         update_stat& stat);

    std::uint32_t server_id_ = 0;
    COMPONENT_TYPE component_type_ = UNKNOWN_COMPONENT_TYPE;
    std::atomic<COMPONENT_MODULE> component_module_{MODULE_NULL};
    std::string id_;
    std::string listen_addr_;
    std::uint16_t listen_port_ = 0;
    std::string key_;
    bind_target bind_target_;
    bool component_peer_ = false;
    update_stat last_update_stat_;

    std::mutex handler_mutex_;  // guards link_, the state's and the type's changes by binding
    std::shared_ptr<channel_link> link_;
    std::atomic<AttachHandlerType> current_type_{Null};

    // The receive side, laid out for the tick: the lock and the parked readers share a cache
    // line; what the selection reads without the lock shares the next; each queue fills one
    // more while it holds no more than packet_ring::kInline packets.
    alignas(CACHE_LINE_BYTES) std::recursive_mutex packet_mutex_;
    std::vector<std::shared_ptr<channel_link>> parked_readers_;  // under packet_mutex_

    std::atomic<State> state_{Nascent};
    std::atomic<channel_ready_list*> ready_list_{nullptr};  // written under packet_mutex_
    std::atomic<std::uint64_t> ready_ticket_{0};            // written under packet_mutex_
    std::atomic<std::uint64_t> pending_order_{0};
    // The queues' lengths and bytes, written under packet_mutex_ with every change of the
    // queues: under the lock they are the queues' own.
    std::atomic<std::uint64_t> recv_queue_size_{0};
    std::atomic<std::uint64_t> recv_queue_light_size_{0};
    std::atomic<std::uint64_t> recv_queue_bytes_{0};

    packet_ring recv_queue_;        // under packet_mutex_
    packet_ring recv_queue_light_;  // under packet_mutex_
    std::deque<std::uint64_t> recv_queue_ts_;  // under packet_mutex_
    std::weak_ptr<channel> self_;              // under packet_mutex_
};

}  // namespace vorn
