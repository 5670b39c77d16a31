// A router's choice of the player cell of a new login.
#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_set>
#include <utility>

#include "helper/boost_logger.h"
#include "server/channel/channel_mgr.h"
#include "server/config/server_config.h"
#include "server/directory/proxy_mgr.h"
#include "server/inner/inner_component_message.h"
#include "server/registry/components.h"

namespace vorn {

namespace {

// One player cell weighed by a choice.
struct player_candidate {
    component_ptr comp;
    std::string channel_key;
    std::uint32_t server_id = 0;
    std::uint32_t component_id = 0;
    std::uint32_t count = 0;  // directory entries naming the cell as their player mailbox
    std::uint32_t order = 0;  // position among the candidates, in table order
    // Messages counted in the cell's rate window; among cells inside the count band, the lowest
    // rate wins.
    std::uint64_t rate = 0;
    // Second tiebreak after rate; see player_tie_key.
    std::uint64_t tie_key = 0;
};

// Packs the server id into the high 32 bits and the component id into the low 32 bits. For
// example, server 2 and cell 7 give 2·2^32 + 7 = 8589934599. The result keys the rate map and is
// the tie key for an empty user id.
std::uint64_t rate_key(std::uint32_t server_id, std::uint32_t component_id) {
    return static_cast<std::uint64_t>(server_id) << 32 | component_id;
}

// Wall-clock seconds, so a rate bucket holds the messages of one clock second; after a clock step
// back, messages land in the newer current bucket.
std::int64_t wall_second() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Looks up the server id, then the component id, in a two-level map; a missing level counts as 0.
template <class Map>
std::uint32_t count_of(const Map& map, std::uint32_t server_id, std::uint32_t component_id) {
    const auto server = map.find(server_id);
    if (server == map.end()) return 0;
    const auto cell = server->second.find(component_id);
    return cell == server->second.end() ? 0 : cell->second;
}

bool is_player_cell(const component& peer) {
    return peer.getComponentType() == CELLAPP_TYPE && peer.getModule() == MODULE_CELL_PLAYER;
}

// Drops the buckets at or before the cutoff second; the newest remaining one becomes current.
void trim(components::message_rate_window& window, std::int64_t cutoff) {
    while (!window.buckets.empty() && window.buckets.front().second <= cutoff) window.buckets.pop_front();
    // current points into the deque, so it is reset after dropping. Popping from the front leaves
    // the back element where it was, and an emptied window has no current bucket.
    window.current = window.buckets.empty() ? nullptr : &window.buckets.back();
}

}  // namespace

// An empty user id gives the fixed rate_key order. Otherwise a hash of "user:server:component"
// orders tied cells differently for each user, but the same way on each call with that user.
std::uint64_t components::player_tie_key(const std::string& user_id, std::uint32_t server_id,
                                         std::uint32_t component_id) {
    if (user_id.empty()) return rate_key(server_id, component_id);
    return static_cast<std::uint64_t>(
        std::hash<std::string>{}(user_id + ":" + std::to_string(server_id) + ":" + std::to_string(component_id)));
}

// Collects player-cell keys under the shared lock, then asks channel_mgr for each state without
// holding the registry lock. Only cells whose channel is ConnectOk are kept as candidates.
component_ptr components::select_player_component(const std::string& user_id) {
    const player_load_balance_param& param = server_config::instance().player_load_balance_param_;

    // Only cells whose link is up may take a player.
    std::vector<std::string> cell_keys;
    {
        std::shared_lock<std::shared_mutex> lock(s_mutex_);
        for (const component_ptr& peer : allapps_) {
            if (is_player_cell(*peer)) cell_keys.push_back(peer->getChannelKey());
        }
    }
    std::unordered_set<std::string> connected;
    for (const std::string& key : cell_keys) {
        const auto ch = channel_mgr::instance().find_channel(key);
        if (ch && ch->get_state() == channel::ConnectOk) connected.insert(key);
    }
    const auto is_candidate = [&](const component& peer) {
        return is_player_cell(peer) && connected.count(peer.getChannelKey()) != 0;
    };

    // With balancing off, pick_locked chooses among the connected player cells.
    if (!param.enable) {
        std::shared_lock<std::shared_mutex> lock(s_mutex_);
        return pick_locked(is_candidate);
    }

    // The directory's players per cell (kept by the directory as it changes), read before any
    // registry lock is taken.
    const proxy_mgr::cell_counts local_counts = proxy_mgr::instance().player_cell_counts();

    // Exclusive lock, since the choice increments player_load_pending_ below.
    std::unique_lock<std::shared_mutex> lock(s_mutex_);
    std::vector<player_candidate> candidates;
    for (const component_ptr& peer : allapps_) {
        if (!is_candidate(*peer)) continue;
        player_candidate c;
        c.comp = peer;
        c.channel_key = peer->getChannelKey();
        c.server_id = peer->getServerID();
        c.component_id = peer->getComponentID();
        const auto local = local_counts.find(c.channel_key);
        c.count = local == local_counts.end() ? 0 : local->second;
        c.order = static_cast<std::uint32_t>(candidates.size());
        candidates.push_back(std::move(c));
    }
    // With no connected player cell, an empty pointer is returned.
    if (candidates.empty()) return component_ptr();

    std::uint64_t local_total = 0;
    std::uint64_t snapshot_total = 0;
    for (const player_candidate& c : candidates) {
        local_total += c.count;
        snapshot_total += count_of(player_load_snapshot_, c.server_id, c.component_id);
    }
    // The snapshot counts as expired once its age exceeds snapshot_ttl_seconds. If the directory
    // also knows no players, there is no count to weigh and pick_locked decides.
    const bool expired =
        steady_clock::now() - player_load_snapshot_time_ > std::chrono::seconds(param.snapshot_ttl_seconds);
    if (expired && local_total == 0) {
        const component_ptr picked = pick_locked(is_candidate);
        lock.unlock();
        VORN_LOG(normal) << "select_player_component ring fallback user_id:" << user_id
                         << " reason:snapshot_expired_or_missing_and_local_total_zero"
                         << " selected:" << (picked ? picked->getChannelKey() : std::string("null"));
        return picked;
    }
    // Local directory counts replace the snapshot when it is expired, or when it sums to zero
    // while the directory knows players.
    const bool use_local = expired || (snapshot_total == 0 && local_total != 0);

    std::vector<std::uint64_t> base(candidates.size());
    std::vector<std::uint64_t> pending(candidates.size());
    std::vector<std::uint64_t> effective(candidates.size());
    std::uint64_t min_effective = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        player_candidate& c = candidates[i];
        c.rate = get_message_rate_locked(c.server_id, c.component_id);
        c.tie_key = player_tie_key(user_id, c.server_id, c.component_id);
        base[i] = use_local ? c.count : count_of(player_load_snapshot_, c.server_id, c.component_id);
        pending[i] = count_of(player_load_pending_, c.server_id, c.component_id);
        // Effective load is the base count plus the picks made since the last snapshot, so logins
        // between snapshots do not all go to one cell.
        effective[i] = pending[i] + base[i];
        min_effective = std::min(min_effective, effective[i]);
    }

    // Any cell within count_band of the lightest is eligible. Among those, the lowest message rate
    // wins, then the lower tie key, then table order. For example, effective counts 10, 12 and 20
    // with band 3 give limit 13; if the first two have rates 5 and 2, the second is chosen
    // although it holds more players.
    const std::uint64_t limit = min_effective + param.count_band;
    const player_candidate* best = nullptr;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (effective[i] > limit) continue;
        const player_candidate& c = candidates[i];
        if (best == nullptr || c.rate < best->rate || (c.rate == best->rate && c.tie_key < best->tie_key) ||
            (c.rate == best->rate && c.tie_key == best->tie_key && c.order < best->order))
            best = &c;
    }
    // The pick is counted as pending until the next snapshot swap clears the pending map.
    ++player_load_pending_[best->server_id][best->component_id];
    const component_ptr chosen = best->comp;

    // Each candidate is logged as server:component:base/pending/effective/rate. The list is built
    // under the lock and written after the unlock.
    std::string list;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const player_candidate& c = candidates[i];
        if (i != 0) list += ",";
        list += std::to_string(c.server_id) + ":" + std::to_string(c.component_id) + ":" + std::to_string(base[i]) +
                "/" + std::to_string(pending[i]) + "/" + std::to_string(effective[i]) + "/" + std::to_string(c.rate);
    }
    const std::uint32_t best_server = best->server_id;
    const std::uint32_t best_id = best->component_id;
    lock.unlock();
    VORN_LOG(normal) << "select_player_component select user_id:" << user_id << " server_id:" << best_server
                     << " component_id:" << best_id << " candidates[" << list << "]";
    return chosen;
}

// Only routers keep a snapshot. A body under 4 bytes, rows that fail to parse, or a repeated
// server and cell pair drop the whole snapshot and leave the old one in place. A new view is built
// without the lock and swapped in; its time is stamped and the pending picks are cleared with it.
void components::update_player_load_snapshot(message_packet& packet) {
    if (server_config::instance().general_param_.component_type_ != ROUTERAPP_TYPE) return;
    const std::size_t remaining = packet.length();
    if (remaining < 4) {
        VORN_LOG(warning) << "update_player_load_snapshot 丢弃格式错误快照 remaining:" << remaining;
        return;
    }
    const std::size_t count_pos = packet.rpos();
    const auto rows = inner_message::read_player_load_view(packet);
    if (!rows) {
        // The entry count is read at the saved position, since the failed parse may have moved the
        // read position.
        VORN_LOG(warning) << "update_player_load_snapshot 丢弃格式不符快照 entry_count:"
                          << packet.read<std::uint32_t>(count_pos) << " remaining:" << remaining;
        return;
    }
    cell_count_map view;
    for (const inner_message::player_load_row& row : *rows) {
        if (!view[row.server_id].emplace(row.player_cell_id, row.online).second) {
            VORN_LOG(warning) << "update_player_load_snapshot 丢弃重复键快照 server_id:" << row.server_id
                              << " component_id:" << row.player_cell_id;
            return;
        }
    }
    std::unique_lock<std::shared_mutex> lock(s_mutex_);
    player_load_snapshot_.swap(view);
    player_load_snapshot_time_ = steady_clock::now();
    player_load_pending_.clear();
}

// With balancing on, this first tries under the shared lock: an existing window is updated under
// its own mutex, which suffices because the map itself is not changed.
void components::record_player_message(std::uint32_t server_id, std::uint32_t component_id) {
    const player_load_balance_param& param = server_config::instance().player_load_balance_param_;
    if (!param.enable) return;
    const std::uint64_t key = rate_key(server_id, component_id);
    {
        std::shared_lock<std::shared_mutex> lock(s_mutex_);
        const auto found = player_message_rate_.find(key);
        if (found != player_message_rate_.end()) {
            record_message_locked(*found->second, param.window_seconds);
            return;
        }
    }
    // Another thread may have made the window between the two locks, hence the null check.
    // operator[] inserts an empty entry, which is erased again when no registered player cell has
    // this server and component id.
    std::unique_lock<std::shared_mutex> lock(s_mutex_);
    auto& window = player_message_rate_[key];
    if (!window) {
        // A window exists only while its player cell is registered (its removal erases it).
        const bool registered = std::any_of(allapps_.begin(), allapps_.end(), [&](const component_ptr& peer) {
            return is_player_cell(*peer) && peer->getServerID() == server_id && peer->getComponentID() == component_id;
        });
        if (!registered) {
            player_message_rate_.erase(key);
            return;
        }
        window = std::make_shared<message_rate_window>();
    }
    record_message_locked(*window, param.window_seconds);
}

// The caller holds s_mutex_. Drops buckets at or before the cutoff and sums the rest; for example,
// a 10 s window at second 1000 keeps buckets 991 to 1000.
std::uint64_t components::get_message_rate_locked(std::uint32_t server_id, std::uint32_t component_id) {
    const auto found = player_message_rate_.find(rate_key(server_id, component_id));
    if (found == player_message_rate_.end()) return 0;
    message_rate_window& window = *found->second;
    const std::uint32_t window_seconds = server_config::instance().player_load_balance_param_.window_seconds;
    std::lock_guard<std::mutex> lock(window.mtx);
    trim(window, wall_second() - static_cast<std::int64_t>(window_seconds));
    std::uint64_t sum = 0;
    for (const message_rate_bucket& bucket : window.buckets) sum += bucket.count.load(std::memory_order_relaxed);
    return sum;
}

void components::record_message_locked(message_rate_window& window, std::uint32_t window_seconds) {
    const std::int64_t now = wall_second();
    std::lock_guard<std::mutex> lock(window.mtx);
    trim(window, now - static_cast<std::int64_t>(window_seconds));
    // A new bucket starts when there is none or the current one is from an earlier second;
    // otherwise the count goes to the current bucket.
    if (window.current == nullptr || window.current->second < now) {
        window.buckets.emplace_back(now);
        window.current = &window.buckets.back();
    }
    window.current->count.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace vorn
