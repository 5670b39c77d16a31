// The SIGHUP reload of the whitelisted keys (the six channel-update keys, the dual-queue keys
// with their pinned commands and the learning keys): its result record, its reasons and the
// "[CONFIG_RELOAD]" result line. server_config::reload_channel_update does the reload.
//
// Threads: main thread only (the SIGHUP handling); no two reloads overlap. The once-only latch
// of the retired-table warning is touched by the main thread alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/config/channel_update_keys.h"
#include "shared/define.h"

namespace vorn {

enum channel_update_reject_reason : std::uint32_t {
    CHANNEL_UPDATE_REASON_NONE = 0,
    CHANNEL_UPDATE_REASON_FILE_ERROR = 1,
    CHANNEL_UPDATE_REASON_PARSE_ERROR = 2,
    CHANNEL_UPDATE_REASON_BAD_TYPE = 3,
    CHANNEL_UPDATE_REASON_OUT_OF_RANGE = 4,
    CHANNEL_UPDATE_REASON_NOT_IN_WHITELIST = 5,
    CHANNEL_UPDATE_REASON_STORM_BLOCKED = 6,
};

// "FILE_ERROR" ... "STORM_BLOCKED" for 1 to 6; "-" for anything else.
const char* channel_update_reason_name(channel_update_reject_reason reason);

// What one reload did. On an accepted reload `reason_` is a remark (a key fell back).
struct channel_update_reload_result {
    bool ok_ = false;
    channel_update_reject_reason reason_ = CHANNEL_UPDATE_REASON_NONE;
    bool observe_flipped_ = false;  // the observe interval changed
    bool p09_relevant_ = false;     // this process is a cell
    channel_update_params old_;     // in effect before
    channel_update_params new_;     // in effect after (equal to old_ when rejected)
    std::uint32_t eff_quota_ = 0;
    std::uint32_t eff_budget_ms_ = 0;
    bool dual_fifo_enabled_ = false;
    std::uint32_t dual_fifo_light_ms_ = 0;
    std::uint32_t dual_fifo_heavy_ms_ = 0;
    std::uint32_t dual_fifo_ratio_ = 0;
    bool learn_enabled_ = false;
    std::uint32_t learn_theta_us_ = 0;
    std::uint32_t learn_epsilon_bp_ = 0;
    std::uint32_t learn_window_ = 0;
    std::uint32_t learn_epoch_ = 0;
};

// The process id of the reload lines: "<type name>:<component id>", e.g. "routerapp:3";
// "unknown" for a type outside 0 to 6.
std::string channel_update_proc_id(COMPONENT_TYPE type, std::uint32_t component_id);

// Writes the "[CONFIG_RELOAD]" result line, at normal when `ok`, else at warning, with the
// retired pinned tables and the learner word and pin count as currently published. Before it,
// once per process, the warning about 512 or more retired tables.
void channel_update_broadcast(const std::string& file, const std::string& proc, const channel_update_params& old_values,
                              const channel_update_params& new_values, std::uint32_t eff_quota,
                              std::uint32_t eff_budget_ms, bool ok, channel_update_reject_reason reason,
                              const char* effect_at);

constexpr std::size_t RETIRED_TABLE_WARN_COUNT = 512;

// True exactly once per process: the first time the retire list holds 512 or more tables.
bool retired_table_warn_due();

}  // namespace vorn
