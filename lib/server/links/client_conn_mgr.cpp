/*
 * Keeps the in-process white list under a reader-writer lock and answers admission questions by
 * combining it with Redis sets and per-address keys, reached through a pooled connector switched
 * to database 0. Every check looks at the in-process list first, so a listed address needs no
 * connector. strike_and_auto_ban counts strikes in a per-address counter that expires with its
 * window. From the threshold on, it raises a per-address level counter and writes an expiring ban
 * key whose life doubles with the level. With no connector or a failed SELECT, the checks answer
 * false and a strike changes nothing.
 */
#include "server/links/client_conn_mgr.h"

#include <algorithm>
#include <mutex>

#include <rapidjson/document.h>

#include "helper/boost_logger.h"
#include "server/config/server_config.h"
#include "shared/redis_keys.h"
#include "shared/define.h"

namespace vorn {

namespace {

// Ban time of a level from 1 to AUTO_BAN_LEVEL_CAP.
constexpr std::uint32_t ban_seconds(std::uint32_t level) {
    // Multiplies the base by the factor once per level above 1: with base 60 and factor 2, level 1
    // gives 60 s, level 3 gives 240 s and level 6 gives 1920 s.
    std::uint32_t seconds = client_conn_mgr::AUTO_BAN_BASE_SECONDS;
    for (std::uint32_t i = 1; i < level; ++i) seconds *= client_conn_mgr::AUTO_BAN_FACTOR;
    return seconds;
}
// Evaluated at compile time for the capped level, so raising the factor, base or level cap past
// the ban cap fails the build.
static_assert(ban_seconds(client_conn_mgr::AUTO_BAN_LEVEL_CAP) <= client_conn_mgr::AUTO_BAN_CAP_SECONDS,
              "the level cap must keep every ban below the ban cap");

// Calls instance() inside a comma expression, so the function-local static is built during this
// unit's static initialisation rather than at first use.
const bool kInstanceCreated = (client_conn_mgr::instance(), true);

// Member of the white-list record that holds the text of the address array.
constexpr const char* kWhiteAddrListMember = "WhiteAddrList";

// A pooled connector on database 0, or empty.
redis_connector_ptr borrow_zone_0() {
    // A connector whose SELECT fails is dropped rather than returned, so callers only see an empty
    // pointer or one already on database 0.
    redis_connector_ptr rc = redis_connector_pool::instance().grab();
    if (rc && !client_conn_mgr::select_zone_0(*rc)) rc.reset();
    return rc;
}

bool in_redis_white_list(redis_connector& rc, const std::string& addr) {
    // A negative result from a failed SISMEMBER fails the > 0 test, so a failure reads as not a
    // member.
    return rc.sismember(redis_key::WHITE_LIST, addr) > 0;
}

bool in_redis_black_list(redis_connector& rc, const std::string& addr) {
    // The manual set is asked first; the automatic ban key, which is the prefix followed by the
    // address, is probed only when that misses.
    if (rc.sismember(redis_key::BLACK_LIST, addr) > 0) return true;
    return rc.exists((std::string(redis_key::BLACK_AUTO) + addr).c_str());
}

// A white-listed address is never banned, so it can be struck once per frame: the line passes
// `limit`.
void log_whitelisted_strike(network::log_rate_limit& limit, const std::string& addr, std::uint32_t threshold) {
    // The limiter belongs to the instance, so the lines of both white-list paths in
    // strike_and_auto_ban share one budget.
    if (!network::allow_warning(limit, "[Blacklist] strike (whitelisted; no ban)")) return;
    VORN_LOG(warning) << "[Blacklist] strike ip=" << addr << " n=-/" << threshold << " (whitelisted; no ban)";
}

}  // namespace

client_conn_mgr& client_conn_mgr::instance() {
    static client_conn_mgr mgr;
    return mgr;
}

void client_conn_mgr::add_white_list(const std::string& addr) {
    std::unique_lock<std::shared_mutex> lock(s_mutex_);
    // The linear search under the exclusive lock keeps entries unique, so a repeated add does
    // nothing and insertion order is kept.
    if (std::find(white_addr_list_.begin(), white_addr_list_.end(), addr) == white_addr_list_.end()) {
        white_addr_list_.push_back(addr);
    }
}

bool client_conn_mgr::is_white_addr(const std::string& addr) const {
    std::shared_lock<std::shared_mutex> lock(s_mutex_);
    return std::find(white_addr_list_.begin(), white_addr_list_.end(), addr) != white_addr_list_.end();
}

std::vector<std::string> client_conn_mgr::white_list() const {
    std::shared_lock<std::shared_mutex> lock(s_mutex_);
    // Returns a copy taken under the shared lock, so the caller can iterate it while other threads
    // add entries.
    return white_addr_list_;
}

void client_conn_mgr::load_white_list(const std::string& record) {
    // Iterative parsing: a deeply nested value cannot exhaust the stack.
    constexpr unsigned kFlags = rapidjson::kParseIterativeFlag;
    rapidjson::Document outer;
    outer.Parse<kFlags>(record.data(), record.size());
    // The first parse reads the outer object; any parse error or other shape returns quietly and
    // leaves existing entries in place.
    if (outer.HasParseError() || !outer.IsObject()) return;
    const auto member = outer.FindMember(kWhiteAddrListMember);
    if (member == outer.MemberEnd() || !member->value.IsString()) return;
    rapidjson::Document list;
    // The member's text is parsed as its own JSON document, with the same quiet return on error or
    // on a non-array.
    list.Parse<kFlags>(member->value.GetString(), member->value.GetStringLength());
    if (list.HasParseError() || !list.IsArray()) return;
    for (const rapidjson::Value& element : list.GetArray()) {
        // The explicit length keeps strings with embedded NUL bytes whole; each element takes the
        // lock separately through add_white_list, which drops duplicates.
        if (element.IsString()) add_white_list(std::string(element.GetString(), element.GetStringLength()));
    }
}

bool client_conn_mgr::select_zone_0(redis_connector& rc) { return rc.select(SYS_DATA_REDIS_ZONE) >= 0; }

bool client_conn_mgr::check_whitelist_from_redis(const std::string& addr) const {
    // An in-process hit returns before any connector is borrowed.
    if (is_white_addr(addr)) return true;
    const redis_connector_ptr rc = borrow_zone_0();
    return rc && in_redis_white_list(*rc, addr);
}

bool client_conn_mgr::check_blacklist_from_redis(const std::string& addr) const {
    const redis_connector_ptr rc = borrow_zone_0();
    return rc && in_redis_black_list(*rc, addr);
}

bool client_conn_mgr::is_belong_black_list(const std::string& addr) const {
    if (is_white_addr(addr)) return false;
    const redis_connector_ptr rc = borrow_zone_0();
    // Short-circuiting lets a Redis white-list hit skip both black-list queries, and a missing
    // connector admits the address.
    return rc && !in_redis_white_list(*rc, addr) && in_redis_black_list(*rc, addr);
}

void client_conn_mgr::strike_and_auto_ban(const std::string& addr) {
    const general_param& settings = server_config::instance().general_param_;
    // The settings are atomics read at every strike, so switching the ban off or changing the
    // threshold applies from the next strike; a stored threshold of 0 falls back to the default.
    if (settings.client_auto_ban_enabled_.load() == 0) return;
    std::uint32_t threshold = settings.client_auto_ban_threshold_.load();
    if (threshold == 0) threshold = CLIENT_AUTO_BAN_THRESHOLD_DEFAULT;

    if (is_white_addr(addr)) {
        log_whitelisted_strike(whitelisted_strike_limit_, addr, threshold);
        return;
    }
    const redis_connector_ptr rc = borrow_zone_0();
    // With no connector the strike is not counted and no line is written.
    if (!rc) return;
    if (in_redis_white_list(*rc, addr)) {
        log_whitelisted_strike(whitelisted_strike_limit_, addr, threshold);
        return;
    }

    const std::string strike_key = std::string(redis_key::BLACK_STRIKE) + addr;
    // INCR creates the counter at 1 when it is absent; a negative result is taken as a failed
    // exchange and the strike is dropped.
    const std::int64_t strikes = rc->incr(strike_key.c_str());
    if (strikes < 0) return;
    // The window runs from the strike that created the counter; later strikes keep it.
    if (strikes == 1) rc->expire(strike_key.c_str(), AUTO_BAN_WINDOW_SECONDS);
    // Example with threshold 3: strikes 1 and 2 only warn, while strike 3 and every later one of
    // the window go on to a ban.
    if (strikes < threshold) {
        VORN_LOG(warning) << "[Blacklist] strike ip=" << addr << " n=" << strikes << '/' << threshold;
        return;
    }

    // The strike counter is not reset: every further strike of the window bans one level higher.
    const std::string level_key = std::string(redis_key::BLACK_LEVEL) + addr;
    const std::int64_t bans = rc->incr(level_key.c_str());
    std::uint32_t level = 1;
    // The level counter gets its one-day life only at its first ban. A failed INCR (negative) also
    // lands here as level 1. Example: the third ban within the day gives bans 3, level 3 and 240
    // s; from the sixth ban on, the level stays at 6, giving 1920 s.
    if (bans <= 1) {
        rc->expire(level_key.c_str(), AUTO_BAN_LEVEL_TTL_SECONDS);
    } else {
        level = static_cast<std::uint32_t>(std::min<std::int64_t>(bans, AUTO_BAN_LEVEL_CAP));
    }
    const std::uint32_t ttl = ban_seconds(level);
    // The ban key holds the level as text and expires after the level's ban time.
    rc->set(std::string(redis_key::BLACK_AUTO) + addr, std::to_string(level), ttl);
    VORN_LOG(error) << "[Blacklist] auto-ban ip=" << addr << " level=" << level << " ttl=" << ttl
                    << "s strikes=" << strikes;
}

}  // namespace vorn
