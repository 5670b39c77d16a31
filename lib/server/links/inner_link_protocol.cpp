/*
 * Builds the three outbound link payloads from the process configuration, turns a received hello
 * into a component record and writes the link warnings. read_hello expects the component header to
 * have been read already. Its result feeds hello_component, together with the key of the channel
 * registered for the link. The two rate-limited warnings each own a static limiter that reports
 * the suppressed count at each window rollover before judging the current line.
 */
#include "server/links/inner_link_protocol.h"

#include <memory>
#include <optional>
#include <stdexcept>

#include "helper/boost_logger.h"
#include "network/log_rate_limit.h"
#include "server/config/server_config.h"

namespace vorn {
namespace inner_link {

network::io_buffer hello_payload() {
    const server_config& config = server_config::instance();
    const general_param& own = config.general_param_;
    inner_message::hello_body body;
    // The listen address and port come from configuration, not from the socket, so the hello
    // advertises what serverapp.server says.
    body.server_id = own.group_id_;
    body.listen_address = config.s_param_.listen_ip_;
    body.listen_port = config.s_param_.port_;
    network::io_buffer out(64);
    // The type and module enums are narrowed to one byte each for the header.
    inner_message::write_hello(out, static_cast<std::uint8_t>(own.component_type_),
                               static_cast<std::uint8_t>(own.component_module_), own.component_id_, body);
    return out;
}

network::io_buffer welcome_payload() {
    const general_param& own = server_config::instance().general_param_;
    network::io_buffer out(64);
    inner_message::write_welcome(out, static_cast<std::uint8_t>(own.component_type_),
                                 static_cast<std::uint8_t>(own.component_module_), own.component_id_);
    return out;
}

network::io_buffer keep_alive_payload() {
    network::io_buffer out(16);
    inner_message::write_keep_alive(out);
    return out;
}

hello_request read_hello(message_packet& packet, const inner_message::component_header& header) {
    hello_request hello;
    hello.header = header;
    hello.body = inner_message::read_hello_body(packet);
    // The body is read before the id is checked, so a cut-short body throws the buffer's error
    // first; in either case no hello is returned.
    const std::optional<std::uint32_t> id = inner_message::parse_component_id(header.source_id);
    if (!id) throw std::runtime_error("hello id is not an unsigned 32-bit decimal, hello rejected");
    hello.component_id = *id;
    return hello;
}

component_ptr hello_component(const hello_request& hello, const std::string& channel_key) {
    // The header's type and module bytes are cast straight to the enum types here.
    auto peer = std::make_shared<component>(static_cast<COMPONENT_TYPE>(hello.header.source_type), hello.component_id);
    peer->setServerID(hello.body.server_id);
    peer->setModlue(static_cast<COMPONENT_MODULE>(hello.header.source_module));
    // The announced listen address and port, not the connection's peer address, become the
    // component's remote info.
    peer->setRemoteInfo(hello.body.listen_address, hello.body.listen_port);
    peer->setChannelKey(channel_key);
    return peer;
}

bool is_component_type(std::uint8_t type) {
    // Every other byte, the console source type included, is refused.
    return type == MASTERAPP_TYPE || type == ROUTERAPP_TYPE || type == CELLAPP_TYPE;
}

void log_not_a_component(std::uint8_t type, const std::string& address) {
    static network::log_rate_limit s_limit(60, 60, 60);
    if (s_limit.consume_rollover()) {
        if (const std::uint32_t suppressed = s_limit.take_suppressed())
            VORN_LOG(warning) << "[HelloRefused] window summary -- suppressed:" << suppressed;
    }
    if (!s_limit.allow(false)) return;
    VORN_LOG(warning) << "[HelloRefused] hello of a type that is not a component refused, closing -- type:"
                      << static_cast<unsigned>(type) << " ip:" << address;
}

void log_second_hello(const std::string& key, const std::string& address) {
    static network::log_rate_limit s_limit(60, 60, 60);
    if (s_limit.consume_rollover()) {
        if (const std::uint32_t suppressed = s_limit.take_suppressed())
            VORN_LOG(warning) << "[Hello] window summary -- suppressed:" << suppressed;
    }
    if (!s_limit.allow(false)) return;
    VORN_LOG(warning) << "[Hello] second hello on a registered link dropped -- key:" << key << " ip:" << address;
}

void log_dialled_without_channel(const std::string& key) {
    // Written every time, with no limiter, unlike the two warnings above.
    VORN_LOG(warning) << "[Hello] dialled link has no channel waiting for it, closing -- key:" << key;
}

}  // namespace inner_link
}  // namespace vorn
