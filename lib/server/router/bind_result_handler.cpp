/*
 * Finishes a pending login on the router once a cell answers. The pending entry is taken out of
 * the registry, its time-out is cancelled, and the cell on this link is checked against the cell
 * chosen earlier. Only then is the client channel registered and bound to that cell. Every failing
 * step closes the client socket, except a result with nothing pending, which is only logged.
 */
#include "server/router/bind_result_handler.h"

#include <cstdint>
#include <memory>
#include <optional>

#include "helper/boost_logger.h"
#include "network/log_rate_limit.h"
#include "server/channel/channel.h"
#include "server/channel/channel_mgr.h"
#include "server/handlers/link_guard.h"
#include "server/inner/inner_component_message.h"
#include "server/inner/inner_message.h"
#include "server/packet/message_packet.h"
#include "server/router/client_login.h"
#include "server/router/router_pending_registry.h"

namespace vorn {

namespace {

network::log_rate_limit& p11_bind_limit() {
    // One limiter for the process, built on first use and shared by both "[P10Bind]" warnings.
    static network::log_rate_limit limit(60, 60, 600);
    return limit;
}

}  // namespace

void bind_result_handler::handle(const channel& link, message_packet& packet) {
    if (!pending_register_enabled()) return;
    if (link.get_component_type() != CELLAPP_TYPE) return link_guard::drop("bind_result", "cell", link);
    const inner_message::bind_result result = inner_message::read_bind_result(packet);
    router_pending_registry& registry = pending_registry();
    router_pending_registry::entry e;
    // take removes the entry, so a second result for the same ticket and role id lands in this
    // unknown branch.
    if (!registry.take(result.ticket, result.role_id, e)) {
        VORN_LOG(warning) << "[P10Recv] bind result for unknown pending, ignored -- roleID:" << result.role_id
                          << " result:" << result.result << " ignored_total:" << registry.n_ignored();
        return;
    }
    // Cancelled before any outcome is chosen, so the time-out does not also act on an entry this
    // call is finishing.
    router_pending_registry::cancel_timeout(e);
    if (result.result != 0) {
        registry.note_rejected();
        registry.note_login_fail(3);
        e.ch->close_socket();
        VORN_LOG(warning) << "[P10Recv] bind rejected, connection closed -- roleID:" << result.role_id
                          << " result:" << result.result << " rejected_total:" << registry.n_rejected();
        return;
    }

    // The cell that confirms is the one at the other end of this link.
    const std::uint32_t source = inner_message::parse_component_id(link.get_id()).value_or(0);
    std::uint32_t target = e.target_component_id;
    network::log_rate_limit& limit = p11_bind_limit();
    // Example: chosen target 0 and source 12 make the target 12, which then passes. Target 7 with
    // source 12 closes the connection.
    if (target == 0) {
        registry.note_target_missing();
        if (limit.allow(true)) {
            VORN_LOG(warning) << "[P10Bind] no target, use receipt source -- roleID:" << result.role_id
                              << " ticket:" << result.ticket << " cell:" << source
                              << " target_missing_total:" << registry.n_target_missing();
        }
        target = source;
    }
    if (target == 0 || target != source) {
        registry.note_bind_mismatch();
        if (limit.allow(true)) {
            VORN_LOG(warning) << "[P10Bind] target mismatch, fail-close -- roleID:" << result.role_id
                              << " ticket:" << result.ticket << " target:" << target << " source:" << source
                              << " mismatch_total:" << registry.n_bind_mismatch();
        }
        // Reports how many lines were held back, at most once per limiter rollover and only on
        // this path.
        if (limit.consume_rollover()) VORN_LOG(warning) << "[P10Bind] suppressed:" << limit.take_suppressed();
        e.ch->close_socket();
        return;
    }

    channel_mgr& channels = channel_mgr::instance();
    channels.register_channel(e.ch);
    // Looked up again after registering; if the key finds no channel, registration did not take
    // and the bind is abandoned.
    const std::shared_ptr<channel> registered = channels.find_channel(e.ch->get_channel_key());
    if (!registered) {
        VORN_LOG(error) << "[P10Recv] register_channel failed, abort bind -- roleID:" << result.role_id
                        << " ch_key:" << e.ch->get_channel_key();
        e.ch->close_socket();
        return;
    }
    // Bound to the confirming cell's id and to the key of the link the confirmation came on.
    registered->set_bind_target(channel::bind_target{target, link.get_channel_key()});
    registered->handle_client_register(false);
    VORN_LOG(warning) << "[P10Recv] bind confirmed, registered synchronously -- roleID:" << result.role_id
                      << " cmd:106 taken_total:" << registry.n_taken() << " cell:" << target
                      << " cell_key:" << link.get_channel_key();
}

}  // namespace vorn
