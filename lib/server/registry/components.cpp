/*
 * Implements registration, removal, look-ups and round-robin picks over the peer list, plus the
 * master component and raw channel sends. Each list access takes s_mutex_, shared for reads and
 * exclusive for changes; picks also take ring_mutex_. add_component rejects clashes within a
 * server id, then appends and reshuffles. remove_component unlinks a peer by channel key and, in
 * the master, clears the player tables tied to it, then logs its timings after unlocking.
 */
#include "server/registry/components.h"

#include <algorithm>
#include <random>
#include <utility>

#include "helper/boost_logger.h"
#include "server/channel/channel.h"
#include "server/channel/channel_mgr.h"
#include "server/config/server_config.h"
#include "shared/common.h"

namespace vorn {

namespace {

// Modules of which a server id may have only one cell.
bool IsUniqueComponentModule(COMPONENT_MODULE module) {
    // A module outside these three cell modules may have one cell per server id; for example, many
    // MODULE_CELL_PLAYER cells may share a server id.
    return module != MODULE_CELL_PLAYER && module != MODULE_CELL_BATTLE && module != MODULE_CELL_CROSSBATTLE;
}

// Whether `added` may not be registered beside `registered` (same server id).
bool clashes(const component& added, const component& registered) {
    // A cell clashes only with another cell: an equal id clashes when both modules are
    // cross-server or both are not, so a cross cell and a non-cross cell may share an id.
    if (added.getComponentType() == CELLAPP_TYPE) {
        if (registered.getComponentType() != CELLAPP_TYPE) return false;
        if (added.getComponentID() == registered.getComponentID() &&
            IsCrossComponentModule(added.getModule()) == IsCrossComponentModule(registered.getModule()))
            return true;
        return IsUniqueComponentModule(added.getModule()) && registered.getModule() == added.getModule();
    }
    // The caller has already matched server ids, so for other types only the type and id are
    // compared.
    return registered.getComponentType() == added.getComponentType() &&
           registered.getComponentID() == added.getComponentID();
}

// Fisher-Yates with the adding thread's own generator, seeded at its first addition.
void shuffle(component_list_t& list) {
    thread_local std::unique_ptr<std::mt19937> rng;
    if (!rng) {
        std::random_device device("default");
        rng = std::make_unique<std::mt19937>(device());
    }
    // Step i swaps element i with a uniform pick from 0..i. With three peers, i=1 picks from {0,1}
    // and i=2 from {0,1,2}; lists of zero or one peer are left unchanged.
    for (std::size_t i = 1; i < list.size(); ++i) {
        std::uniform_int_distribution<std::size_t> pick(0, i);
        std::swap(list[i], list[pick(*rng)]);
    }
}

// Microseconds of exclusive lock time above which a removal also writes the slow warning, so 5000
// us or more.
constexpr std::int64_t kSlowRemovalUs = 4999;

}  // namespace

components& components::instance() {
    static components registry;
    return registry;
}

components::components() : allapps_ring_view_(allapps_) {}

void components::init_master_info() {
    const server_config& config = server_config::instance();
    // The master dials nobody, so it builds no master component and master_channel_key returns ""
    // there.
    if (config.general_param_.component_type_ == MASTERAPP_TYPE) return;
    auto master = std::make_shared<component>(MASTERAPP_TYPE, 0);
    master->setRemoteInfo(config.master_param_.ip, config.master_param_.port);
    // The component is built in full outside the lock; the exclusive section only swaps the
    // pointer, and readers that still hold the old one keep it alive.
    master->setChannelKey(
        channel::make_channel_key(MASTERAPP_TYPE, 0, "0", config.master_param_.ip, config.master_param_.port));
    std::unique_lock<std::shared_mutex> lock(s_mutex_);
    masterapp_ = std::move(master);
}

std::string components::master_channel_key() {
    std::shared_lock<std::shared_mutex> lock(s_mutex_);
    return masterapp_ ? masterapp_->getChannelKey() : std::string();
}

bool components::add_component(const component_ptr& comp) {
    if (!comp || comp->getComponentType() == CONSOLE_TYPE) return true;
    std::unique_lock<std::shared_mutex> lock(s_mutex_);
    for (const component_ptr& registered : allapps_) {
        // Only peers with the same server id are compared, so an equal type and id may be
        // registered under different server ids.
        if (registered->getServerID() == comp->getServerID() && clashes(*comp, *registered)) return true;
    }
    log_component_info("components: add_component! ", comp);
    allapps_.push_back(comp);
    // Each successful addition reorders the whole list, so list order, and with it the "first"
    // match of the look-ups, changes after additions.
    shuffle(allapps_);
    return false;
}

void components::remove_component(const std::string& comp_key) {
    // t0 to t1 is the wait for the lock, t1 to t2 the work under it (logged as us), and t0 to t3
    // the whole call (total_ms).
    const auto t0 = steady_clock::now();
    std::unique_lock<std::shared_mutex> lock(s_mutex_);
    const auto t1 = steady_clock::now();
    const std::size_t apps = allapps_.size();
    const auto it = std::find_if(allapps_.begin(), allapps_.end(),
                                 [&](const component_ptr& peer) { return peer->hasChannelKey(comp_key); });
    // An unknown key returns before any logging or limiter bookkeeping.
    if (it == allapps_.end()) return;
    VORN_LOG(normal) << "components: remove_component! key_" << comp_key;
    const component_ptr removed = *it;
    allapps_.erase(it);

    const COMPONENT_TYPE type = removed->getComponentType();
    const std::uint32_t server_id = removed->getServerID();
    const std::uint32_t id = removed->getComponentID();
    const bool player_cell = type == CELLAPP_TYPE && removed->getModule() == MODULE_CELL_PLAYER;
    // Rate windows are keyed server_id << 32 | id; for example, server 3, cell 7 gives
    // 0x0000000300000007.
    if (player_cell) player_message_rate_.erase(static_cast<std::uint64_t>(server_id) << 32 | id);

    std::uint64_t users = 0;
    // Only the master keeps player tables, and only removed routers and player cells own entries
    // in them; any other removal logs users=0.
    if (server_config::instance().general_param_.component_type_ == MASTERAPP_TYPE &&
        (type == ROUTERAPP_TYPE || player_cell)) {
        if (player_cell) {
            const auto server = player_online_count_.find(server_id);
            if (server != player_online_count_.end()) {
                server->second.erase(id);
                // Erasing the emptied server entry keeps the table from holding a server id with
                // no cells.
                if (server->second.empty()) player_online_count_.erase(server);
            }
        }
        for (auto r = player_router_cell_map_.begin(); r != player_router_cell_map_.end();) {
            const player_registration& reg = r->second;
            // A registration is held by the removed peer when its server id matches and its player
            // cell id (for a cell) or router id (for a router) equals the removed id.
            const bool held = reg.server_id_ == server_id && (player_cell ? reg.cell_player_id_ : reg.router_id_) == id;
            if (!held) {
                ++r;
                continue;
            }
            // A router's players still count on their cells, so each is decremented; a removed
            // player cell's counts were already erased above.
            if (!player_cell) decrement_player_online_count_locked(reg.server_id_, reg.cell_player_id_);
            r = player_router_cell_map_.erase(r);
            ++users;
        }
    }
    const auto t2 = steady_clock::now();
    // The lock is released before any logging, so log output does not lengthen the exclusive hold.
    lock.unlock();
    const auto t3 = steady_clock::now();

    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t2 - t1).count();
    const auto total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(t3 - t0).count();
    const bool allowed = master_clean_limit_.allow(false);
    // The window summary is written whenever the limiter reports a rollover, before this removal's
    // own line.
    if (master_clean_limit_.consume_rollover()) {
        VORN_LOG(normal) << "[MasterClean] window summary -- suppressed:" << master_clean_limit_.take_suppressed()
                         << " window_s:" << master_clean_limit_.window_seconds()
                         << " notable_max:" << master_clean_limit_.notable_max();
    }
    if (allowed) {
        VORN_LOG(normal) << "[MasterClean] key=" << comp_key << " type=" << static_cast<int>(type) << " us=" << us
                         << " apps=" << apps << " users=" << users << " total_ms=" << total_ms;
    }
    // The slow warning needs its own allow(true) grant, apart from whether the normal line was
    // allowed.
    if (us > kSlowRemovalUs && master_clean_limit_.allow(true)) {
        VORN_LOG(warning) << "[MasterClean] slow key=" << comp_key << " type=" << static_cast<int>(type) << " us=" << us
                          << " apps=" << apps << " users=" << users << " total_ms=" << total_ms;
    }
}

component_ptr components::find_cell_component(const std::string& channel_key) {
    std::shared_lock<std::shared_mutex> lock(s_mutex_);
    for (const component_ptr& peer : allapps_) {
        if (peer->getComponentType() == CELLAPP_TYPE && peer->hasChannelKey(channel_key)) return peer;
    }
    return component_ptr();
}

component_ptr components::find_cell_component(std::uint32_t server_id, std::uint32_t component_id,
                                              COMPONENT_MODULE component_module) {
    std::shared_lock<std::shared_mutex> lock(s_mutex_);
    for (const component_ptr& peer : allapps_) {
        if (peer->getComponentType() == CELLAPP_TYPE && peer->getServerID() == server_id &&
            peer->getComponentID() == component_id && peer->getModule() == component_module)
            return peer;
    }
    return component_ptr();
}

component_ptr components::get_conn_router_component(std::uint32_t server_id) {
    std::shared_lock<std::shared_mutex> lock(s_mutex_);
    // The walk runs under the shared lock plus ring_mutex_, so concurrent picks are serialised
    // while key look-ups still run in parallel.
    return pick_locked([&](const component& peer) {
        return peer.getComponentType() == ROUTERAPP_TYPE && peer.getServerID() == server_id;
    });
}

component_ptr components::get_conn_cell_module_component(COMPONENT_MODULE component_module) {
    std::shared_lock<std::shared_mutex> lock(s_mutex_);
    return pick_locked([&](const component& peer) {
        return peer.getComponentType() == CELLAPP_TYPE && peer.getModule() == component_module;
    });
}

void components::log_component_info(const std::string& head, const component_ptr& comp) {
    if (!comp) return;
    const COMPONENT_TYPE type = comp->getComponentType();
    // The key is read at logging time, so it may still be empty for a peer that has not been
    // dialled.
    const std::string start = head + "(name:" + COMPONENT_NAME_EX(type) + " key:" + comp->getChannelKey();
    switch (type) {
        case MASTERAPP_TYPE:
        case CONSOLE_TYPE:
            VORN_LOG(normal) << start << ")";
            break;
        case GATEWAYAPP_TYPE:
            VORN_LOG(normal) << start << " component_id:" << comp->getComponentID() << ")";
            break;
        case ROUTERAPP_TYPE:
            VORN_LOG(normal) << start << " server_id:" << comp->getServerID()
                             << " component_id:" << comp->getComponentID() << ")";
            break;
        case CELLAPP_TYPE:
            VORN_LOG(normal) << start << " server_id:" << comp->getServerID()
                             << " component_id:" << comp->getComponentID()
                             << " component_module:" << COMPONENT_MODULE_EX(comp->getModule()) << ")";
            break;
        default:
            break;
    }
}

void components::init_cross_server_info(std::uint32_t serverID, std::uint32_t crossID) {
    std::unique_lock<std::shared_mutex> lock(s_mutex_);
    // emplace leaves an existing record untouched, so the first cross group recorded for a server
    // id stays.
    cross_server_info_.emplace(serverID, crossID);
}

std::size_t components::size() {
    std::shared_lock<std::shared_mutex> lock(s_mutex_);
    return allapps_.size();
}

bool components::send_on(const std::string& key, network::io_buffer&& buffer) {
    // The channel manager is asked without s_mutex_; when no channel exists, false is returned and
    // the buffer has not been moved from.
    const auto ch = channel_mgr::instance().find_channel(key);
    if (!ch) return false;
    ch->send_buffer(std::move(buffer));
    return true;
}

bool components::send_copy_on(const std::string& key, const network::io_buffer& buffer) {
    const auto ch = channel_mgr::instance().find_channel(key);
    if (!ch) return false;
    ch->send_buffer(buffer);
    return true;
}

}  // namespace vorn
