// One entry of the player directory: a logged-in player's role id, the router that holds the
// player's client connection, the key of that client channel, and per cell module the key of
// the cell channel that serves the player (the player's cell mailboxes).
//
// Threads: any. The role id and the router id never change; the client channel key, the
// mailboxes and the directory that lists the entry are guarded by the entry's mailbox lock,
// which is never held while the channel manager is asked for a channel. Lock order: the
// directory's lock, then this entry's lock, then the directory's count lock (a change of the
// player mailbox of a listed entry moves its count there).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/channel/channel.h"

namespace vorn {

class proxy_mgr;

class proxy {
public:
    using channel_ptr = std::shared_ptr<channel>;

    // Empty client channel key, no mailboxes.
    proxy(const std::string& user_index, std::uint32_t router_com_id);
    proxy(const proxy&) = delete;
    proxy& operator=(const proxy&) = delete;

    const std::string& get_user_index() const { return user_index_; }
    std::uint32_t get_router_com_id() const { return router_com_id_; }

    // A copy of the client channel key, and its replacement.
    std::string get_client_channel_key() const;
    void set_client_channel_key(const std::string& key);
    bool has_client_channel_key(const std::string& key) const;

    // The cell key stored for the module, or "" when the module has none.
    std::string get_cell_mailbox_channel_key(std::uint8_t module) const;
    // The registered channel named by the module's mailbox; null without a mailbox or when no
    // channel with that key is registered.
    channel_ptr get_cell_mailbox(std::uint8_t module) const;
    // Stores the key only when the module has no mailbox yet.
    void add_cell_mailbox(std::uint8_t module, const std::string& key);
    // Stores the key, replacing the module's mailbox.
    void set_cell_mailbox(std::uint8_t module, const std::string& key);

private:
    friend class proxy_mgr;  // checks and changes the session key and the listing under its locks

    // Caller holds mailbox_mutex_: stores the module's key, the count of a listed entry's
    // player mailbox moved with it.
    void store_mailbox_locked(std::uint8_t module, const std::string& key);

    const std::string user_index_;
    const std::uint32_t router_com_id_;
    mutable std::mutex mailbox_mutex_;  // guards the fields below
    std::string client_channel_key_;
    std::unordered_map<std::uint8_t, std::string> channelkey_map_;
    proxy_mgr* listed_in_ = nullptr;  // the directory whose table holds the entry, or none
};

using proxy_ptr = std::shared_ptr<proxy>;

}  // namespace vorn
