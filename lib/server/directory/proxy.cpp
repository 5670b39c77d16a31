#include "server/directory/proxy.h"

#include "server/channel/channel_mgr.h"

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
    channelkey_map_.emplace(module, key);
}

void proxy::set_cell_mailbox(std::uint8_t module, const std::string& key) {
    std::lock_guard<std::mutex> lock(mailbox_mutex_);
    channelkey_map_[module] = key;
}

}  // namespace vorn
