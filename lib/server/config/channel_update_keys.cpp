/*
 * Reads the six channel-update keys of serverapp.general from a property tree, each through the
 * same range-checked reader driven by the kKeys table, and builds each key's start-up or reload
 * warning text from the outcome. parse_channel_update_params runs the six readers independently,
 * so a bad value in one key never changes another. It packs their results into one flat record and
 * counts which elements exist, and channel_update_parse_result::key unpacks a single key again for
 * the warning builders. channel_update_validate_apply is a separate step a caller runs on the
 * chosen values to replace a quota of 0. Nothing here keeps state between calls.
 */
#include "server/config/channel_update_keys.h"

#include <exception>

#include "server/config/config_tree.h"

namespace vorn {

namespace {

// Per-key row: path, default and bounds drive the reader, while the three strings are used only
// when composing warning text.
struct key_entry {
    channel_update_key_def def_;
    const char* range_;        // accepted range as the warning prints it
    const char* start_note_;   // text after the default in the start-up warning
    const char* reload_note_;  // text after the default in the reload warning
};

// Suffix that marks a warning as coming from the SIGHUP reload; every parse-error warning in
// reload form also gets it, whatever the key.
const char* const kReloadMark = "（本次 SIGHUP 重载）";

// Indexed by the numeric value of channel_update_key, so row order must match the enum order; a
// new key needs the enum, CHANNEL_UPDATE_KEY_COUNT, this table and the key() switch extended
// together. The observe row uses a literal 0 as its minimum.
const key_entry kKeys[CHANNEL_UPDATE_KEY_COUNT] = {
    {{"serverapp.general.channel_update_quota", CHANNEL_UPDATE_QUOTA_DEFAULT,
      CHANNEL_UPDATE_QUOTA_MIN, CHANNEL_UPDATE_QUOTA_MAX},
     "[0,64]", "", kReloadMark},
    {{"serverapp.general.channel_update_time_budget_ms", CHANNEL_UPDATE_TIME_BUDGET_DEFAULT_MS,
      CHANNEL_UPDATE_TIME_BUDGET_MIN_MS, CHANNEL_UPDATE_TIME_BUDGET_MAX_MS},
     "[0,100(=tick周期100ms)]", "", kReloadMark},
    {{"serverapp.general.channel_update_observe_interval_ticks",
      CHANNEL_UPDATE_OBSERVE_INTERVAL_DEFAULT_TICKS, 0, CHANNEL_UPDATE_OBSERVE_INTERVAL_MAX_TICKS},
     "[0,60000]", "", kReloadMark},
    {{"serverapp.general.packet_str_hard_limit", PACKET_STR_HARD_LIMIT_DEFAULT,
      PACKET_STR_HARD_LIMIT_MIN, PACKET_STR_HARD_LIMIT_MAX},
     "[0,400000]", "（0 = 关闭硬上限；上界 400000 = 转义永不触发的结构保证）",
     "（本次 SIGHUP 重载；0 = 关闭硬上限，上界 400000 = 转义永不触发的结构保证）"},
    {{"serverapp.general.client_auto_ban_enabled", CLIENT_AUTO_BAN_ENABLED_DEFAULT,
      CLIENT_AUTO_BAN_ENABLED_MIN, CLIENT_AUTO_BAN_ENABLED_MAX},
     "[0,1]", "（1 = 启用自动封禁面；0 = 仅停该面，长期名单判定不变）",
     "（本次 SIGHUP 重载；1 = 启用自动封禁面，0 = 仅停该面）"},
    {{"serverapp.general.client_auto_ban_threshold", CLIENT_AUTO_BAN_THRESHOLD_DEFAULT,
      CLIENT_AUTO_BAN_THRESHOLD_MIN, CLIENT_AUTO_BAN_THRESHOLD_MAX},
     "[1,100]", "", "（本次 SIGHUP 重载；口径 = 窗口内按事件（帧）计数）"},
};

// No bounds check: the argument must be one of the six enum values.
const key_entry& entry(channel_update_key key) { return kKeys[static_cast<std::size_t>(key)]; }

// Out-of-range text shows the value as read, the per-key range and the per-key note; e.g. quota
// read as 100 gives the path, 100, [0,64] and default 4. Parse-error text shows the exception text
// and, on reload, only the generic reload mark. OK, and any other status, yields an empty string,
// which callers treat as no warning.
std::string key_warning(channel_update_key key, const channel_update_key_result& result, bool reload) {
    const key_entry& k = entry(key);
    const std::string def = std::to_string(k.def_.default_);
    switch (result.status_) {
    case CHANNEL_UPDATE_KEY_OUT_OF_RANGE:
        return std::string(k.def_.path_) + " 非法值:" + std::to_string(result.read_value_) +
               " 允许范围" + k.range_ + " 回落默认值:" + def + (reload ? k.reload_note_ : k.start_note_);
    case CHANNEL_UPDATE_KEY_PARSE_ERROR:
        return std::string(k.def_.path_) + " 解析失败:" + result.error_ + " 回落默认值:" + def +
               (reload ? kReloadMark : "");
    case CHANNEL_UPDATE_KEY_OK:
        break;
    }
    return std::string();
}

}  // namespace

const channel_update_key_def& channel_update_key_definition(channel_update_key key) {
    return entry(key).def_;
}

// Rebuilds one key's result from the flat fields: read_value_ comes from the array indexed by the
// key, the rest from that key's own value, status and error fields.
channel_update_key_result channel_update_parse_result::key(channel_update_key k) const {
    channel_update_key_result r;
    r.read_value_ = read_values_[static_cast<std::size_t>(k)];
    auto take = [&r](std::uint32_t value, channel_update_key_status status, const std::string& error) {
        r.value_ = value;
        r.status_ = status;
        r.error_ = error;
    };
    switch (k) {
    case channel_update_key::quota:
        take(quota_, quota_status_, quota_error_);
        break;
    case channel_update_key::budget:
        take(budget_ms_, budget_status_, budget_error_);
        break;
    case channel_update_key::observe:
        take(observe_interval_ticks_, observe_status_, observe_error_);
        break;
    case channel_update_key::packet_str_hard_limit:
        take(packet_str_hard_limit_, packet_str_hard_limit_status_, packet_str_hard_limit_error_);
        break;
    case channel_update_key::client_auto_ban_enabled:
        take(client_auto_ban_enabled_, client_auto_ban_enabled_status_, client_auto_ban_enabled_error_);
        break;
    case channel_update_key::client_auto_ban_threshold:
        take(client_auto_ban_threshold_, client_auto_ban_threshold_status_,
             client_auto_ban_threshold_error_);
        break;
    }
    return r;
}

// Presence only: an element that exists but fails to convert or is out of range still counts.
bool channel_update_key_present(const boost::property_tree::ptree& tree, const std::string& path) {
    return config_tree::present(tree, path);
}

channel_update_key_result parse_channel_update_key(const boost::property_tree::ptree& tree,
                                                   channel_update_key key) {
    // The default is placed in value_ before reading, so every path that does not accept a value
    // leaves the default in effect.
    const channel_update_key_def& def = entry(key).def_;
    channel_update_key_result r;
    r.value_ = def.default_;
    try {
        const auto value = config_tree::number<std::uint32_t>(tree, def.path_);
        // An absent element returns OK with the default and read_value_ 0, so no warning is
        // produced for it.
        if (!value) return r;
        r.read_value_ = *value;
        // Bounds are inclusive; e.g. threshold 0 against [1,100] keeps the default 3 and records 0
        // as the read value for the warning.
        if (*value >= def.min_ && *value <= def.max_) {
            r.value_ = *value;
        } else {
            r.status_ = CHANNEL_UPDATE_KEY_OUT_OF_RANGE;
        }
    } catch (const std::exception& e) {
        r.status_ = CHANNEL_UPDATE_KEY_PARSE_ERROR;
        r.error_ = e.what();
    }
    return r;
}

// Thin wrappers that fix the key for each reader.
channel_update_key_result parse_channel_update_quota(const boost::property_tree::ptree& tree) {
    return parse_channel_update_key(tree, channel_update_key::quota);
}
channel_update_key_result parse_channel_update_budget(const boost::property_tree::ptree& tree) {
    return parse_channel_update_key(tree, channel_update_key::budget);
}
channel_update_key_result parse_channel_update_observe(const boost::property_tree::ptree& tree) {
    return parse_channel_update_key(tree, channel_update_key::observe);
}
channel_update_key_result parse_packet_str_hard_limit(const boost::property_tree::ptree& tree) {
    return parse_channel_update_key(tree, channel_update_key::packet_str_hard_limit);
}
channel_update_key_result parse_client_auto_ban_enabled(const boost::property_tree::ptree& tree) {
    return parse_channel_update_key(tree, channel_update_key::client_auto_ban_enabled);
}
channel_update_key_result parse_client_auto_ban_threshold(const boost::property_tree::ptree& tree) {
    return parse_channel_update_key(tree, channel_update_key::client_auto_ban_threshold);
}

// All six readers run even when earlier ones fail, so every key gets its own status and fallback.
channel_update_parse_result parse_channel_update_params(const boost::property_tree::ptree& tree) {
    channel_update_parse_result out;
    const channel_update_key_result quota = parse_channel_update_quota(tree);
    const channel_update_key_result budget = parse_channel_update_budget(tree);
    const channel_update_key_result observe = parse_channel_update_observe(tree);
    const channel_update_key_result limit = parse_packet_str_hard_limit(tree);
    const channel_update_key_result ban_enabled = parse_client_auto_ban_enabled(tree);
    const channel_update_key_result ban_threshold = parse_client_auto_ban_threshold(tree);

    out.quota_ = quota.value_;
    out.quota_status_ = quota.status_;
    out.quota_error_ = quota.error_;
    out.budget_ms_ = budget.value_;
    out.budget_status_ = budget.status_;
    out.budget_error_ = budget.error_;
    out.observe_interval_ticks_ = observe.value_;
    out.observe_status_ = observe.status_;
    out.observe_error_ = observe.error_;
    out.packet_str_hard_limit_ = limit.value_;
    out.packet_str_hard_limit_status_ = limit.status_;
    out.packet_str_hard_limit_error_ = limit.error_;
    out.client_auto_ban_enabled_ = ban_enabled.value_;
    out.client_auto_ban_enabled_status_ = ban_enabled.status_;
    out.client_auto_ban_enabled_error_ = ban_enabled.error_;
    out.client_auto_ban_threshold_ = ban_threshold.value_;
    out.client_auto_ban_threshold_status_ = ban_threshold.status_;
    out.client_auto_ban_threshold_error_ = ban_threshold.error_;
    // Order follows channel_update_key so key() can index this array by the enum value.
    out.read_values_ = {quota.read_value_,  budget.read_value_,      observe.read_value_,
                        limit.read_value_,  ban_enabled.read_value_, ban_threshold.read_value_};

    // Counts existing elements regardless of whether they parsed or were in range; a reload treats
    // zero here, with no dual-queue key either, as a file that touches no whitelisted key.
    for (const key_entry& k : kKeys) {
        if (channel_update_key_present(tree, k.def_.path_)) ++out.present_keys_;
    }
    return out;
}

// Only a quota of 0 is rewritten and budget is never changed: quota 0 with budget 20 becomes quota
// 32 and returns 1B, quota 0 with budget 0 becomes quota 4 and returns 1A, any other quota returns
// NONE untouched.
channel_update_fallback_kind channel_update_validate_apply(channel_update_params& params) {
    if (params.quota_ != 0) return CHANNEL_UPDATE_FALLBACK_NONE;
    if (params.budget_ms_ != 0) {
        params.quota_ = CHANNEL_UPDATE_RECOMMENDED_FUSE_QUOTA;
        return CHANNEL_UPDATE_FALLBACK_1B;
    }
    params.quota_ = CHANNEL_UPDATE_QUOTA_DEFAULT;
    return CHANNEL_UPDATE_FALLBACK_1A;
}

// Start-up form: out-of-range warnings end with the key's start note, parse-error warnings with
// nothing.
std::string channel_update_key_warning(channel_update_key key, const channel_update_key_result& result) {
    return key_warning(key, result, false);
}

// Reload form: out-of-range warnings end with the key's reload note, parse-error warnings with the
// generic reload mark.
std::string channel_update_key_reload_warning(channel_update_key key, const channel_update_key_result& result) {
    return key_warning(key, result, true);
}

}  // namespace vorn
