// Peer address admission and automatic bans, one instance per process (instance()).
//
// An address is the peer's address as text (no port), compared byte for byte. It is refused
// when it is in the Redis set "black_List" or has an automatic ban ("black_auto:" + address),
// unless it is white-listed: in the in-process list (filled at start-up) or in the Redis set
// "white_List". A peer that sends an oversize frame is struck: strikes are counted per address
// in Redis, and at the threshold the address is banned for 60 s, doubling with every further
// ban of its level window up to 1920 s. All Redis data is in database 0, reached through a
// connector borrowed from redis_connector_pool::instance(); each operation group borrows one
// connector, selects database 0 on it and gives it back when done.
//
// Redis is optional: with the pool not started, no connector to lend or a failed SELECT, no
// address is white- or black-listed by Redis (the in-process list still counts) and strikes
// change nothing. A failed SISMEMBER counts as not a member, a failed EXISTS as no ban. The
// cell and the master never start the pool, so there everyone is admitted. Each call blocks its
// thread for the Redis exchanges it makes (each bounded by the connector's time-out); an
// address of the in-process white list needs no Redis at all.
//
// Lines: warning "[Blacklist] strike ip=<A> n=<n>/<T>" and error "[Blacklist] auto-ban
// ip=<A> level=<level> ttl=<seconds>s strikes=<n>", one per strike, not rate-limited: each
// strike costs its peer a connection and soon a ban. A white-listed address is never banned,
// so its line "[Blacklist] strike ip=<A> n=-/<T> (whitelisted; no ban)" passes the instance's
// limiter (600 lines per 60 s, then "[Blacklist] strike (whitelisted; no ban) window summary --
// suppressed:<n> window_s:60"). Redis failures write nothing here (the pool logs its own).
//
// Threads: any thread. Admission and strikes run on the work threads of every listener and
// link at once; the in-process list is read under a shared lock and extended under an
// exclusive one; the auto-ban settings are atomics of server_config::instance(), read at
// every strike; the Redis counters are incremented atomically by the server.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "network/log_rate_limit.h"
#include "redis/redis_connector_pool.h"

namespace vorn {

class client_conn_mgr {
public:
    // Life of a strike counter, from the strike that created it.
    static constexpr std::uint32_t AUTO_BAN_WINDOW_SECONDS = 600;
    // First ban; each later level multiplies it by AUTO_BAN_FACTOR.
    static constexpr std::uint32_t AUTO_BAN_BASE_SECONDS = 60;
    static constexpr std::uint32_t AUTO_BAN_FACTOR = 2;
    // Upper bound of a ban; the level cap keeps every ban below it.
    static constexpr std::uint32_t AUTO_BAN_CAP_SECONDS = 3600;
    static constexpr std::uint32_t AUTO_BAN_LEVEL_CAP = 6;
    // Life of a level counter, from the ban that created it.
    static constexpr std::uint32_t AUTO_BAN_LEVEL_TTL_SECONDS = 86400;

    // Redis keys (database 0). The three prefixes are followed by the address.

    // The process's instance, created during static initialisation. Tests may build their
    // own; every instance uses the process's Redis pool and configuration.
    static client_conn_mgr& instance();

    client_conn_mgr() = default;
    client_conn_mgr(const client_conn_mgr&) = delete;
    client_conn_mgr& operator=(const client_conn_mgr&) = delete;

    // Appends `addr` to the in-process white list unless an equal entry is there.
    void add_white_list(const std::string& addr);
    // Whether the in-process white list holds `addr`.
    bool is_white_addr(const std::string& addr) const;
    // The in-process white list, in insertion order.
    std::vector<std::string> white_list() const;

    // Loads a white-list record (the value of "server:<group id>" or "cross:<group id>"): a
    // JSON object whose string member "WhiteAddrList" holds the text of a JSON array of
    // address strings. Each string element goes to add_white_list in array order; elements
    // that are not strings are skipped. An empty value and every other shape add nothing and
    // write no line. Called by the programs at start-up.
    void load_white_list(const std::string& record);

    // Selects database 0 on `rc`; false when the SELECT failed.
    static bool select_zone_0(redis_connector& rc);

    // In-process white list, else membership of "white_List".
    bool check_whitelist_from_redis(const std::string& addr) const;
    // Membership of "black_List", else whether "black_auto:<addr>" exists.
    bool check_blacklist_from_redis(const std::string& addr) const;

    // Admission of a new connection's peer: true means refuse it. False for a white-listed
    // address, else check_blacklist_from_redis. One borrowed connector serves both checks.
    bool is_belong_black_list(const std::string& addr) const;

    // Counts one strike against `addr` (the peer sent an oversize frame) and bans it at the
    // threshold; nothing when the automatic ban is switched off.
    void strike_and_auto_ban(const std::string& addr);

private:
    mutable std::shared_mutex s_mutex_;
    std::vector<std::string> white_addr_list_;
    network::log_rate_limit whitelisted_strike_limit_{60, 60, 600};
};

}  // namespace vorn
