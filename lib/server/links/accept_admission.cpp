/*
 * Keeps the process-wide admission state. Inner connections are checked against the configured
 * allow list. Player connections are counted per address text in a map guarded by a mutex.
 * admit_player counts a connection before deciding and takes the count back through leave_player
 * when it refuses. Every admitted connection therefore needs exactly one later leave_player. The
 * map holds only addresses with a count above zero.
 */
#include "server/links/accept_admission.h"

#include "helper/boost_logger.h"
#include "network/log_rate_limit.h"
#include "server/config/server_config.h"
#include "server/links/client_conn_mgr.h"

namespace vorn {

namespace {

// Calling instance() while this file is statically initialised builds the instance then, rather
// than on its first use.
const bool kInstanceCreated = (accept_admission::instance(), true);

}  // namespace

accept_admission& accept_admission::instance() {
    static accept_admission admission;
    return admission;
}

bool accept_admission::admit_inner(const boost::asio::ip::address& address) {
    const network::ip_network_list& allowed = server_config::instance().inner_allow_;
    if (allowed.empty() || allowed.contains(address)) return true;
    // The limiter is static, so every refusal of this kind shares one rate limit.
    static network::log_rate_limit s_limit(60, 60, 60);
    if (network::allow_warning(s_limit, "[InnerAllow]"))
        VORN_LOG(warning) << "[InnerAllow] connection refused -- ip:" << address.to_string();
    return false;
}

bool accept_admission::admit_player(const std::string& address) {
    const std::uint32_t limit = server_config::instance().general_param_.client_connections_per_address_;
    std::uint32_t open = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The count is read and raised under the lock, so concurrent admissions from one address
        // each see a different count. With a limit of 2, the third connection sees open 2 and is
        // refused unless white-listed.
        std::uint32_t& count = open_[address];
        open = count;
        ++count;
    }
    // Because of short-circuiting, the white-list lookup runs only once the bound is reached, and
    // it runs outside the lock.
    if (limit == 0 || open < limit || client_conn_mgr::instance().check_whitelist_from_redis(address)) return true;
    // This takes back the count added above for the refused connection.
    leave_player(address);
    static network::log_rate_limit s_limit(60, 60, 60);
    if (network::allow_warning(s_limit, "[PerAddress]")) {
        VORN_LOG(warning) << "[PerAddress] connection refused -- ip:" << address << " open:" << open
                          << " limit:" << limit;
    }
    return false;
}

void accept_admission::leave_player(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = open_.find(address);
    // An address that has no count is ignored, so an extra call cannot wrap the count below zero.
    if (it == open_.end()) return;
    if (--it->second == 0) open_.erase(it);
}

std::uint32_t accept_admission::open_from(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = open_.find(address);
    return it == open_.end() ? 0 : it->second;
}

}  // namespace vorn
