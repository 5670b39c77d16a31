/*
 * Gathers the parts of a login that do not depend on the connection kind: building the client
 * channel, reading the pending-login switch, building the refusal reply and writing the
 * rate-limited login lines. Each limiter is a function-local static shared by every caller, so its
 * window and suppressed count span all connections. The pending and timeout lines read their
 * totals from pending_registry() at the moment they are written.
 */
#include "server/router/client_login.h"

#include "helper/boost_logger.h"
#include "server/channel/channel.h"
#include "server/config/server_config.h"
#include "server/router/client_message.h"
#include "server/router/router_pending_registry.h"

namespace vorn {

namespace {

// Initial storage of the refusal reply.
constexpr std::size_t kErrorReplyCapacity = 32;

}  // namespace

std::shared_ptr<channel> make_client_channel(const std::string& role_id, const boost::asio::ip::tcp::endpoint& peer) {
    return std::make_shared<channel>(server_config::instance().general_param_.group_id_, CLIENT_TYPE, role_id,
                                     peer.address().to_string(), peer.port(), false);
}

bool pending_register_enabled() {
    // A relaxed load: no other memory is ordered by this read. A changed setting is seen by later
    // logins, since it is read on every call.
    return server_config::instance().general_param_.pending_register_enable_.load(std::memory_order_relaxed) != 0;
}

network::io_buffer refused_login_reply() {
    const general_param& self = server_config::instance().general_param_;
    network::io_buffer buffer(kErrorReplyCapacity);
    // Addressed to an empty role id, so the refused id is never echoed back to the client. The
    // source is this router's own type and id.
    client_message::write_error_reply(buffer, static_cast<std::uint8_t>(self.component_type_), self.component_id_,
                                      CLIENT_TYPE, "", user_authenticate_failed);
    return buffer;
}

void log_refused_login(const std::string& ip, std::size_t role_id_length) {
    static network::log_rate_limit limit(60, 60, 600);
    // Here the summary is checked before allow, so the count of the window just ended is written
    // ahead of any line of the new window.
    if (limit.consume_rollover()) VORN_LOG(warning) << "[LoginRefused] suppressed:" << limit.take_suppressed();
    // Every refusal is asked as notable, allowing up to 600 lines per 60 s window.
    if (limit.allow(true)) {
        VORN_LOG(warning) << "[LoginRefused] role id refused, {\"Code\":106} -- ip:" << ip
                          << " role_id_bytes:" << role_id_length;
    }
}

network::log_rate_limit& p10_pending_limit() {
    static network::log_rate_limit limit(60, 60, 600);
    return limit;
}

network::log_rate_limit& p10_timeout_limit() {
    static network::log_rate_limit limit(60, 60, 600);
    return limit;
}

void log_pending_login(const std::string& role_id, const std::string& ticket) {
    router_pending_registry& registry = pending_registry();
    network::log_rate_limit& limit = p10_pending_limit();
    // Unlike log_refused_login, the line comes before the summary check. In a new window the
    // summary therefore follows that window's first line.
    if (limit.allow(true)) {
        VORN_LOG(warning) << "[P10Pending] login pending, awaiting bind result -- role:" << role_id
                          << " ticket:" << ticket << " pending_size:" << registry.size()
                          << " added:" << registry.n_added() << " evicted:" << registry.n_evicted()
                          << " cmd105:" << registry.n_105()
                          << " login_fail[auth/no_role/banned*(未插桩)/other]:" << registry.n_login_fail(0) << '/'
                          << registry.n_login_fail(1) << '/' << registry.n_login_fail(2) << '/'
                          << registry.n_login_fail(3);
    }
    if (limit.consume_rollover()) VORN_LOG(warning) << "[P10Pending] suppressed:" << limit.take_suppressed();
}

void log_pending_timeout(const std::string& ticket) {
    network::log_rate_limit& limit = p10_timeout_limit();
    if (limit.allow(true)) {
        VORN_LOG(warning) << "[P10Timeout] pending bind timeout, closing connection" << " -- ticket:" << ticket
                          << " timeout_ms:15000 pending_size:" << pending_registry().size();
    }
    if (limit.consume_rollover()) VORN_LOG(warning) << "[P10Timeout] suppressed:" << limit.take_suppressed();
}

}  // namespace vorn
