/*
 * Accessors of a directory entry. Each one holds mailbox_mutex_ for its whole body.
 * get_cell_mailbox copies the key under that lock and asks channel_mgr only after releasing it,
 * which keeps the entry's lock off the channel manager's path. Every mailbox write goes through
 * store_mailbox_locked, so a listed entry's player count follows its player mailbox.
 */
#include "server/directory/proxy.h"

#include "server/channel/channel_mgr.h"
#include "server/directory/proxy_mgr.h"

namespace vorn {

proxy::proxy(const std::string& user_index, std::uint32_t router_com_id)
    : user_index_(user_index), router_com_id_(router_com_id) {}

std::string proxy::get_client_channel_key() const {
    std::lock_guard<std::mutex> lock(mailbox_mutex_);
    return client_channel_key_;
}

void proxy::set_client_channel_key(const std::string& key) {
    std::lock_guard<std::mutex> lock(mailbox_mutex_);
    client_channel_key_ = key;
}

bool proxy::has_client_channel_key(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mailbox_mutex_);
    return client_channel_key_ == key;
}

std::string proxy::get_cell_mailbox_channel_key(std::uint8_t module) const {
    std::lock_guard<std::mutex> lock(mailbox_mutex_);
    const auto it = channelkey_map_.find(module);
    return it == channelkey_map_.end() ? std::string() : it->second;
}

proxy::channel_ptr proxy::get_cell_mailbox(std::uint8_t module) const {
    const std::string key = get_cell_mailbox_channel_key(module);
    if (key.empty()) return channel_ptr();
    return channel_mgr::instance().find_channel(key);
}

void proxy::add_cell_mailbox(std::uint8_t module, const std::string& key) {
    std::lock_guard<std::mutex> lock(mailbox_mutex_);
    // The check and the store happen under one lock, so of two concurrent adds only the first key
    // stays.
    if (channelkey_map_.count(module) == 0) store_mailbox_locked(module, key);
}

void proxy::set_cell_mailbox(std::uint8_t module, const std::string& key) {
    std::lock_guard<std::mutex> lock(mailbox_mutex_);
    store_mailbox_locked(module, key);
}

void proxy::store_mailbox_locked(std::uint8_t module, const std::string& key) {
    std::string& stored = channelkey_map_[module];
    // Runs before the overwrite: for a listed entry's player mailbox, the directory gets the old
    // key (empty when the module is new) and the new one.
    if (module == MODULE_CELL_PLAYER && listed_in_ != nullptr) listed_in_->move_player_count(stored, key);
    stored = key;
}

}  // namespace vorn
