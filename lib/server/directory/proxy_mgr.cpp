/*
 * Keeps the role-id directory: a hash table of shared entries behind a reader-writer lock, plus a
 * tally of player mailboxes per cell that is updated whenever an entry is listed or unlisted.
 * Plain look-ups and walks take only the shared lock. get and erase_if_owned look first under the
 * shared lock, then release it, take the exclusive one and search again, because the table may
 * have changed in between. bind_session and erase_if_session do their whole check and change under
 * one exclusive lock, so a login and an older session's logout cannot interleave on the same role
 * id.
 */
#include "server/directory/proxy_mgr.h"

#include <mutex>

#include "server/channel/channel_mgr.h"

namespace vorn {

proxy_mgr& proxy_mgr::instance() {
    static proxy_mgr mgr;
    return mgr;
}

// Clears each entry's back-pointer under its mailbox lock, so an entry that a caller still holds
// after the directory is gone no longer reports its mailbox moves here.
proxy_mgr::~proxy_mgr() {
    for (const auto& item : entitys_) {
        std::lock_guard<std::mutex> lock(item.second->mailbox_mutex_);
        item.second->listed_in_ = nullptr;
    }
}

// A new entry has no mailbox yet, so no count is added; only the back-pointer is set.
void proxy_mgr::list_new_locked(proxy& entry) {
    std::lock_guard<std::mutex> lock(entry.mailbox_mutex_);
    entry.listed_in_ = this;
}

void proxy_mgr::unlist_locked(proxy& entry) {
    std::lock_guard<std::mutex> lock(entry.mailbox_mutex_);
    unlist_held(entry);
}

// The caller already holds the mailbox lock. The entry's player cell, if any, is moved to "" so it
// leaves the tally: an entry naming cell "A" while counts are {A:2} leaves {A:1}.
void proxy_mgr::unlist_held(proxy& entry) {
    entry.listed_in_ = nullptr;
    const auto player = entry.channelkey_map_.find(MODULE_CELL_PLAYER);
    if (player != entry.channelkey_map_.end()) move_player_count(player->second, std::string());
}

// Equal keys, including both empty, change nothing. Moving "A" to "B" with counts {A:1} gives
// {B:1}, because "A" is erased at zero. An old key missing from the tally is ignored, so no count
// goes below zero.
void proxy_mgr::move_player_count(const std::string& old_key, const std::string& new_key) {
    if (old_key == new_key) return;
    std::lock_guard<std::mutex> lock(counts_mutex_);
    if (!old_key.empty()) {
        const auto it = player_counts_.find(old_key);
        if (it != player_counts_.end() && --it->second == 0) player_counts_.erase(it);
    }
    if (!new_key.empty()) ++player_counts_[new_key];
}

// Returns a copy made under the lock, so callers read it without holding counts_mutex_.
proxy_mgr::cell_counts proxy_mgr::player_cell_counts() {
    std::lock_guard<std::mutex> lock(counts_mutex_);
    return player_counts_;
}

proxy_ptr proxy_mgr::get(const std::string& role_id, std::uint32_t router_id, std::uint8_t& isExist) {
    const auto existing = [&](const proxy_ptr& entry) {
        isExist = entry->get_router_com_id() == router_id ? kExistsSameRouter : kExistsOtherRouter;
        return entry;
    };
    {
        std::shared_lock<std::shared_mutex> lock(s_mutex_);
        const auto it = entitys_.find(role_id);
        if (it != entitys_.end()) return existing(it->second);
    }
    // On a miss, the entry is built before the exclusive lock is taken. If another thread inserted
    // the role id meanwhile, emplace fails, that thread's entry is reported as existing, and the
    // one built here is dropped unlisted.
    auto created = std::make_shared<proxy>(role_id, router_id);
    std::unique_lock<std::shared_mutex> lock(s_mutex_);
    const auto inserted = entitys_.emplace(role_id, created);
    if (!inserted.second) return existing(inserted.first->second);
    list_new_locked(*created);
    isExist = kCreated;
    return created;
}

proxy_ptr proxy_mgr::find(const std::string& role_id) {
    std::shared_lock<std::shared_mutex> lock(s_mutex_);
    const auto it = entitys_.find(role_id);
    return it == entitys_.end() ? proxy_ptr() : it->second;
}

void proxy_mgr::erase(const std::string& role_id) {
    std::unique_lock<std::shared_mutex> lock(s_mutex_);
    const auto it = entitys_.find(role_id);
    if (it == entitys_.end()) return;
    unlist_locked(*it->second);
    entitys_.erase(it);
}

// The result reflects the first look. It is true when an entry was present then, even if another
// thread removed it before the exclusive lock was taken.
bool proxy_mgr::erase_if_owned(const std::string& role_id, std::uint32_t router_id, bool& discarded) {
    discarded = false;
    {
        std::shared_lock<std::shared_mutex> lock(s_mutex_);
        const auto it = entitys_.find(role_id);
        if (it == entitys_.end()) return false;
        if (it->second->get_router_com_id() != router_id) {
            discarded = true;
            return true;
        }
    }
    // Between releasing the shared lock and taking the exclusive one, the entry may have been
    // removed or rebound, so it is looked up and its router checked again.
    std::unique_lock<std::shared_mutex> lock(s_mutex_);
    const auto it = entitys_.find(role_id);
    if (it != entitys_.end()) {
        if (it->second->get_router_com_id() == router_id) {
            unlist_locked(*it->second);
            entitys_.erase(it);
        } else {
            discarded = true;
        }
    }
    return true;
}

proxy_ptr proxy_mgr::bind_session(const std::string& role_id, std::uint32_t router_id,
                                  const std::string& client_channel_key, std::uint8_t& isExist,
                                  session_before* before) {
    std::unique_lock<std::shared_mutex> lock(s_mutex_);
    // operator[] inserts a null slot for an absent role id; the slot is filled below on both the
    // created and the replaced paths.
    proxy_ptr& slot = entitys_[role_id];
    if (!slot) {
        isExist = kCreated;
    } else if (slot->get_router_com_id() == router_id) {
        isExist = kExistsSameRouter;
        if (before != nullptr) before->client_channel_key = slot->get_client_channel_key();
    } else {
        isExist = kExistsOtherRouter;
        if (before != nullptr) before->other_router_entry = slot;
        // The old entry leaves the counts and the table, but it stays alive through
        // before->other_router_entry or any other holder.
        unlist_locked(*slot);
        slot.reset();
    }
    if (!slot) {
        slot = std::make_shared<proxy>(role_id, router_id);
        list_new_locked(*slot);
    }
    // Set on every path, so a kept entry of the same router now names the new session's client
    // channel.
    slot->set_client_channel_key(client_channel_key);
    return slot;
}

proxy_ptr proxy_mgr::erase_if_session(const std::string& role_id, std::uint32_t router_id,
                                      const std::string& client_channel_key) {
    std::unique_lock<std::shared_mutex> lock(s_mutex_);
    const auto it = entitys_.find(role_id);
    if (it == entitys_.end()) return proxy_ptr();
    proxy_ptr entry = it->second;
    if (entry->get_router_com_id() != router_id) return proxy_ptr();
    // Checked and removed under the entry's lock too, so that no key set meanwhile is lost.
    std::lock_guard<std::mutex> key_lock(entry->mailbox_mutex_);
    if (entry->client_channel_key_ != client_channel_key) return proxy_ptr();
    // unlist_held rather than unlist_locked, because this thread already holds the entry's mailbox
    // lock and must not take it a second time.
    unlist_held(*entry);
    entitys_.erase(it);
    return entry;
}

// Each entry's client key is read under the shared table lock. Entries without a key, or whose key
// has no channel in this process, are skipped.
void proxy_mgr::broadcast(const network::io_buffer& buffer) {
    channel_mgr& channels = channel_mgr::instance();
    std::shared_lock<std::shared_mutex> lock(s_mutex_);
    for (const auto& item : entitys_) {
        const std::string key = item.second->get_client_channel_key();
        if (key.empty()) continue;
        if (const auto ch = channels.find_channel(key)) ch->send_buffer(buffer);
    }
}

// Clears keys first, then reserves one slot per entry, since each entry adds at most one key.
void proxy_mgr::collect_cell_mailbox_keys(std::uint8_t module, std::vector<std::string>& keys) {
    keys.clear();
    std::shared_lock<std::shared_mutex> lock(s_mutex_);
    keys.reserve(entitys_.size());
    for (const auto& item : entitys_) {
        std::string key = item.second->get_cell_mailbox_channel_key(module);
        if (!key.empty()) keys.push_back(std::move(key));
    }
}

std::size_t proxy_mgr::size() {
    std::shared_lock<std::shared_mutex> lock(s_mutex_);
    return entitys_.size();
}

// Example: role "r1", event router 7, no binding, total 3 gives "...event_router_id:7
// current_router_id:0 total:3".
std::string session_guard_discard_log(const std::string& role_id, bool discarded, std::uint32_t event_router_id,
                                      bool binding_exists, std::uint32_t current_router_id, std::uint64_t total) {
    if (!discarded) return std::string();
    return "[SESSION_GUARD] discard_logout user_id:" + role_id + " event_router_id:" + std::to_string(event_router_id) +
           " current_router_id:" + std::to_string(binding_exists ? current_router_id : 0) +
           " total:" + std::to_string(total);
}

}  // namespace vorn
