/*
 * Turns each SIGHUP into at most one configuration reload per 1000 ms window. A signal inside the
 * window only bumps the caller-owned merge counter. One outside the window hands that counter to
 * server_config's reload and restarts the window. After an accepted reload, the channel manager's
 * warning latches are re-armed and the transport's hand-off sampling is re-derived. When the
 * reload reports a relevant observe flip, the channel observation time stamps are resynchronised
 * too. The plain entry point only supplies the steady-clock reading, so the debounce can also be
 * driven with a given time.
 */
#include "server/config/channel_update_sighup.h"

#include "helper/boost_logger.h"
#include "network/service_handler.h"
#include "server/channel/channel_mgr.h"
#include "server/config/server_config.h"

namespace vorn {

void channel_update_handle_sighup(const std::string& config_file, std::chrono::steady_clock::time_point& last_reload,
                                  bool& has_last_reload, std::uint32_t& merged_since_last_reload) {
    channel_update_handle_sighup_at(std::chrono::steady_clock::now(), config_file, last_reload, has_last_reload,
                                    merged_since_last_reload);
}

void sync_handoff_sampling() {
    const general_param& general = server_config::instance().general_param_;
    // Sampling is on only in a router component whose observe interval is non-zero. The interval
    // is read with a relaxed load because only its current value matters here.
    network::set_handoff_sampling(general.component_type_ == ROUTERAPP_TYPE &&
                                  general.channel_update_observe_interval_ticks_.load(std::memory_order_relaxed) != 0);
}

void channel_update_handle_sighup_at(std::chrono::steady_clock::time_point now, const std::string& config_file,
                                     std::chrono::steady_clock::time_point& last_reload, bool& has_last_reload,
                                     std::uint32_t& merged_since_last_reload) {
    // While has_last_reload is false the first signal always acts, whatever last_reload holds.
    // Example: acted at t=0, a signal at 400 ms only counts (merged becomes 1), and one at 1000 ms
    // acts because 1000 < 1000 is false.
    if (has_last_reload && now - last_reload < std::chrono::milliseconds(CHANNEL_UPDATE_RELOAD_MIN_INTERVAL_MS)) {
        ++merged_since_last_reload;
        return;
    }
    // The count is taken and cleared, and the window restarted, before the reload runs, so a
    // rejected reload still consumes the count and opens a new window.
    const std::uint32_t merged = merged_since_last_reload;
    merged_since_last_reload = 0;
    last_reload = now;
    has_last_reload = true;

    const channel_update_reload_result result = server_config::instance().reload_channel_update(config_file, merged);
    // A rejected reload leaves latches, sampling and time stamps as they were.
    if (!result.ok_) return;

    channel_mgr& channels = channel_mgr::instance();
    channels.reset_warn_latches_for_reload();
    sync_handoff_sampling();
    // Both flags from the reload result must hold; otherwise only the latches and sampling are
    // refreshed and nothing is logged.
    if (result.observe_flipped_ && result.p09_relevant_) {
        const std::uint32_t count = channels.resync_observe_ts();
        VORN_LOG(normal) << "[CONFIG_RELOAD] [P09 resync] channels=" << count
                         << " observe=" << result.old_.observe_interval_ticks_ << "→"
                         << result.new_.observe_interval_ticks_
                         << " ⇒ 已复位入队/出队配对（翻转前的 ts 残留全部作废；"
                         << "配对自本点起重建，[P09_CELL_RXQ] 不再出现错配样本）";
    }
}

}  // namespace vorn
