// The process-wide registry of the peer processes this process knows (the routers and cells
// that said hello to it, or in a router the cells the master announced), with:
// - registration under the clash rules, removal by channel key, look-ups and round-robin picks
//   (components.cpp);
// - the messages a cell's scripts and a router's relays send through registered peers
//   (components_messaging.cpp);
// - the master's player registrations, online counts and broadcasts, and a router's login
//   notices to the master (components_players.cpp);
// - a router's choice of the player cell of a new login (components_placement.cpp).
// - the outbound side of a router or a cell (components_links.cpp): the registry's I/O pool,
//   the outbound client that dials the master and (in a router) the announced cells, and the
//   master re-dial timer. The master dials nobody: there init, start and stop do nothing.
//
// Threads: every public operation may run on any thread. s_mutex_ guards allapps_, the master
// component and every table below it: shared for look-ups, picks and collecting send targets,
// exclusive for changes. It is never held while the channel manager is asked or a message is
// sent; sends go out after it is released. Lock order: the channel manager's component map
// before s_mutex_ (the tick's reaping calls remove_component under it); s_mutex_ before
// ring_mutex_ and before a rate window's mutex. The player directory's lock is never held
// together with s_mutex_.
//
// Who calls what:
// - start-up (main thread): init in the initializing step, start first in initializeEnd; stop
//   from serverapp::on_stop, after the channel manager has closed every channel;
// - the re-dial timer (a registry thread): the master link is dialled again every
//   serverapp.master.keepalive_timeout seconds while it is not connected;
// - a router's master link (registry threads): connect_component for each cell it newly added
//   from the master's announcement;
// - hello handling (cell and master listener work threads): log_component_info,
//   add_component, then broadcast_add_component_msg (master);
// - the master's announcement on a router's master link (registry threads): add_component;
// - closing or reaping a link's channel: remove_component(channel key);
// - routing (router work and registry threads, cell and master tick): the look-ups and picks,
//   post_cell_msg, select_player_component, record_player_message;
// - a cell's scripts (tick thread): send_message, post_message, notify_cell,
//   send_cell_msg_with_client_id; the master's console fan-out: get_target_cell_channel_keys;
// - the master's login handler (tick thread): record_player_register / record_player_logout,
//   then broadcast_client_register_msg / broadcast_client_logout_msg; its tick:
//   broadcast_player_load_view;
// - a router's login completion and close: notice_master_client_register / _logout; its master
//   link: update_player_load_snapshot.
// The process's own type, module, id and group id are read from server_config on every call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "network/io_buffer.h"
#include "network/log_rate_limit.h"
#include "server/packet/message_packet.h"
#include "server/registry/component.h"
#include "server/registry/master_log_gate.h"
#include "shared/define.h"
#include "shared/ring_view.h"

namespace vorn {

class serverapp;

class components {
public:
    // A player's registration on the master.
    struct player_registration {
        std::uint32_t server_id_ = 0;       // server id of the router that reported the login
        std::uint32_t router_id_ = 0;       // that router's id
        std::uint32_t cell_player_id_ = 0;  // the player's player cell
    };

    // Messages forwarded to one player cell in one wall-clock second.
    struct message_rate_bucket {
        explicit message_rate_bucket(std::int64_t s) : second(s) {}
        std::int64_t second;
        std::atomic<std::uint64_t> count{0};
    };
    // Per-second message counts of one player cell, oldest first.
    struct message_rate_window {
        std::mutex mtx;
        std::deque<message_rate_bucket> buckets;
        message_rate_bucket* current = nullptr;  // the newest bucket, or none
    };

    // Results of the messaging operations.
    enum send_result : int {
        send_ok = 0,            // handed to at least one channel
        send_no_server_id = 1,  // no server id to address (a cross-server process must name one)
        send_no_channel = 2,    // targets found, but no channel registered for any of them
        send_no_router = 3,     // no registered peer to send through
    };

    // The process's registry.
    static components& instance();

    // A registry of its own (tests); the process uses instance().
    components();
    components(const components&) = delete;
    components& operator=(const components&) = delete;

    // ---- outbound links (router and cell; nothing in the master) ----
    // Builds the master component, the registry's I/O pool (4 services in a router, 1 in a
    // cell; no thread yet) and the outbound client of the process's kind (its handler pool: 1
    // handler made at once, at most 30), replacing an earlier init's (stopped first). Always 0.
    int init(serverapp* s);
    // Starts the pool's threads, builds the master component again, dials the master on the
    // calling thread and arms the re-dial timer. A master address that does not resolve throws
    // (std::system_error "resolve: ..."), which ends the start.
    void start();
    // Cancels the re-dial timer, stops the pool by force (its threads joined) and releases the
    // pool and the client; links still open go with the pool's services. A second call, or a
    // call without init, does nothing.
    void stop();
    // Registers a channel for comp (Connecting, a component peer, keyed by comp's type, server
    // id, id, address and port; replacing one under the same key), stores its key in comp,
    // resolves comp's address (synchronously, IPv4) and dials it on the next two services of
    // the pool; the link binds the channel when it opens. A dial that cannot start (no handler
    // free, or the pool stopped meanwhile) writes a warning; one whose address does not resolve
    // throws std::system_error ("resolve: ..."). Either way nothing is left behind: the channel
    // is removed again, and so is comp when it is a registered peer (a later announcement
    // dials it again). Nothing without init (or in the master) or for an empty comp.
    void connect_component(const component_ptr& comp);
    // Seconds between two checks of the master link: serverapp.master.keepalive_timeout, 0 taken
    // as 1.
    static std::uint32_t master_check_seconds();

    // ---- registry ----
    // Builds the master component from serverapp.master (address, port; id 0, server id 0) with
    // its channel key, replacing an earlier one. Not in the master itself.
    void init_master_info();
    // The channel key of the link to the master, "" when there is none (always in the master).
    std::string master_channel_key();
    // Registers comp unless it is empty, a console, or clashes with a registered peer of the
    // same server id (a cell: same id with both modules cross-server or both not, or the same
    // module when a server id may have one cell of it; any other type: same type and id).
    // Returns true when comp was NOT added. An addition is logged and reshuffles the list.
    bool add_component(const component_ptr& comp);
    // Unregisters the peer whose channel key is comp_key, with its player cell's rate window
    // and, in the master, the registrations and counts of that router or player cell; writes
    // the "[MasterClean]" lines. Nothing when no peer has the key.
    void remove_component(const std::string& comp_key);
    // The first registered cell with that channel key / with those three values; empty when none.
    component_ptr find_cell_component(const std::string& channel_key);
    component_ptr find_cell_component(std::uint32_t server_id, std::uint32_t component_id,
                                      COMPONENT_MODULE component_module);
    // Round-robin picks: the next router of the server id, the next cell of the module (any
    // server id); empty when none. The walk moves the shared cursor even when it finds nothing.
    component_ptr get_conn_router_component(std::uint32_t server_id);
    component_ptr get_conn_cell_module_component(COMPONENT_MODULE component_module);
    // The peer's description line: head, then its type-specific fields; nothing for an empty
    // component or a type without a description.
    static void log_component_info(const std::string& head, const component_ptr& comp);
    // Master: serverID belongs to cross group crossID, unless serverID already has a record.
    void init_cross_server_info(std::uint32_t serverID, std::uint32_t crossID);
    // The number of registered peers.
    std::size_t size();

    // ---- messaging ----
    // Reads type, source type, source id, destination type, destination id and content from
    // the packet's read position (a short packet throws the byte-buffer's runtime_error and
    // nothing is sent) and sends a game message from this process with the packet's
    // destination and content: to a client, through every router of this process's server id
    // (every router when this process hosts a cross-server module); otherwise through the first
    // registered router. A missed send is logged (rate-limited) and returned.
    int send_message(message_packet& packet);
    // A game message to every client (destination CLIENT_TYPE, empty id), a copy through every
    // registered router.
    int post_message(const std::string& msg);
    // Router: content to every registered cell of the module, or only to the next one in ring
    // order; one message per cell (its id as destination) with the given source.
    void post_cell_msg(COMPONENT_TYPE from_component_type, std::uint32_t from_component_id,
                       COMPONENT_MODULE to_component_module, const std::string& content, bool only_one);
    // Content for the player cell of client_id ("-1"), through the next router of server_id
    // (0: this process's group id; a cross-server process gets send_no_server_id).
    int send_cell_msg_with_client_id(COMPONENT_MODULE to_component_module, const std::string& client_id,
                                     const std::string& content, std::uint32_t server_id, bool must_send);
    // msg for the cells of a module through the next router of server_id (0: any router); from
    // a cross-server process with server id 0 and a non-cross module, one router per server id.
    int notify_cell(std::uint32_t server_id, COMPONENT_MODULE to_component_module, const std::string& msg);
    // Channel keys of the registered cells of the server id, of the module (any module for
    // MODULE_NULL), in list order.
    std::vector<std::string> get_target_cell_channel_keys(std::uint32_t to_server_id,
                                                          COMPONENT_MODULE to_component_module);

    // ---- master player bookkeeping and broadcasts (master only; no effect elsewhere) ----
    void record_player_register(const std::string& user_id, std::uint32_t server_id, std::uint32_t router_id,
                                std::uint32_t cell_player_id);
    void record_player_logout(const std::string& user_id, std::uint32_t server_id, std::uint32_t router_id);
    // Command 102 after a hello: to a new router the cells it keeps (nothing when there is
    // none); about a new cell to the routers of its server id (cross cell: of its cross group).
    void broadcast_add_component_msg(const component_ptr& peer);
    // Command 104 to the routers of the server id except the one the login or logout came from.
    void broadcast_client_register_msg(std::uint32_t server_id, const std::string& user_id, std::uint32_t new_router_id,
                                       std::uint32_t old_router_id, std::uint32_t cell_player_id);
    void broadcast_client_logout_msg(std::uint32_t server_id, const std::string& user_id, std::uint32_t router_id);
    // Command 105 with every player cell's online count to every router (n = 0 without players).
    void broadcast_player_load_view();
    // Counts a broadcast send that found no channel; logs the first and every 100th.
    void note_broadcast_channel_miss(const std::string& broadcast_name, const std::string& channel_key,
                                     std::uint32_t target_component_id);
    std::uint64_t broadcast_fail_total() const { return broadcast_fail_total_.load(std::memory_order_relaxed); }

    // ---- router's login notices to the master (nothing without a master component) ----
    void notice_master_client_register(const std::string& user_id, std::uint32_t cell_player_id);
    void notice_master_client_logout(const std::string& user_id);

    // ---- router player placement ----
    // The player cell of a new login: by load (the master's view or the directory's counts,
    // plus the cells placed since the view), message rate and a per-user tie-break, with a
    // round-robin fall-back; only cells whose channel is connected are chosen. Empty when none.
    component_ptr select_player_component(const std::string& user_id);
    // Router: the rest of a command-105 message (read position just after the command)
    // replaces the load view, unless it is malformed (logged, nothing changed).
    void update_player_load_snapshot(message_packet& packet);
    // Counts one game message forwarded to the player cell (nothing while placement is off).
    void record_player_message(std::uint32_t server_id, std::uint32_t component_id);
    // The tie-break value of a user on a cell: a 64-bit hash of "user:server:cell", or
    // server << 32 | cell for an empty user id.
    static std::uint64_t player_tie_key(const std::string& user_id, std::uint32_t server_id,
                                        std::uint32_t component_id);

private:
    using steady_clock = std::chrono::steady_clock;

    // The registry's I/O pool, the outbound client and the re-dial timer (components_links.cpp).
    struct outbound;
    std::shared_ptr<outbound> outbound_links();
    // The master component as last built; empty in the master.
    component_ptr master_component();
    // Arms the re-dial timer of `links` (created the first time on a pool service); runs on
    // that service's thread.
    void start_master_connect_timer(const std::shared_ptr<outbound>& links);
    // The timer expired: unless `links` has been stopped or replaced, dials the master when its
    // channel is missing or not ConnectOk (a failure is logged), then re-arms the timer.
    void check_master_connect(const std::shared_ptr<outbound>& links);
    // server id -> player cell id -> count
    using cell_count_map = std::map<std::uint32_t, std::map<std::uint32_t, std::uint32_t>>;

    // Calls visit(peer) for the peers in ring order until it returns true; walks are
    // serialised. The caller holds s_mutex_ (either way).
    template <class Visit>
    void walk_ring_locked(Visit visit) {
        std::lock_guard<std::mutex> walk(ring_mutex_);
        for (auto it = allapps_ring_view_.begin(), end = allapps_ring_view_.end(); it != end; ++it) {
            if (visit(*it)) break;
        }
    }
    // The next peer in ring order for which match(peer) holds; the caller holds s_mutex_.
    template <class Match>
    component_ptr pick_locked(Match match) {
        component_ptr found;
        walk_ring_locked([&](const component_ptr& peer) {
            if (!match(*peer)) return false;
            found = peer;
            return true;
        });
        return found;
    }

    // Sends on the channel registered under key; false when there is none.
    static bool send_on(const std::string& key, network::io_buffer&& buffer);
    static bool send_copy_on(const std::string& key, const network::io_buffer& buffer);
    // Sends the message on the channel of every key (the buffer itself to a single one, a copy
    // to each of several); reports, rate-limited, when nothing was sent. Returns a send_result.
    int deliver(const char* op, const std::vector<std::string>& keys, network::io_buffer&& buffer);

    // A router a broadcast goes to.
    struct broadcast_target {
        std::string key;
        std::uint32_t id;
    };
    // The routers of the server id but except_router_id, in list order.
    std::vector<broadcast_target> routers_of(std::uint32_t server_id, std::uint32_t except_router_id);
    // A copy to each router; a router without channel is a counted miss.
    void send_broadcast(const char* broadcast_name, const std::vector<broadcast_target>& routers,
                        const network::io_buffer& buffer);
    // Writes the line and sends on the master's channel; nothing without a master component.
    void send_to_master(const char* line, network::io_buffer&& buffer);

    // Master tables; the caller holds s_mutex_ exclusively.
    void decrement_player_online_count_locked(std::uint32_t server_id, std::uint32_t cell_player_id);

    // Rate windows: the sum of the window's counts within window_seconds (caller holds
    // s_mutex_), and one message recorded (takes the window's own mutex only). Both drop the
    // buckets that left the window, so a window holds at most window_seconds + 1 of them.
    std::uint64_t get_message_rate_locked(std::uint32_t server_id, std::uint32_t component_id);
    static void record_message_locked(message_rate_window& window, std::uint32_t window_seconds);

    std::mutex outbound_mutex_;  // guards outbound_ (the pointer; the object guards itself)
    std::shared_ptr<outbound> outbound_;

    std::shared_mutex s_mutex_;
    component_ptr masterapp_;
    component_list_t allapps_;
    std::mutex ring_mutex_;  // serialises the walks of allapps_ring_view_
    util::ring_view<component_list_t> allapps_ring_view_;
    std::map<std::uint32_t, std::uint32_t> cross_server_info_;

    // Router placement.
    cell_count_map player_load_snapshot_;
    steady_clock::time_point player_load_snapshot_time_{};
    cell_count_map player_load_pending_;
    std::unordered_map<std::uint64_t, std::shared_ptr<message_rate_window>> player_message_rate_;

    // Master bookkeeping.
    std::unordered_map<std::string, player_registration> player_router_cell_map_;
    cell_count_map player_online_count_;
    std::atomic<std::uint64_t> broadcast_fail_total_{0};

    // Log limits: the removal lines, the missed sends of the messaging, the login-statistics
    // lines of each kind.
    network::log_rate_limit master_clean_limit_{60, 60, 600};
    network::log_rate_limit send_miss_limit_{60, 60, 600};
    master_log_gate master_bc_register_gate_;
    master_log_gate master_bc_logout_gate_;
};

}  // namespace vorn
