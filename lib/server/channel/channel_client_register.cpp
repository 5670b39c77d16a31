// channel::handle_client_register: a player's login completed on the router.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "helper/boost_logger.h"
#include "network/log_rate_limit.h"
#include "redis/redis_connector_pool.h"
#include "server/channel/channel.h"
#include "server/channel/channel_mgr.h"
#include "server/config/server_config.h"
#include "server/directory/proxy_mgr.h"
#include "server/handlers/route_miss_log.h"
#include "server/registry/components.h"
#include "server/router/client_close.h"
#include "server/router/client_login.h"
#include "server/router/router_pending_registry.h"

namespace vorn {

namespace {

// Life of the login address record.
constexpr std::uint32_t kLoginAddressSeconds = 604800;

// Counts every hit, logged or suppressed; each logged line carries the running total, so hits
// dropped by the limiter still show in the next line.
std::atomic<std::uint64_t> g_p11_invariant_hits{0};

// A function-local static, so one limiter is shared by every caller and built on first use.
network::log_rate_limit& p11_invariant_limit() {
    static network::log_rate_limit limit(60, 60, 600);
    return limit;
}

// A limiter of its own, so route-miss lines do not use up the invariant's allowance.
network::log_rate_limit& route_miss_b_limit() {
    static network::log_rate_limit limit(60, 60, 600);
    return limit;
}

// A login completed while pending registration is on, though only a bind confirmation (which
// sets the bind target) should complete one.
void note_p11_invariant(const std::string& key, const std::string& role_id) {
    // The atomic pre-increment gives each caller its own total: the third hit logs hits_total:3.
    const std::uint64_t hits = ++g_p11_invariant_hits;
    network::log_rate_limit& limit = p11_invariant_limit();
    if (limit.allow(true)) {
        VORN_LOG(error) << "[P11Invariant] switch=on but bind target missing, falling back to legacy select"
                        << " -- ch_key:" << key << " id:" << role_id << " hits_total:" << hits;
    }
    // Once the limiter reports a rollover, the suppressed count it hands over is written as one
    // line.
    if (limit.consume_rollover()) VORN_LOG(error) << "[P11Invariant] suppressed:" << limit.take_suppressed();
}

// An older session of the player on this router: {"Code":105} and closed.
void kick_older_session(const std::string& older_key) {
    // The older channel may already have left the channel manager; then nothing is sent or closed.
    const std::shared_ptr<channel> older = channel_mgr::instance().find_channel(older_key);
    if (!older) return;
    pending_registry().note_105();
    // The reply is sent before close_socket, which closes the connection only after its queued
    // output is written, so the client gets {"Code":105}.
    older->send_error(user_login_otherwhere);
    older->set_state(channel::Stop);
    older->close_socket();
}

}  // namespace

void channel::handle_client_register(bool send_ok) {
    VORN_LOG(normal) << "channel::handle_client_register -- channle_key: " << key_;
    channel_mgr& channels = channel_mgr::instance();
    // Checked first, so a channel whose connection has gone never binds the player's directory
    // entry.
    if (get_state() != ConnectOk) {
        VORN_LOG(warning) << "channel::handle_client_register -- connection closed, login dropped -- channle_key: "
                          << key_;
        // Removed only while the key still maps to this channel; a newer channel under the same
        // key is left alone.
        if (channels.find_channel(key_).get() == this) channels.remove_channel(key_);
        return;
    }
    // Only logged: the login goes on with the entry's cell or a new placement.
    if (pending_register_enabled() && !has_bind_target()) note_p11_invariant(key_, id_);

    const std::uint32_t own_id = server_config::instance().general_param_.component_id_;
    components& registry = components::instance();
    proxy_mgr& directory = proxy_mgr::instance();
    proxy_mgr::session_before before;
    std::uint8_t exists = proxy_mgr::kCreated;
    // exists tells where the player's entry was; before holds the older session's channel key and
    // the other router's entry.
    const proxy_ptr entry = directory.bind_session(id_, own_id, key_, exists, &before);

    // The player cell to report to the master; 0 reports nothing.
    std::uint32_t reported_cell = 0;
    // A bind target wins: its cell is set on the entry and reported, and the selection below is
    // skipped.
    if (has_bind_target()) {
        entry->set_cell_mailbox(MODULE_CELL_PLAYER, bind_target_.channel_key);
        reported_cell = bind_target_.component_id;
    }
    // The keys are compared so that a repeated login on the same connection does not kick itself.
    if (exists == proxy_mgr::kExistsSameRouter && before.client_channel_key != key_)
        kick_older_session(before.client_channel_key);
    // On the same router the entry keeps its cell; otherwise the other router's cell mailbox is
    // followed, else a cell is selected for the player.
    if (exists != proxy_mgr::kExistsSameRouter && !has_bind_target()) {
        component_ptr cell;
        const std::shared_ptr<channel> mailbox =
            before.other_router_entry ? before.other_router_entry->get_cell_mailbox(MODULE_CELL_PLAYER) : nullptr;
        if (mailbox) {
            cell = registry.find_cell_component(mailbox->get_channel_key());
        } else {
            cell = registry.select_player_component(id_);
        }
        if (!cell) {
            if (exists == proxy_mgr::kExistsOtherRouter)
                log_route_miss(route_miss_b_limit(), "b", id_, "no_component");
            VORN_LOG(warning) << "cellapp-player is not exist!";
            // Undoes the bind_session above before the error reply and the close.
            directory.erase_if_session(id_, own_id, key_);
            pending_registry().note_login_fail(1);
            send_error(component_not_exist);
            close_socket();
            return;
        }
        entry->add_cell_mailbox(MODULE_CELL_PLAYER, cell->getChannelKey());
        reported_cell = cell->getComponentID();
    }
    // The master hears only when a cell was set or selected.
    if (reported_cell != 0) registry.notice_master_client_register(id_, reported_cell);

    // The connection closed while the login was completed: its close found nothing to log out.
    if (get_state() != ConnectOk) {
        logout_session(id_, key_);
        return;
    }
    // Without a Redis connector the address is not recorded, and the login is still answered.
    if (redis_connector_ptr redis = redis_connector_pool::instance().grab())
        redis->set(id_, listen_addr_, kLoginAddressSeconds);
    if (send_ok) send_client_register_ok();
}

}  // namespace vorn
