// The process-wide configuration, read once at start from the XML file named on the command
// line (root element serverapp).
//
// Threads: parse_config and validate_after_logger run on the main thread inside
// serverapp::initialize, before any other thread exists; later only the SIGHUP reload (main
// thread) changes the reloadable values. The plain fields are never written after start, so
// any thread reads them without locks. The atomics of general_param are read on every use by
// any thread, each on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/optional.hpp>

#include "network/ip_network_list.h"
#include "server/config/channel_update_keys.h"
#include "server/config/channel_update_reload.h"
#include "server/config/config_tree.h"
#include "shared/define.h"

namespace vorn {

// Console signature key used when serverapp.general.console_key is missing or empty.
constexpr const char* CONSOLE_MD5_KEY_DEFAULT = "VornConsoleKey";

// Defaults of the bounds on what one peer can make the process hold.
constexpr std::uint64_t RECV_QUEUE_HIGH_PACKETS_DEFAULT = 10000;
constexpr std::uint64_t RECV_QUEUE_HIGH_BYTES_DEFAULT = 64ull << 20;
constexpr std::uint64_t SEND_QUEUE_LIMIT_BYTES_DEFAULT = 64ull << 20;
constexpr std::uint64_t CLIENT_SEND_QUEUE_LIMIT_BYTES_DEFAULT = 4ull << 20;
// A player connection's token bucket: tokens at first and at most, tokens added per second.
constexpr std::uint32_t CLIENT_FRAME_BURST_DEFAULT = 20;
constexpr std::uint32_t CLIENT_FRAME_RATE_DEFAULT = 10;
constexpr std::uint32_t CLIENT_CONNECTIONS_PER_ADDRESS_DEFAULT = 128;

struct general_param {
    std::uint32_t group_id_ = 0;
    COMPONENT_TYPE component_type_ = UNKNOWN_COMPONENT_TYPE;
    COMPONENT_MODULE component_module_ = MODULE_NULL;
    std::uint32_t component_id_ = 0;
    std::string logpath;
    std::string logserverity;
    // Reloadable (all but pending_register_enable_, which is read at start only).
    std::atomic<std::uint32_t> channel_update_quota_{CHANNEL_UPDATE_QUOTA_DEFAULT};
    std::atomic<std::uint32_t> channel_update_time_budget_ms_{CHANNEL_UPDATE_TIME_BUDGET_DEFAULT_MS};
    std::atomic<std::uint32_t> channel_update_observe_interval_ticks_{CHANNEL_UPDATE_OBSERVE_INTERVAL_DEFAULT_TICKS};
    std::atomic<std::uint32_t> packet_str_hard_limit_{PACKET_STR_HARD_LIMIT_DEFAULT};
    std::atomic<std::uint32_t> client_auto_ban_enabled_{CLIENT_AUTO_BAN_ENABLED_DEFAULT};
    std::atomic<std::uint32_t> pending_register_enable_{0};
    std::atomic<std::uint32_t> client_auto_ban_threshold_{CLIENT_AUTO_BAN_THRESHOLD_DEFAULT};
    // Send budget of a player connection, in bytes queued (not reloaded).
    std::uint64_t client_send_queue_limit_bytes_ = CLIENT_SEND_QUEUE_LIMIT_BYTES_DEFAULT;
    // Token bucket of a player connection: each login or game frame takes a token (not
    // reloaded; 0 in either turns the bucket off).
    std::uint32_t client_frame_burst_ = CLIENT_FRAME_BURST_DEFAULT;
    std::uint32_t client_frame_rate_ = CLIENT_FRAME_RATE_DEFAULT;
    // Player connections open at once from one address; 0 = no bound (not reloaded).
    std::uint32_t client_connections_per_address_ = CLIENT_CONNECTIONS_PER_ADDRESS_DEFAULT;
};

struct server_param {
    std::string listen_ip_;
    std::uint16_t port_ = 0;
    std::uint16_t ssl = 0;
};

struct server_handler_pool_param {
    std::uint64_t accept_queue_length = 0;
    std::uint64_t handler_pool_init = 0;
    std::uint64_t handler_pool_low = 0;
    std::uint64_t handler_pool_high = 0;
    std::uint64_t handler_pool_inc = 0;
    std::uint64_t handler_pool_max = 0;
    std::uint64_t read_buffer_size = 0;
    std::uint64_t inner_read_buffer_size = 0;
    std::uint64_t write_buffer_size = 0;
    std::uint32_t session_timeout = 0;  // seconds; 0 = none
    std::uint32_t io_timeout = 0;       // seconds
    // Receive high-water mark of a connection's channel: reading pauses at either, resumes
    // below half of both.
    std::uint64_t recv_queue_high_packets = RECV_QUEUE_HIGH_PACKETS_DEFAULT;
    std::uint64_t recv_queue_high_bytes = RECV_QUEUE_HIGH_BYTES_DEFAULT;
    // Send budget of an inner link or console connection, in bytes queued.
    std::uint64_t send_queue_limit_bytes = SEND_QUEUE_LIMIT_BYTES_DEFAULT;
    // Pending connections of the listener (the kernel's somaxconn when not configured).
    int listen_backlog = 0;
};

struct master_param {
    std::string ifconfig;
    std::string ip;
    std::uint16_t port = 0;
    std::uint32_t keepalive_timeout = 0;  // seconds between master link checks
};

struct back_stage_param {
    std::string backstage_addr;
    std::string api_addr;
    std::uint32_t connect_timeout = 0;
    std::uint64_t pool_init = 0;
    std::uint64_t pool_low = 0;
    std::uint64_t pool_high = 0;
    std::uint64_t pool_inc = 0;
    std::uint64_t pool_max = 0;
    std::uint64_t read_buffer_size = 0;
    std::uint64_t write_buffer_size = 0;
};

struct script_param {
    std::string path;  // empty, or ending in '/'
    std::string mainfile;
    std::string threadfile;
};

struct redis_param {
    std::string ip;
    std::uint16_t port = 0;
    std::uint32_t cache_zone = 0;
    std::uint32_t observe_interval_seconds = 0;
};

struct player_load_balance_param {
    bool enable = false;
    std::uint32_t broadcast_period_seconds = 0;  // 0 = never
    std::uint32_t snapshot_ttl_seconds = 0;
    std::uint32_t window_seconds = 0;
    std::uint32_t count_band = 0;
};

class server_config {
public:
    // The process's instance. Tests may build their own; every instance still writes the
    // process-wide values (string limit, dual-queue word, pinned list) when it parses.
    static server_config& instance();

    server_config() = default;
    server_config(const server_config&) = delete;
    server_config& operator=(const server_config&) = delete;

    // Reads the file and fills this object; also stores the string hard limit, installs the
    // pinned commands and stores the live dual-queue word. Returns success (0), or
    // server_config_error (7) after one error line when the file cannot be read, is not
    // XML or has no serverapp.general.component_name. Writes before the logger's sinks exist.
    int parse_config(const std::string& path);

    // Start-up checks and notes that need the logger; may replace the quota (quota-0 rule).
    // Returns success (0), or server_config_error (7) after an error line naming the entry of
    // serverapp.general.inner_allow that does not parse.
    int validate_after_logger();

    // SIGHUP reload of the whitelisted keys from `config_file`; `merged_count` SIGHUPs were
    // counted, not acted on, since the last reload (reported first when non-zero). All or
    // nothing: a rejected reload publishes nothing. An accepted one publishes the six values,
    // the string limit, the pinned commands, the live dual-queue word and (when the file has
    // learning keys) the learner parameters. Writes the "[CONFIG_RELOAD]" result line.
    // Main thread only.
    channel_update_reload_result reload_channel_update(const std::string& config_file, std::uint32_t merged_count);

    // CONSOLE_MD5_KEY: the key of console signatures. Never log it.
    const std::string& console_key() const { return console_key_; }
    // The console key a configuration tree names: serverapp.general.console_key, or
    // CONSOLE_MD5_KEY_DEFAULT when that element is missing or empty. Also used by the console
    // tool, which reads only this key.
    static std::string console_key_from(const config_tree::tree& t);

    general_param general_param_;
    // serverapp.general.inner_allow: the addresses the inner listener admits; empty admits every
    // address (read at start only).
    network::ip_network_list inner_allow_;
    server_param s_param_;               // serverapp.server: the program's listener
    server_param http_s_param_;          // serverapp.http_server (read, not used)
    server_handler_pool_param s_handler_pool_param_;
    bool read_buffer_key_present_ = false;
    bool inner_read_buffer_key_present_ = false;
    master_param master_param_;
    back_stage_param back_stage_param_;
    script_param script_param_;
    redis_param redis_param_;
    player_load_balance_param player_load_balance_param_;

private:
    std::string console_key_ = CONSOLE_MD5_KEY_DEFAULT;
    boost::optional<std::uint64_t> rejected_redis_port_;  // reported by validate_after_logger
    std::string rejected_bounds_;                         // keys given as 0, reported likewise
    boost::optional<std::string> rejected_inner_allow_;   // the inner_allow entry that did not parse
};

}  // namespace vorn
