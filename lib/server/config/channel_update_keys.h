// The six hot-reloadable channel-update keys of serverapp.general: their constants, one
// reader family shared by start-up and the SIGHUP reload, the quota-0 rule and the texts of
// their warnings (start-up and reload forms). Stateless; called on the main thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "shared/byte_buffer.h"  // PACKET_STR_HARD_LIMIT_*

namespace vorn {

constexpr std::uint32_t CHANNEL_UPDATE_QUOTA_DEFAULT = 4;
constexpr std::uint32_t CHANNEL_UPDATE_QUOTA_MIN = 0;
constexpr std::uint32_t CHANNEL_UPDATE_QUOTA_MAX = 64;
constexpr std::uint32_t CHANNEL_UPDATE_RECOMMENDED_FUSE_QUOTA = 32;
constexpr std::uint32_t CHANNEL_UPDATE_TIME_BUDGET_DEFAULT_MS = 0;
constexpr std::uint32_t CHANNEL_UPDATE_TIME_BUDGET_MIN_MS = 0;
constexpr std::uint32_t CHANNEL_UPDATE_TIME_BUDGET_MAX_MS = 100;
constexpr std::uint32_t CHANNEL_UPDATE_TIME_BUDGET_MIN_SLICE_MS = 1;
constexpr std::uint32_t CHANNEL_UPDATE_OBSERVE_INTERVAL_DEFAULT_TICKS = 0;
constexpr std::uint32_t CHANNEL_UPDATE_OBSERVE_INTERVAL_MAX_TICKS = 60000;
constexpr std::uint32_t CLIENT_AUTO_BAN_ENABLED_DEFAULT = 1;
constexpr std::uint32_t CLIENT_AUTO_BAN_ENABLED_MIN = 0;
constexpr std::uint32_t CLIENT_AUTO_BAN_ENABLED_MAX = 1;
constexpr std::uint32_t CLIENT_AUTO_BAN_THRESHOLD_DEFAULT = 3;
constexpr std::uint32_t CLIENT_AUTO_BAN_THRESHOLD_MIN = 1;
constexpr std::uint32_t CLIENT_AUTO_BAN_THRESHOLD_MAX = 100;
constexpr std::uint32_t CHANNEL_UPDATE_TICK_PERIOD_MS = 100;

enum channel_update_key_status : std::uint32_t {
    CHANNEL_UPDATE_KEY_OK = 0,
    CHANNEL_UPDATE_KEY_OUT_OF_RANGE = 1,
    CHANNEL_UPDATE_KEY_PARSE_ERROR = 2,
};

enum channel_update_fallback_kind : std::uint32_t {
    CHANNEL_UPDATE_FALLBACK_NONE = 0,
    CHANNEL_UPDATE_FALLBACK_1A = 1,  // quota 0, budget 0: quota becomes 4
    CHANNEL_UPDATE_FALLBACK_1B = 2,  // quota 0 with a budget: quota becomes 32
};

// The six keys, in reader order.
enum class channel_update_key : std::size_t {
    quota = 0,
    budget = 1,
    observe = 2,
    packet_str_hard_limit = 3,
    client_auto_ban_enabled = 4,
    client_auto_ban_threshold = 5,
};
constexpr std::size_t CHANNEL_UPDATE_KEY_COUNT = 6;

struct channel_update_key_def {
    const char* path_;
    std::uint32_t default_;
    std::uint32_t min_;
    std::uint32_t max_;
};
const channel_update_key_def& channel_update_key_definition(channel_update_key key);

struct channel_update_key_result {
    std::uint32_t value_ = 0;  // the effective value
    channel_update_key_status status_ = CHANNEL_UPDATE_KEY_OK;
    std::string error_;        // text of a read failure
    std::uint32_t read_value_ = 0;  // the value as read (what an out-of-range warning shows)
};

struct channel_update_parse_result {
    std::uint32_t quota_ = CHANNEL_UPDATE_QUOTA_DEFAULT;
    std::uint32_t budget_ms_ = CHANNEL_UPDATE_TIME_BUDGET_DEFAULT_MS;
    std::uint32_t observe_interval_ticks_ = CHANNEL_UPDATE_OBSERVE_INTERVAL_DEFAULT_TICKS;
    channel_update_key_status quota_status_ = CHANNEL_UPDATE_KEY_OK;
    channel_update_key_status budget_status_ = CHANNEL_UPDATE_KEY_OK;
    channel_update_key_status observe_status_ = CHANNEL_UPDATE_KEY_OK;
    std::string quota_error_;
    std::string budget_error_;
    std::string observe_error_;
    std::uint32_t present_keys_ = 0;  // how many of the six elements exist
    std::uint32_t packet_str_hard_limit_ = PACKET_STR_HARD_LIMIT_DEFAULT;
    channel_update_key_status packet_str_hard_limit_status_ = CHANNEL_UPDATE_KEY_OK;
    std::string packet_str_hard_limit_error_;
    std::uint32_t client_auto_ban_enabled_ = CLIENT_AUTO_BAN_ENABLED_DEFAULT;
    std::uint32_t client_auto_ban_threshold_ = CLIENT_AUTO_BAN_THRESHOLD_DEFAULT;
    channel_update_key_status client_auto_ban_enabled_status_ = CHANNEL_UPDATE_KEY_OK;
    channel_update_key_status client_auto_ban_threshold_status_ = CHANNEL_UPDATE_KEY_OK;
    std::string client_auto_ban_enabled_error_;
    std::string client_auto_ban_threshold_error_;
    std::array<std::uint32_t, CHANNEL_UPDATE_KEY_COUNT> read_values_{};  // values as read

    // One key's outcome gathered back into a key result.
    channel_update_key_result key(channel_update_key k) const;
};

// The six values in effect or to be published.
struct channel_update_params {
    std::uint32_t quota_ = CHANNEL_UPDATE_QUOTA_DEFAULT;
    std::uint32_t budget_ms_ = CHANNEL_UPDATE_TIME_BUDGET_DEFAULT_MS;
    std::uint32_t observe_interval_ticks_ = CHANNEL_UPDATE_OBSERVE_INTERVAL_DEFAULT_TICKS;
    std::uint32_t packet_str_hard_limit_ = PACKET_STR_HARD_LIMIT_DEFAULT;
    std::uint32_t client_auto_ban_enabled_ = CLIENT_AUTO_BAN_ENABLED_DEFAULT;
    std::uint32_t client_auto_ban_threshold_ = CLIENT_AUTO_BAN_THRESHOLD_DEFAULT;
};

// True when the element at `path` exists, whatever its text.
bool channel_update_key_present(const boost::property_tree::ptree& tree, const std::string& path);

// One reader for every key: default with OK when absent or not converting; the default with
// OUT_OF_RANGE when outside the accepted range; the default with PARSE_ERROR when reading
// raised a failure.
channel_update_key_result parse_channel_update_key(const boost::property_tree::ptree& tree,
                                                   channel_update_key key);
channel_update_key_result parse_channel_update_quota(const boost::property_tree::ptree& tree);
channel_update_key_result parse_channel_update_budget(const boost::property_tree::ptree& tree);
channel_update_key_result parse_channel_update_observe(const boost::property_tree::ptree& tree);
channel_update_key_result parse_packet_str_hard_limit(const boost::property_tree::ptree& tree);
channel_update_key_result parse_client_auto_ban_enabled(const boost::property_tree::ptree& tree);
channel_update_key_result parse_client_auto_ban_threshold(const boost::property_tree::ptree& tree);

// The six readers in order, and the number of the six elements present.
channel_update_parse_result parse_channel_update_params(const boost::property_tree::ptree& tree);

// Quota-0 rule: quota 0 with a budget becomes 32 (1B), quota 0 without one becomes 4 (1A).
channel_update_fallback_kind channel_update_validate_apply(channel_update_params& params);

// Start-up warning for a key that fell back; empty for CHANNEL_UPDATE_KEY_OK.
std::string channel_update_key_warning(channel_update_key key, const channel_update_key_result& result);
// The same warning in its SIGHUP-reload form.
std::string channel_update_key_reload_warning(channel_update_key key, const channel_update_key_result& result);

}  // namespace vorn
