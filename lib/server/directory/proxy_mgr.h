// The player directory: role id -> directory entry (proxy). A router keeps an entry for every
// logged-in player of its server id (its own players and those of the other routers), the
// master one for every player it has registered.
//
// The directory keeps, for each cell key, the number of its entries whose player mailbox
// (MODULE_CELL_PLAYER) names that cell, as the entries come and go and their mailboxes change:
// the router's local player counts for placement, read without walking the table.
//
// Threads: every operation may run on any thread at once (on a router: the listener's work
// threads and the registry's threads). The table is guarded by s_mutex_: shared for look-ups
// and walks, exclusive for insertion and removal; a lock is never upgraded (it is released and
// the exclusive one taken, then the key is looked up again). The player counts are guarded by
// counts_mutex_. Lock order: s_mutex_ before an entry's mailbox lock and before the channel
// manager's client map (broadcast); an entry's mailbox lock before counts_mutex_; nothing here
// takes s_mutex_ while holding any of them.
//
// Entries are shared: a caller may go on using an entry after it left the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "network/io_buffer.h"
#include "server/directory/proxy.h"

namespace vorn {

class proxy_mgr {
public:
    using ENTITYS_MAP = std::unordered_map<std::string, proxy_ptr>;

    // What get found.
    enum : std::uint8_t { kCreated = 0, kExistsSameRouter = 1, kExistsOtherRouter = 2 };

    // The process's directory.
    static proxy_mgr& instance();

    // A directory of its own (tests); the process uses instance().
    proxy_mgr() = default;
    // Its entries, which callers may still hold, are no longer counted here.
    ~proxy_mgr();
    proxy_mgr(const proxy_mgr&) = delete;
    proxy_mgr& operator=(const proxy_mgr&) = delete;

    // The entry of the role id, created with router_id when absent. isExist: kCreated, or
    // kExistsSameRouter / kExistsOtherRouter for an entry that was there (left unchanged).
    proxy_ptr get(const std::string& role_id, std::uint32_t router_id, std::uint8_t& isExist);
    // The entry, or null.
    proxy_ptr find(const std::string& role_id);
    // Removes the entry when present.
    void erase(const std::string& role_id);
    // Removes the entry only while it names router_id. Returns whether an entry existed at the
    // first look; `discarded` is set when the entry named another router and was left.
    bool erase_if_owned(const std::string& role_id, std::uint32_t router_id, bool& discarded);
    // What a login's bind_session replaced.
    struct session_before {
        std::string client_channel_key;  // the client channel the entry of router_id named before
        proxy_ptr other_router_entry;    // the entry of another router that was replaced, or null
    };
    // A login of one session on router_id, in one step under the exclusive lock, so that no
    // logout of an older session removes it in between: the entry of the role id made to name
    // router_id and the client channel client_channel_key. isExist as for get: an absent entry
    // is created (kCreated); an entry of router_id is kept with its mailboxes
    // (kExistsSameRouter); an entry of another router is replaced by a new one of router_id
    // without mailboxes (kExistsOtherRouter). `before`, when given, receives what was there.
    proxy_ptr bind_session(const std::string& role_id, std::uint32_t router_id, const std::string& client_channel_key,
                           std::uint8_t& isExist, session_before* before = nullptr);
    // A logout of one session: removes the entry only while it still names router_id and the
    // client channel client_channel_key, in one step under the exclusive lock. Returns the
    // removed entry, or null when the entry is absent or now names another session.
    proxy_ptr erase_if_session(const std::string& role_id, std::uint32_t router_id,
                               const std::string& client_channel_key);

    // Queues a copy of the buffer on the client channel of every entry whose channel is
    // registered in this process; the others are skipped.
    void broadcast(const network::io_buffer& buffer);
    // Clears keys, then appends, per entry, its cell key for the module when it has one (one
    // element per entry, duplicates kept, in the table's order). A walk of the whole table.
    void collect_cell_mailbox_keys(std::uint8_t module, std::vector<std::string>& keys);
    // Cell key -> number of entries whose player mailbox names it (only keys named at least
    // once): what counting the keys collect_cell_mailbox_keys(MODULE_CELL_PLAYER) gives, kept
    // as the directory changes.
    using cell_counts = std::unordered_map<std::string, std::uint32_t>;
    cell_counts player_cell_counts();

    std::size_t size();

private:
    friend class proxy;  // moves the count of a listed entry's player mailbox

    // Caller holds s_mutex_ exclusively: a new entry (no mailbox yet) enters the table's
    // counts; an entry leaves them (unlist_held: the caller holds its mailbox lock too).
    void list_new_locked(proxy& entry);
    void unlist_locked(proxy& entry);
    void unlist_held(proxy& entry);
    // One entry's player mailbox went from old_key to new_key ("" for none).
    void move_player_count(const std::string& old_key, const std::string& new_key);

    std::shared_mutex s_mutex_;
    ENTITYS_MAP entitys_;
    std::mutex counts_mutex_;
    cell_counts player_counts_;  // under counts_mutex_
};

// Text of the line written when a logout was not applied because another router now holds the
// player; "" when discarded is false. current_router_id prints as 0 when binding_exists is false.
std::string session_guard_discard_log(const std::string& role_id, bool discarded, std::uint32_t event_router_id,
                                      bool binding_exists, std::uint32_t current_router_id, std::uint64_t total);

}  // namespace vorn
