// Messages that leave a cell through its routers, and a router's relay to the cells of a module.
#include <map>
#include <utility>

#include "helper/boost_logger.h"
#include "helper/log_excerpt.h"
#include "server/config/server_config.h"
#include "server/inner/inner_game_message.h"
#include "server/inner/inner_message.h"
#include "server/registry/components.h"
#include "shared/common.h"

namespace vorn {

namespace {

// Room for the game header around a message's own strings.
constexpr std::size_t kHeaderCapacity = 32;

// This process as the source of its messages.
struct own_process {
    // Taken from the configured component type and narrowed to one byte for the message header.
    std::uint8_t type;
    std::string id;
    // This process's server group: send_message reaches clients only through routers of this
    // group, and send_cell_msg_with_client_id uses it when a caller passes server id 0.
    std::uint32_t group_id;
    // True when the configured module is a cross module; such a process addresses routers of every
    // group.
    bool cross;
};

// Built from server_config on each call, with the component id in the text form that inner_message
// writes into headers.
own_process self() {
    const general_param& g = server_config::instance().general_param_;
    return {static_cast<std::uint8_t>(g.component_type_), inner_message::component_id_text(g.component_id_),
            g.group_id_, IsCrossComponentModule(g.component_module_)};
}

bool is_router(const component& peer) {
    return peer.getComponentType() == ROUTERAPP_TYPE;
}

}  // namespace

// Returns send_ok when at least one key took the buffer. A single key gets the buffer moved in;
// several keys each get a copy, so the buffer stays whole for the next key. Listed keys with no
// live channel give send_no_channel, and an empty list gives send_no_router.
int components::deliver(const char* op, const std::vector<std::string>& keys, network::io_buffer&& buffer) {
    std::size_t sent = 0;
    if (keys.size() == 1) {
        sent = send_on(keys.front(), std::move(buffer)) ? 1 : 0;
    } else {
        for (const std::string& key : keys) sent += send_copy_on(key, buffer) ? 1 : 0;
    }
    if (sent != 0) return send_ok;

    // Every miss is passed to the limiter, and the per-miss warnings below are written only when
    // it allows. When its window rolls over, the number held back is logged once.
    const bool allowed = send_miss_limit_.allow(false);
    if (send_miss_limit_.consume_rollover()) {
        VORN_LOG(warning) << "[SendMiss] window summary -- suppressed:" << send_miss_limit_.take_suppressed()
                          << " window_s:" << send_miss_limit_.window_seconds();
    }
    if (keys.empty()) {
        if (allowed) VORN_LOG(warning) << "[SendMiss] op=" << op << " reason=no_router";
        return send_no_router;
    }
    if (allowed) {
        VORN_LOG(warning) << "[SendMiss] op=" << op << " reason=no_channel targets=" << keys.size()
                          << " first_key=" << keys.front();
    }
    return send_no_channel;
}

// Reads the type, the routing header and the content from the packet, in that order. It then wraps
// the content again in a game header that names this process as source and uses the packet's
// to_component_type_ and to_component_id_ as target.
int components::send_message(message_packet& packet) {
    inner_message::read_message_type(packet);
    inner_message::read_routing_header(packet);
    const std::string content = inner_message::read_string(packet);

    const own_process me = self();
    // Sized for the header room plus the target id and the content.
    network::io_buffer buffer(kHeaderCapacity + packet.to_component_id_.size() + content.size());
    inner_message::write_game_message(buffer, me.type, me.id, packet.to_component_type_, packet.to_component_id_,
                                      content);

    // Only the router that holds a player's session delivers to the player; the others drop it.
    const bool to_client = packet.to_component_type_ == CLIENT_TYPE;
    std::vector<std::string> keys;
    {
        std::shared_lock<std::shared_mutex> lock(s_mutex_);
        // For a non-client target, the first router in allapps_ order is taken and the loop ends.
        // For a client target, every router of this group is collected, or every router at all
        // from a cross process. For example, group 3 with routers of groups 3, 3 and 5 gives two
        // keys.
        for (const component_ptr& peer : allapps_) {
            if (!is_router(*peer)) continue;
            if (!to_client) {
                keys.push_back(peer->getChannelKey());
                break;
            }
            if (me.cross || peer->getServerID() == me.group_id) keys.push_back(peer->getChannelKey());
        }
    }
    return deliver("send_message", keys, std::move(buffer));
}

// Broadcasts to clients through every registered router, whatever its group, with an empty target
// id; deliver gives each router its own copy.
int components::post_message(const std::string& msg) {
    const own_process me = self();
    network::io_buffer buffer(kHeaderCapacity + msg.size());
    inner_message::write_game_message(buffer, me.type, me.id, CLIENT_TYPE, "", msg);
    std::vector<std::string> keys;
    {
        std::shared_lock<std::shared_mutex> lock(s_mutex_);
        for (const component_ptr& peer : allapps_) {
            if (is_router(*peer)) keys.push_back(peer->getChannelKey());
        }
    }
    return deliver("post_message", keys, std::move(buffer));
}

// Collects the matching cells while the shared lock is held and sends only after it is released.
// Cells of another type or module return false to the walk, and on a match the callback returns
// only_one.
void components::post_cell_msg(COMPONENT_TYPE from_component_type, std::uint32_t from_component_id,
                               COMPONENT_MODULE to_component_module, const std::string& content, bool only_one) {
    std::vector<std::pair<std::uint32_t, std::string>> cells;
    {
        std::shared_lock<std::shared_mutex> lock(s_mutex_);
        walk_ring_locked([&](const component_ptr& peer) {
            if (peer->getComponentType() != CELLAPP_TYPE || peer->getModule() != to_component_module) return false;
            cells.emplace_back(peer->getComponentID(), peer->getChannelKey());
            return only_one;
        });
    }
    const std::string source_id = inner_message::component_id_text(from_component_id);
    for (const auto& cell : cells) {
        // Each cell gets its own buffer because the header names that cell's id as target. The
        // result of send_on is not looked at, so a cell without a live channel gets nothing and
        // nothing is reported.
        network::io_buffer buffer(kHeaderCapacity + content.size());
        inner_message::write_game_message(buffer, static_cast<std::uint8_t>(from_component_type), source_id,
                                          CELLAPP_TYPE, inner_message::component_id_text(cell.first), content);
        VORN_LOG(normal) << "components post_cell_msg " << cell.second << "-"
                         << COMPONENT_MODULE_EX(to_component_module) << " :" << log_excerpt{content};
        send_on(cell.second, std::move(buffer));
    }
}

// A server_id of 0 means this process's own group; a cross process has no single group, so it
// returns send_no_server_id. One router of that server id is picked, and the client id and
// must_send flag travel in the header.
int components::send_cell_msg_with_client_id(COMPONENT_MODULE to_component_module, const std::string& client_id,
                                             const std::string& content, std::uint32_t server_id, bool must_send) {
    const own_process me = self();
    if (server_id == 0) {
        if (me.cross) {
            VORN_LOG(warning) << "send_cell_msg_with_client_id消息发送失败, 没有有效的server_id";
            return send_no_server_id;
        }
        server_id = me.group_id;
    }
    std::string key;
    {
        std::shared_lock<std::shared_mutex> lock(s_mutex_);
        const component_ptr router =
            pick_locked([&](const component& peer) { return is_router(peer) && peer.getServerID() == server_id; });
        if (router) key = router->getChannelKey();
    }
    if (key.empty()) {
        VORN_LOG(warning) << "send_cell_msg_with_client_id消息发送失败, 没有找到Router server_id:" << server_id;
        return send_no_router;
    }
    network::io_buffer buffer(kHeaderCapacity + client_id.size() + content.size());
    inner_message::write_game_to_player_cell(buffer, me.type, me.id, static_cast<std::uint8_t>(to_component_module),
                                             client_id, must_send, content);
    if (!send_on(key, std::move(buffer))) {
        VORN_LOG(warning) << "send_cell_msg_with_client_id消息发送失败, 没有找到channel " << key;
        return send_no_channel;
    }
    return send_ok;
}

// From a cross process with server_id 0 and a non-cross target module, the message goes to one
// router per server id. The map keeps the first router met in the walk for each id, and the
// callback returns false every time so the whole ring is walked. Otherwise a single router is
// picked, of the given server id, or of any id when it is 0.
int components::notify_cell(std::uint32_t server_id, COMPONENT_MODULE to_component_module, const std::string& msg) {
    const own_process me = self();
    network::io_buffer buffer(kHeaderCapacity + msg.size());
    inner_message::write_game_to_module_cells(buffer, me.type, me.id, static_cast<std::uint8_t>(to_component_module),
                                              msg);
    std::vector<std::string> keys;
    if (me.cross && server_id == 0 && !IsCrossComponentModule(to_component_module)) {
        // One router of every server id.
        std::map<std::uint32_t, std::string> per_server;
        {
            std::shared_lock<std::shared_mutex> lock(s_mutex_);
            walk_ring_locked([&](const component_ptr& peer) {
                if (is_router(*peer)) per_server.emplace(peer->getServerID(), peer->getChannelKey());
                return false;
            });
        }
        for (auto& item : per_server) keys.push_back(std::move(item.second));
    } else {
        std::shared_lock<std::shared_mutex> lock(s_mutex_);
        const component_ptr router = pick_locked([&](const component& peer) {
            return is_router(peer) && (server_id == 0 || peer.getServerID() == server_id);
        });
        if (router) keys.push_back(router->getChannelKey());
    }
    return deliver("notify_cell", keys, std::move(buffer));
}

// MODULE_NULL matches cells of every module. The shared lock is held while the keys are copied
// out.
std::vector<std::string> components::get_target_cell_channel_keys(std::uint32_t to_server_id,
                                                                  COMPONENT_MODULE to_component_module) {
    std::vector<std::string> keys;
    std::shared_lock<std::shared_mutex> lock(s_mutex_);
    for (const component_ptr& peer : allapps_) {
        if (peer->getComponentType() == CELLAPP_TYPE && peer->getServerID() == to_server_id &&
            (to_component_module == MODULE_NULL || peer->getModule() == to_component_module))
            keys.push_back(peer->getChannelKey());
    }
    return keys;
}

}  // namespace vorn
