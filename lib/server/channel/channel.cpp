/*
 * Holds the current channel_link of one peer endpoint together with its connection state, and
 * routes every send through that link. bind_link and unbind_link swap the link under
 * handler_mutex_ and set the state. Each send checks the state, copies the link under the mutex,
 * hands the payload to the link and turns the handoff result into error lines; each kind of line
 * is rate-limited on its own through the send_kind row of s_send_lines. Error and register-ok
 * replies are built from this process's own identity in server_config.
 */
#include "server/channel/channel.h"

#include <string>
#include <utility>

#include "helper/boost_logger.h"
#include "message/base_msg_filter.h"
#include "server/channel/channel_link.h"
#include "server/config/server_config.h"
#include "server/router/client_message.h"
#include "server/router/router_pending_registry.h"
#include "shared/common.h"

namespace vorn {

namespace {

// These are only the starting capacities of the buffers that the reply writers fill.
constexpr std::size_t kErrorReplyCapacity = 32;
constexpr std::size_t kRegisterOkCapacity = 64;

// Error lines of each send kind, each through its own limiter: state not ConnectOk, no
// connection bound, connection gone, queueing refused.
struct send_lines {
    send_line state_not_ok;
    send_line no_handler;
    send_line lock_fail;
    send_line refused;
};
// The table is indexed by send_kind, so its rows must follow the order of the kinds: the
// message_packet send first, then the buffer send, then the out_packet send.
send_lines s_send_lines[] = {
    {"channel::send_buffer * fail! state no ok", "channel::send_packet * error! No Bound Service Handler",
     "channel::send_packet * error! weak_ptr lock fail! type:", "channel::send_packet * error! type:"},
    {"channel::send_buffer && fail! state no ok", "channel::send_buffer && error! No Bound Service Handler",
     "channel::send_buffer && error! weak_ptr lock fail! type:", "channel::send_buffer && error! type:"},
    {"channel::send_buffer out_packet fail! state no ok",
     "channel::send_buffer out_packet error! No Bound Service Handler",
     "channel::send_buffer out_packet error! weak_ptr lock fail! type:",
     "channel::send_buffer out_packet error! type:"},
};

}  // namespace

channel::channel(std::uint32_t server_id, COMPONENT_TYPE type, const std::string& id, const std::string& listen_addr,
                 std::uint16_t port, bool component_peer)
    : server_id_(server_id),
      component_type_(type),
      id_(id),
      listen_addr_(listen_addr),
      listen_port_(port),
      key_(make_channel_key(type, server_id, id, listen_addr, port)),
      component_peer_(component_peer) {}

channel::channel() = default;

channel::~channel() {
    VORN_LOG(normal) << "============================= channel destruction " << id_
                     << " =============================\n";
    clear_packet();
}

// The key joins the type name, server id, id, address and port: type name N, server 3, id "a",
// address A and port 80 give "N-3-a-A:80".
std::string channel::make_channel_key(COMPONENT_TYPE type, std::uint32_t server_id, const std::string& id,
                                      const std::string& listen_addr, std::uint16_t port) {
    std::string key = COMPONENT_NAME_EX(type);
    key += '-';
    key += std::to_string(server_id);
    key += '-';
    key += id;
    key += '-';
    key += listen_addr;
    key += ':';
    key += std::to_string(port);
    return key;
}

bool channel::is_same_component_type(const std::string& key, COMPONENT_TYPE type) {
    // An rfind from position 0 is a prefix test: true when the key begins with the type's name.
    return key.rfind(COMPONENT_NAME_EX(type), 0) == 0;
}

bool channel::bind_link(std::shared_ptr<channel_link> link, bool only_connecting) {
    std::shared_ptr<channel_link> previous;
    {
        std::lock_guard<std::mutex> lock(handler_mutex_);
        // With only_connecting, a channel that is not Connecting keeps its link and state. The
        // check is made under the mutex, so close_if_connecting cannot run between the check and
        // the bind.
        if (only_connecting && get_state() != Connecting) return false;
        previous = std::move(link_);
        link_ = std::move(link);
        set_state(ConnectOk);
        // current_type_ is stored with release order so that readers that do not take the mutex
        // see the new type.
        current_type_.store(link_->type(), std::memory_order_release);
    }
    // The replaced link is closed after its queued data has been sent, outside the mutex, so the
    // close never runs while handler_mutex_ is held.
    if (previous) previous->close_after_send_all();
    return true;
}

bool channel::close_if_connecting() {
    std::lock_guard<std::mutex> lock(handler_mutex_);
    if (get_state() != Connecting) return false;
    set_state(Closed);
    return true;
}

std::shared_ptr<channel_link> channel::unbind_link() {
    std::lock_guard<std::mutex> lock(handler_mutex_);
    set_state(Nascent);
    current_type_.store(Null, std::memory_order_release);
    // Moving the pointer out leaves link_ empty, so the channel no longer owns the link.
    return std::move(link_);
}

void channel::clear_service_handler() {
    if (const std::shared_ptr<channel_link> previous = unbind_link()) previous->close_after_send_all();
}

// Unlike clear_service_handler, the old link is not closed: the returned pointer is simply
// dropped.
void channel::release_service_handler() { unbind_link(); }

void channel::on_connection_closed(const void* work_handler) {
    std::lock_guard<std::mutex> lock(handler_mutex_);
    // A close reported by a handler other than the bound link's is ignored while that link is
    // alive; otherwise the channel becomes Closed.
    if (link_ && !link_->serves(work_handler) && link_->alive()) return;
    set_state(Closed);
}

void channel::close_socket() {
    // The key's pending registry entry is erased before the link is unbound and closed.
    pending_registry().erase_key(key_);
    clear_service_handler();
}

std::shared_ptr<channel_link> channel::link_for_send(send_kind kind) {
    send_lines& lines = s_send_lines[kind];
    if (get_state() != ConnectOk) {
        if (lines.state_not_ok.allow()) VORN_LOG(error) << lines.state_not_ok.text();
        return nullptr;
    }
    std::shared_ptr<channel_link> link;
    {
        std::lock_guard<std::mutex> lock(handler_mutex_);
        // The link is copied under the mutex, so it stays valid for the send even if another
        // thread unbinds it meanwhile.
        link = link_;
    }
    if (!link && lines.no_handler.allow()) VORN_LOG(error) << lines.no_handler.text();
    return link;
}

bool channel::note_handoff(handoff result, send_kind kind, AttachHandlerType type) {
    send_lines& lines = s_send_lines[kind];
    // Every result but held returns true: held means the link kept the payload for later, and
    // send_or_hold passes that false back to its caller.
    switch (result) {
        case handoff::handed:
            return true;
        case handoff::held:
            return false;
        case handoff::gone:
            if (lines.lock_fail.allow()) VORN_LOG(error) << lines.lock_fail.text() << static_cast<int>(type);
            return true;
        case handoff::over_budget:
        case handoff::unframed:
        case handoff::stopped:
            if (lines.refused.allow())
                VORN_LOG(error) << lines.refused.text() << static_cast<int>(type) << " error:"
                                << (result == handoff::stopped ? channel_link::kStopped : channel_link::kRefused);
            return true;
    }
    return true;
}

void channel::send_payload(network::io_buffer&& payload, send_kind kind) {
    if (const std::shared_ptr<channel_link> link = link_for_send(kind))
        note_handoff(link->send(payload, s_send_lines[kind].refused, nullptr), kind, link->type());
}

bool channel::send_or_hold(network::io_buffer& payload, const std::shared_ptr<channel_link>& reader) {
    const std::shared_ptr<channel_link> link = link_for_send(kSendBuffer);
    // Without a usable link the payload is dropped after the error line, and true is returned, as
    // for a finished send.
    return !link || note_handoff(link->send(payload, s_send_lines[kSendBuffer].refused, &reader), kSendBuffer,
                                 link->type());
}

// Copies hold the readable bytes with the room to be framed where they lie: the connection's
// work thread allocates nothing for them.
void channel::send_packet(const message_packet* packet) {
    if (packet == nullptr) return;
    // framing_copy builds the copy whose layout the comment above describes, and that copy then
    // goes out as a packet send.
    send_payload(base_msg_filter::framing_copy(*packet), kSendPacket);
}

void channel::send_buffer(network::io_buffer&& buffer) { send_payload(std::move(buffer), kSendBuffer); }

void channel::send_buffer(const network::io_buffer& buffer) {
    // The const buffer is framing-copied and the copy is moved into the rvalue overload.
    send_buffer(base_msg_filter::framing_copy(buffer));
}

void channel::send_buffer(const std::shared_ptr<out_packet>& packet) {
    if (!packet) return;
    if (const std::shared_ptr<channel_link> link = link_for_send(kSendOutPacket))
        note_handoff(link->send(packet, s_send_lines[kSendOutPacket].refused), kSendOutPacket, link->type());
}

void channel::send_error(std::uint16_t code) {
    const general_param& self = server_config::instance().general_param_;
    network::io_buffer buffer(kErrorReplyCapacity);
    // The reply names this process's component type and id as the sender and the channel's type
    // and id as the peer, together with the code.
    client_message::write_error_reply(buffer, static_cast<std::uint8_t>(self.component_type_), self.component_id_,
                                      static_cast<std::uint8_t>(component_type_), id_, code);
    send_buffer(std::move(buffer));
}

void channel::send_client_register_ok() {
    const general_param& self = server_config::instance().general_param_;
    network::io_buffer buffer(kRegisterOkCapacity);
    client_message::write_register_ok(buffer, static_cast<std::uint8_t>(self.component_type_), self.component_id_, id_);
    send_buffer(std::move(buffer));
}

}  // namespace vorn
