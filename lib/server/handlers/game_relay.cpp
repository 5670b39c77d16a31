/*
 * Builds relayed game messages bound for cells and runs the load-chosen fallback for "-1"
 * messages. Each message built here names CELLAPP_TYPE as its destination and copies the source
 * type and id from the incoming packet.
 */
#include "server/handlers/game_relay.h"

#include "helper/boost_logger.h"
#include "server/handlers/handler_context.h"
#include "server/handlers/route_miss_log.h"
#include "server/inner/inner_game_message.h"
#include "server/inner/inner_message.h"
#include "server/packet/message_packet.h"
#include "server/registry/components.h"
#include "shared/common.h"

namespace vorn {

namespace {

// Room for the game header around a message's own strings.
constexpr std::size_t kHeaderCapacity = 64;

}  // namespace

bool addresses_every(std::string_view id) { return id.empty() || id == "0"; }

network::io_buffer relayed_to_cell(const message_packet& packet, std::string_view cell_id, std::string_view content) {
    // Capacity is header room plus the three strings. For example, a 3-char source id, a 2-char
    // cell id and 50-byte content reserve 64 + 3 + 2 + 50 = 119 bytes.
    network::io_buffer buffer(kHeaderCapacity + packet.from_component_id_.size() + cell_id.size() + content.size());
    inner_message::write_game_message(buffer, packet.from_component_type_, packet.from_component_id_, CELLAPP_TYPE,
                                      cell_id, content);
    return buffer;
}

void relay_to_chosen_player_cell(components& registry, const message_packet& packet,
                                 const inner_message::player_cell_body& body, network::log_rate_limit& limit,
                                 const char* site) {
    const component_ptr cell = registry.select_player_component(body.role_id);
    if (!cell) {
        log_route_miss(limit, site, body.role_id, "no_component");
        VORN_LOG(warning) << "AUTO_TO_COMPONENT_ID消息 兜底投送失败, 无可用Player组件 client_id:" << body.role_id;
        return;
    }
    const std::string key = cell->getChannelKey();
    // The destination written is the chosen component's own id as text, not "-1". A missing
    // component logs the role id as the miss target; a send that finds no channel logs the channel
    // key instead.
    if (handler_context::send_to(
            key, relayed_to_cell(packet, inner_message::component_id_text(cell->getComponentID()), body.content)))
        return;
    log_route_miss(limit, site, key, "channel_miss");
    VORN_LOG(warning) << "AUTO_TO_COMPONENT_ID消息 兜底投送channel未命中 target:" << key << " client_id:" << body.role_id;
}

}  // namespace vorn
