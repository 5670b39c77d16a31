// Feeds arbitrary bytes as the configuration file of a SIGHUP reload and checks all or
// nothing: a rejected reload leaves every published value as it was; an accepted one leaves
// every reloadable value within its range, the quota never 0, and the dual-queue budgets
// adding up to the channel budget (or both 0).
#include <cstddef>
#include <cstdint>
#include <string>

#include "config_file_input.h"
#include "server/config/dual_fifo_config.h"
#include "server/config/server_config.h"
#include "shared/byte_buffer.h"

using vorn_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A local server_config is used, so across runs only the byte_buffer string limit and the
    // dual-queue slot are shared, and both are set again at the top of each run.
    vorn::server_config cfg;
    vorn::general_param& g = cfg.general_param_;
    g.component_type_ = vorn::CELLAPP_TYPE;
    g.channel_update_quota_ = 7;
    g.channel_update_time_budget_ms_ = 30;
    g.channel_update_observe_interval_ticks_ = 5;
    g.packet_str_hard_limit_ = 1000;
    g.client_auto_ban_enabled_ = 0;
    g.client_auto_ban_threshold_ = 9;
    // The process-wide string limit is set to match packet_str_hard_limit_, so a rejected reload
    // can be checked against 1000.
    vorn::byte_buffer::set_str_hard_limit(1000);
    vorn::dual_fifo_runtime_config before;
    before.enabled_ = 1;
    before.heavy_budget_ms_ = 30;
    vorn::dual_fifo_store(before);
    // The packed word of the dual-queue slot is kept so a rejected reload can be compared bit for
    // bit, not only field by field.
    const std::uint64_t word_before = vorn::dual_fifo_runtime_slot().load();

    // The fuzz bytes are handed to the reload as a file reached through input.path().
    const vorn_fuzz::config_file_input input(data, size);
    const vorn::channel_update_reload_result r = cfg.reload_channel_update(input.path(), 0);

    // The old values must be reported the same way whether the reload is accepted or not.
    check(r.old_.quota_ == 7 && r.old_.budget_ms_ == 30 && r.old_.observe_interval_ticks_ == 5);
    if (!r.ok_) {
        // Only these three reasons may reject a reload, so a parse error alone must never cause a
        // rejection.
        check(r.reason_ == vorn::CHANNEL_UPDATE_REASON_FILE_ERROR ||
              r.reason_ == vorn::CHANNEL_UPDATE_REASON_NOT_IN_WHITELIST ||
              r.reason_ == vorn::CHANNEL_UPDATE_REASON_OUT_OF_RANGE);
        check(g.channel_update_quota_.load() == 7 && g.channel_update_time_budget_ms_.load() == 30);
        check(g.channel_update_observe_interval_ticks_.load() == 5 && g.packet_str_hard_limit_.load() == 1000);
        check(g.client_auto_ban_enabled_.load() == 0 && g.client_auto_ban_threshold_.load() == 9);
        check(vorn::byte_buffer::str_hard_limit() == 1000);
        check(vorn::dual_fifo_runtime_slot().load() == word_before);
        return 0;
    }

    // An accepted reload may still report OUT_OF_RANGE or PARSE_ERROR, but never FILE_ERROR or
    // NOT_IN_WHITELIST.
    check(r.reason_ == vorn::CHANNEL_UPDATE_REASON_NONE || r.reason_ == vorn::CHANNEL_UPDATE_REASON_OUT_OF_RANGE ||
          r.reason_ == vorn::CHANNEL_UPDATE_REASON_PARSE_ERROR);
    const std::uint32_t quota = g.channel_update_quota_.load();
    const std::uint32_t budget = g.channel_update_time_budget_ms_.load();
    // The published quota must lie in 1..64 and equal the result's effective quota, and the
    // published budget must equal its effective budget.
    check(quota >= 1 && quota <= 64 && quota == r.eff_quota_ && budget == r.eff_budget_ms_);
    check(budget <= 100);
    check(g.channel_update_observe_interval_ticks_.load() <= 60000);
    check(g.packet_str_hard_limit_.load() <= 400000);
    check(vorn::byte_buffer::str_hard_limit() == g.packet_str_hard_limit_.load());
    check(g.client_auto_ban_enabled_.load() <= 1);
    check(g.client_auto_ban_threshold_.load() >= 1 && g.client_auto_ban_threshold_.load() <= 100);
    // observe_flipped_ must be true exactly when the interval has moved off its starting value of
    // 5.
    check(r.observe_flipped_ == (g.channel_update_observe_interval_ticks_.load() != 5));

    const vorn::dual_fifo_runtime_config live = vorn::dual_fifo_current();
    check(live.ratio_ >= 1 && live.ratio_ <= 1000);
    const std::uint32_t split = live.light_budget_ms_ + live.heavy_budget_ms_;
    // The light and heavy budgets must add up to the published channel budget (a budget of 30
    // split as 10 + 20, for example) or both be zero.
    check(split == budget || split == 0);
    return 0;
}
