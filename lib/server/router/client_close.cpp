/*
 * Ends a player's session on the router: it writes the rate-limited close line for a closing
 * client connection and logs the player out. user_logout finds the client channel, hands its id to
 * logout_session, then closes the socket. logout_session removes the directory entry only if the
 * entry still names this router's component id and this client key. Only then does it tell the
 * master and send the player cell a logout game message. The limiter is a function-local static,
 * so closes on every thread share one window.
 */
#include "server/router/client_close.h"

#include <memory>

#include "helper/boost_logger.h"
#include "network/io_buffer.h"
#include "server/channel/channel.h"
#include "server/channel/channel_mgr.h"
#include "server/config/server_config.h"
#include "server/directory/proxy_mgr.h"
#include "server/registry/components.h"
#include "server/router/client_message.h"

namespace vorn {

namespace {

// Initial storage of the logout game message sent to the player cell.
constexpr std::size_t kLogoutCapacity = 64;

}  // namespace

network::log_rate_limit& conn_close_limit() {
    static network::log_rate_limit limit(60, 60, 600);
    return limit;
}

void log_conn_close(const boost::system::error_code& ec, const std::string& ip, std::uint16_t port, bool hs_done,
                    std::size_t dropped_frames) {
    network::log_rate_limit& limit = conn_close_limit();
    // A nonzero error code is asked as notable (600 per window), zero as normal (60). Peer resets
    // and errors are therefore cut less often than server-side closes.
    const bool peer_or_error = ec.value() != 0;
    if (!limit.allow(peer_or_error)) return;
    // Checked only after allow succeeds: a refused line returns before this, so a new window's
    // summary is written with the first line that window lets through.
    if (limit.consume_rollover()) {
        VORN_LOG(warning) << "[ConnClose] window summary -- suppressed:" << limit.take_suppressed()
                          << " window_s:" << limit.window_seconds() << " ec_zero_max:" << limit.normal_max()
                          << " ec_nonzero_max:" << limit.notable_max() << " at:on_close_impl";
    }
    VORN_LOG(warning) << "[ConnClose] player connection closing" << " -- ip:" << (ip.empty() ? "?" : ip)
                      << " port:" << port << " ec:" << ec.value() << " ec_msg:" << ec.message()
                      << " ec_cat:" << ec.category().name()
                      << " kind:" << (peer_or_error ? "ec_nonzero_peer_or_error" : "ec_zero_server_closed")
                      << " hs_done:" << (hs_done ? 1 : 0) << " dropped_frames:" << dropped_frames
                      << " at:on_close_impl";
}

bool logout_session(const std::string& role_id, const std::string& client_key) {
    // erase_if_session matches the role id, this router's component id and client_key in one step.
    // A session replaced by a newer login gets a null entry here and logs nobody out.
    const proxy_ptr entry = proxy_mgr::instance().erase_if_session(
        role_id, server_config::instance().general_param_.component_id_, client_key);
    if (!entry) return false;
    components::instance().notice_master_client_logout(role_id);
    // The player cell comes from the erased entry itself. Without a player mailbox the master is
    // still told and true is still returned.
    if (const std::shared_ptr<channel> cell = entry->get_cell_mailbox(MODULE_CELL_PLAYER)) {
        network::io_buffer buffer(kLogoutCapacity);
        client_message::write_logout_to_cell(buffer, role_id, cell->get_id());
        cell->send_buffer(std::move(buffer));
    }
    return true;
}

void user_logout(const std::string& client_key) {
    const std::shared_ptr<channel> ch = channel_mgr::instance().find_channel(client_key);
    // A missing, non-client or stopped channel leaves at once, with neither a logout nor a close.
    if (!ch || ch->get_component_type() != CLIENT_TYPE || ch->get_state() == channel::Stop) return;
    logout_session(ch->get_id(), client_key);
    // The socket is closed whether or not logout_session found and erased the entry.
    ch->close_socket();
}

}  // namespace vorn
