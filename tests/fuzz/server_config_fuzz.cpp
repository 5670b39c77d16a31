// Feeds arbitrary bytes as a configuration file to the start-up parse and checks: the result
// is 0 or 7, and after a successful parse and the start-up checks every reloadable value is
// within its range, the dual-queue budgets add up to the channel budget (or are both 0),
// and the texts the programs rely on are well formed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config_file_input.h"
#include "server/config/dual_fifo_config.h"
#include "server/config/server_config.h"

using vorn_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const vorn_fuzz::config_file_input input(data, size);
    vorn::server_config cfg;
    const int rc = cfg.parse_config(input.path());
    check(rc == 0 || rc == 7);
    if (rc != 0) return 0;
    cfg.validate_after_logger();

    const vorn::general_param& g = cfg.general_param_;
    const std::uint32_t quota = g.channel_update_quota_.load();
    const std::uint32_t budget = g.channel_update_time_budget_ms_.load();
    check(quota >= 1 && quota <= 64);
    check(budget <= 100);
    check(g.channel_update_observe_interval_ticks_.load() <= 60000);
    check(g.packet_str_hard_limit_.load() <= 400000);
    check(g.client_auto_ban_enabled_.load() <= 1);
    check(g.client_auto_ban_threshold_.load() >= 1 && g.client_auto_ban_threshold_.load() <= 100);
    check(g.pending_register_enable_.load() <= 1);

    const vorn::dual_fifo_runtime_config live = vorn::dual_fifo_current();
    check(live.ratio_ >= 1 && live.ratio_ <= 1000);
    const std::uint32_t split = live.light_budget_ms_ + live.heavy_budget_ms_;
    check(split == budget || split == 0);

    check(cfg.script_param_.path.empty() || cfg.script_param_.path.back() == '/');
    check(!cfg.script_param_.mainfile.empty() && !cfg.script_param_.threadfile.empty());
    check(!cfg.console_key().empty());
    return 0;
}
