/*
 * Routes one client game frame to a cell. route_client_game_frame extracts the command, drops
 * frames whose source id is not the connection's role, and, while pending logins are on, drops
 * anything but Role.login from a connection without a client channel. A frame_route then picks the
 * module from the rule table. Player frames follow the directory entry's player mailbox or, for a
 * pending Role.login, the cell the pending registry records for the ticket. Battle frames go to
 * the cross battle module or a named battle cell, and others go to their module's connected cell.
 * forward writes the inner message, attaching the ticket while the login is unconfirmed, then
 * sends it or holds it.
 */
#include "server/router/client_routing.h"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "helper/boost_logger.h"
#include "helper/log_excerpt.h"
#include "json_handler/client_message_battle_info_extract.h"
#include "json_handler/client_message_cmd_extract.h"
#include "json_handler/json_sax_scan.h"
#include "network/io_buffer.h"
#include "server/channel/channel.h"
#include "server/channel/channel_mgr.h"
#include "server/config/server_config.h"
#include "server/directory/proxy_mgr.h"
#include "server/inner/inner_game_message.h"
#include "server/inner/inner_message.h"
#include "server/registry/components.h"
#include "server/router/client_login.h"
#include "server/router/forward_latency.h"
#include "server/router/packet_router_rule.h"
#include "server/router/router_pending_registry.h"
#include "shared/common.h"

namespace vorn {

namespace {

// Initial storage of a forwarded frame.
constexpr std::size_t kForwardCapacity = 128;

// Total of frames refused before authentication, read through unauthenticated_frames_dropped.
std::atomic<std::uint64_t> p10_unauth_dropped_ref{0};
// Total of frames whose source id is not the connection's role; it only appears in the log line.
std::atomic<std::uint64_t> foreign_frames_dropped{0};

// Limiter of the "[RouteDenied]" lines, asked as notable, so up to 600 per 60 s window.
network::log_rate_limit& route_denied_limit() {
    static network::log_rate_limit limit(60, 60, 600);
    return limit;
}

// A frame of a module without a reachable cell is dropped with a line of its kind, so each kind
// passes a limiter of its own.
constexpr const char* kNoComponent = "转发消息失败 find component fail!";
constexpr const char* kNoChannel = "转发消息失败 component对应的channel没找到!";

network::log_rate_limit& no_component_limit() {
    static network::log_rate_limit limit(60, 60, 600);
    return limit;
}

network::log_rate_limit& no_channel_limit() {
    static network::log_rate_limit limit(60, 60, 600);
    return limit;
}

// Read from the configuration on every call.
std::uint32_t group_id() { return server_config::instance().general_param_.group_id_; }

// A frame that does not come from the connection's own role. Its source id is the client's
// text, so only its length is written.
client_route_result drop_foreign(const client_route_login& login, const client_route_frame& frame) {
    // Counted before the limiter is asked, so dropped_total stays exact even when lines are
    // suppressed.
    const std::uint64_t total = ++foreign_frames_dropped;
    network::log_rate_limit& limit = route_denied_limit();
    if (limit.allow(true)) {
        VORN_LOG(warning) << "[RouteDenied] game frame not from the connection's role, dropped -- role:"
                          << login.role_id << " source_id_bytes:" << frame.source_id.size()
                          << " dropped_total:" << total;
    }
    if (limit.consume_rollover()) VORN_LOG(warning) << "[RouteDenied] suppressed:" << limit.take_suppressed();
    // The default result, the same one a successful forward returns.
    return client_route_result{};
}

// "[P10Route]" / "[P10Ticket]" summary when the shared limiter's window rolled over.
void p10_ticket_summary(const char* tag) {
    // Shared by "[P10Route]" and "[P10Ticket]". The count covers both kinds and is written under
    // whichever tag first sees the rollover.
    network::log_rate_limit& limit = p10_ticket_limit();
    if (limit.consume_rollover()) VORN_LOG(warning) << tag << " suppressed:" << limit.take_suppressed();
}

// One frame on its way: what the routing steps share.
class frame_route {
public:
    frame_route(const client_route_login& login, const client_route_frame& frame, bool pending_on, bool authenticated,
                const client_message_cmd_extract& cmd)
        : login_(login), frame_(frame), pending_on_(pending_on), authenticated_(authenticated), cmd_(cmd) {}

    client_route_result route() {
        // find_destination maps the command head through the rule table. Only the player and
        // battle modules have routes of their own; every other module goes through module_route.
        const COMPONENT_MODULE module = packet_router_rule::instance().find_destination(cmd_.head);
        if (module == MODULE_CELL_PLAYER) return player_route();
        if (module == MODULE_CELL_BATTLE) return battle_route();
        return module_route(module);
    }

private:
    const std::string& role() const { return login_.role_id; }
    const std::string& ticket() const { return login_.pending_ticket; }

    client_route_result module_route(COMPONENT_MODULE module) {
        // A null here means no connected cell of the module. The frame is dropped with the default
        // result, unlike the player and battle failures, which return MSG_TRANSFER_FAIL.
        const component_ptr cell = components::instance().get_conn_cell_module_component(module);
        if (!cell) {
            if (network::allow_warning(no_component_limit(), kNoComponent))
                VORN_LOG(warning) << kNoComponent << " " << role() << " dest:" << module;
            return client_route_result{};
        }
        return to_cell(*cell, module);
    }

    // The cell's channel, then the forward; a missing channel drops the frame.
    client_route_result to_cell(const component& cell, COMPONENT_MODULE module) {
        const std::shared_ptr<channel> ch = channel_mgr::instance().find_channel(cell.getChannelKey());
        if (!ch) {
            if (network::allow_warning(no_channel_limit(), kNoChannel))
                VORN_LOG(warning) << kNoChannel << " " << role() << " dest:" << module;
            return client_route_result{};
        }
        return forward(module, *ch);
    }

    client_route_result battle_route() {
        client_message_battle_info_extract battle;
        // The battle fields are scanned from the content in a pass of their own, separate from the
        // command extract.
        json_sax_scan(frame_.content, battle);
        packet_router_rule& rules = packet_router_rule::instance();
        // A battle type the rules send to cross battle wins over any comp_id the frame names.
        if (rules.find_battle_destination(battle.type) == MODULE_CELL_CROSSBATTLE) {
            return module_route(MODULE_CELL_CROSSBATTLE);
        }
        // A comp_id of 0 names no battle cell, so the frame falls through to the failure below.
        if (battle.comp_id != 0) {
            if (const component_ptr cell =
                    components::instance().find_cell_component(group_id(), battle.comp_id, MODULE_CELL_BATTLE)) {
                return to_cell(*cell, MODULE_CELL_BATTLE);
            }
        }
        if (network::allow_warning(no_component_limit(), kNoComponent)) {
            VORN_LOG(warning) << kNoComponent << " " << role() << " dest:" << MODULE_CELL_BATTLE
                              << " comp_id:" << battle.comp_id;
        }
        return client_route_result{MSG_TRANSFER_FAIL, false};
    }

    client_route_result player_route() {
        if (const proxy_ptr entry = proxy_mgr::instance().find(role())) {
            // An entry without a player mailbox is a failure; it does not lead to the pending
            // fallback.
            const std::shared_ptr<channel> cell = entry->get_cell_mailbox(MODULE_CELL_PLAYER);
            if (!cell) {
                VORN_LOG(warning) << "转发消息失败 player找不到! " << role();
                return client_route_result{MSG_TRANSFER_FAIL, false};
            }
            return forward(MODULE_CELL_PLAYER, *cell);
        }
        // Without a directory entry, only a Role.login of a pending login that has a ticket goes
        // on. A Role.move frame, or a login while pending logins are off, fails here.
        if (cmd_.head != "Role" || cmd_.func != "login" || !pending_on_ || ticket().empty()) {
            VORN_LOG(warning) << "转发消息失败 find proxy fail! " << role();
            return client_route_result{MSG_TRANSFER_FAIL, false};
        }
        return pending_login_fallback();
    }

    // The login command of a pending login whose player has no directory entry yet: to the
    // player cell recorded for the ticket, chosen by this frame when none is.
    client_route_result pending_login_fallback() {
        router_pending_registry& registry = pending_registry();
        network::log_rate_limit& limit = p10_ticket_limit();
        uint32_t target = 0;
        // target_of fails when the registry no longer holds the ticket. The frame is then dropped
        // with the default result.
        if (!registry.target_of(ticket(), target)) {
            registry.note_target_lost();
            if (limit.allow(true)) {
                VORN_LOG(warning) << "[P10Route] target lost, drop frame -- role:" << role() << " ticket:" << ticket()
                                  << " target_lost_total:" << registry.n_target_lost();
            }
            p10_ticket_summary("[P10Route]");
            return client_route_result{};
        }
        component_ptr cell;
        // A target of 0 means no cell is recorded for the ticket yet, so this frame picks one with
        // select_player_component.
        if (target == 0) {
            component_ptr chosen = components::instance().select_player_component(role());
            if (!chosen) {
                registry.note_no_cell();
                if (limit.allow(true)) {
                    VORN_LOG(warning) << "[P10Route] no_cell, fail-close -- role:" << role() << " ticket:" << ticket()
                                      << " no_cell_total:" << registry.n_no_cell();
                }
                // The second member is true only on no_cell and deliver_fail, the two outcomes the
                // log calls fail-close.
                return client_route_result{MSG_HANDLE_SUCCESS, true};
            }
            // set_target leaves in target the id the registry holds for the ticket. If that id
            // differs from the chosen one, another frame recorded its choice first and that cell
            // is reused. A false return means the ticket has gone in between.
            if (!registry.set_target(ticket(), chosen->getComponentID(), target)) {
                registry.note_target_lost();
                if (limit.allow(true)) {
                    VORN_LOG(warning) << "[P10Route] target lost after select, drop frame -- role:" << role()
                                      << " ticket:" << ticket() << " cell:" << chosen->getComponentID()
                                      << " target_lost_total:" << registry.n_target_lost();
                }
                p10_ticket_summary("[P10Route]");
                return client_route_result{};
            }
            if (target == chosen->getComponentID()) {
                cell = std::move(chosen);
            } else {
                registry.note_route_reuse();
            }
        } else {
            registry.note_route_reuse();
        }
        // Taken before the lookup below fills cell, so the log can tell a fresh choice from a
        // reused target.
        const bool selected = static_cast<bool>(cell);
        // A reused target is looked up by id within this group. A cell that has gone gives null
        // and ends in deliver_fail.
        if (!cell) cell = components::instance().find_cell_component(group_id(), target, MODULE_CELL_PLAYER);
        const std::shared_ptr<channel> ch = cell ? channel_mgr::instance().find_channel(cell->getChannelKey()) : nullptr;
        if (!ch) {
            registry.note_deliver_fail();
            if (limit.allow(true)) {
                VORN_LOG(warning) << "[P10Route] deliver_fail, fail-close -- role:" << role() << " ticket:" << ticket()
                                  << " cell:" << target << " deliver_fail_total:" << registry.n_deliver_fail();
            }
            return client_route_result{MSG_HANDLE_SUCCESS, true};
        }
        if (limit.allow(true)) {
            VORN_LOG(warning) << "[P10Route] login fallback (no proxy) -- role:" << role() << " ticket:" << ticket()
                              << " cell:" << target << " cell_key:" << ch->get_channel_key()
                              << " route:" << (selected ? "select" : "reuse")
                              << " reuse_total:" << registry.n_route_reuse();
        }
        return forward(MODULE_CELL_PLAYER, *ch);
    }

    client_route_result forward(COMPONENT_MODULE module, channel& cell) {
        std::string ticket_sent;
        // The ticket is attached only when pending logins are on, the connection has no client
        // channel yet, and the registry still holds the ticket alive. Otherwise an empty ticket is
        // written.
        if (pending_on_ && !ticket().empty() && !authenticated_ && pending_registry().alive(ticket())) {
            ticket_sent = ticket();
            network::log_rate_limit& limit = p10_ticket_limit();
            if (limit.allow(true)) {
                VORN_LOG(warning) << "[P10Ticket] appended ticket to router->cell frame -- role:" << role()
                                  << " ticket:" << ticket();
            }
            p10_ticket_summary("[P10Ticket]");
        }
        network::io_buffer out(kForwardCapacity);
        inner_message::write_client_game_message(out, role(), cell.get_id(), frame_.content, ticket_sent);
        // Without a reader the buffer is sent outright. With one, a link over its send budget
        // keeps the frame and the result is MSG_HOLD, which skips the forward line, the latency
        // sample and the player count.
        if (frame_.reader == nullptr) {
            cell.send_buffer(std::move(out));
        } else if (!cell.send_or_hold(out, *frame_.reader)) {
            return client_route_result{MSG_HOLD, false};
        }
        VORN_LOG(normal) << "router转发客户端消息 from " << role() << " to " << COMPONENT_MODULE_EX(module)
                         << cell.get_id() << " " << log_excerpt{frame_.content};
        // A start_us of 0 means no start time was taken, so no latency sample is recorded.
        if (frame_.start_us != 0) forward_latency::instance().on_sample(frame_.start_us);
        if (module == MODULE_CELL_PLAYER) {
            // A player cell is counted against its server only when its id parses as a number.
            if (const std::optional<uint32_t> id = inner_message::parse_component_id(cell.get_id())) {
                components::instance().record_player_message(cell.get_server_id(), *id);
            }
        }
        return client_route_result{};
    }

    const client_route_login& login_;
    const client_route_frame& frame_;
    const bool pending_on_;
    const bool authenticated_;
    const client_message_cmd_extract& cmd_;
};

}  // namespace

// Limiter of the "[P10DropUnauth]" lines, asked as notable.
network::log_rate_limit& p10_drop_limit() {
    static network::log_rate_limit limit(60, 60, 600);
    return limit;
}

network::log_rate_limit& p10_ticket_limit() {
    static network::log_rate_limit limit(60, 60, 600);
    return limit;
}

std::uint64_t unauthenticated_frames_dropped() { return p10_unauth_dropped_ref.load(); }

client_route_result route_client_game_frame(const client_route_login& login, const client_route_frame& frame) {
    client_message_cmd_extract cmd;
    // The content is scanned for its command before anything else. Content without one gets
    // MSG_CLIENT_MSG_CONTENT_ERROR even when its source id is foreign.
    json_sax_scan(frame.content, cmd);
    if (!cmd.success()) {
        VORN_LOG(warning) << "!!! client message cmd extract error, content: "
                          << log_excerpt{frame.content};
        return client_route_result{MSG_CLIENT_MSG_CONTENT_ERROR, false};
    }
    // An empty role id, before a login has set one, makes every frame foreign.
    if (login.role_id.empty() || frame.source_id != login.role_id) return drop_foreign(login, frame);

    const bool pending_on = pending_register_enabled();
    // With pending logins off, every connection counts as authenticated. With them on, a client
    // channel found under channel_key is what marks the bind as confirmed.
    const bool authenticated = !pending_on || channel_mgr::instance().find_channel(login.channel_key) != nullptr;
    if (!authenticated && (cmd.head != "Role" || cmd.func != "login")) {
        // Counted before the limiter is asked, so dropped_total stays exact when lines are
        // suppressed.
        const std::uint64_t total = ++p10_unauth_dropped_ref;
        network::log_rate_limit& limit = p10_drop_limit();
        if (limit.allow(true)) {
            VORN_LOG(warning) << "[P10DropUnauth] unauthenticated frame dropped -- cmd:" << log_excerpt{cmd.head}
                              << " from_component_id:" << login.role_id << " dropped_total:" << total;
        }
        if (limit.consume_rollover()) VORN_LOG(warning) << "[P10DropUnauth] suppressed:" << limit.take_suppressed();
        return client_route_result{};
    }
    // frame_route holds references to login, frame and cmd, so it must not outlive this call.
    return frame_route(login, frame, pending_on, authenticated, cmd).route();
}

}  // namespace vorn
