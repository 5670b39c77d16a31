// Feeds arbitrary bytes to what an inner listener reads before it registers anything: a hello
// (header, body and id) and a console frame, judged as it arrived on links of every kind. A frame
// cut short throws the byte buffer's std::runtime_error, a bad hello id one of its own; any other
// exception, a crash or a broken rule is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/channel/channel.h"
#include "server/config/server_config.h"
#include "server/inner/inner_component_message.h"
#include "server/inner/inner_console_message.h"
#include "server/inner/inner_message.h"
#include "server/links/console_admission.h"
#include "server/links/inner_link_protocol.h"
#include "shared/utils.h"
#include "wire_fuzz_setup.h"

using namespace vorn;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void read_hello(const uint8_t* data, size_t size) {
    message_packet packet(size, data);
    inner_message::read_message_type(packet);
    const inner_message::component_header header = inner_message::read_component_header(packet);
    if (header.command != CMD_HELLO) return;
    const inner_link::hello_request hello = inner_link::read_hello(packet, header);
    check(inner_message::parse_component_id(header.source_id) == hello.component_id);
    const component_ptr peer = inner_link::hello_component(hello, "key");
    check(peer->getComponentType() == header.source_type && peer->getComponentID() == hello.component_id);
    check(peer->getModule() == header.source_module && peer->getServerID() == hello.body.server_id);
    check(peer->getRemoteAddr() == hello.body.listen_address && peer->getRemotePort() == hello.body.listen_port);
    check(peer->getChannelKey() == "key");
}

// The links a console frame may arrive on: none, and a registered peer of each kind.
const std::vector<std::shared_ptr<channel>>& links() {
    static const std::vector<std::shared_ptr<channel>> all = {
        nullptr,
        std::make_shared<channel>(0, MASTERAPP_TYPE, "0", "127.0.0.1", 9010, true),
        std::make_shared<channel>(1, CELLAPP_TYPE, "3", "127.0.0.1", 9101, true),
        std::make_shared<channel>(1, ROUTERAPP_TYPE, "1", "127.0.0.1", 9000, true),
        std::make_shared<channel>(0, CONSOLE_TYPE, "1", "127.0.0.1", 50000, true),
        std::make_shared<channel>(1, CELLAPP_TYPE, "4", "127.0.0.1", 9102, false),
    };
    return all;
}

void judge_console(const uint8_t* data, size_t size) {
    const std::string key = CONSOLE_MD5_KEY_DEFAULT;
    for (const std::shared_ptr<channel>& link : links()) {
        message_packet packet(size, data);
        inner_message::read_message_type(packet);
        const console_admission::verdict v = console_admission::judge(packet, link.get(), key);
        const uint8_t source = packet.from_component_type_;
        switch (v) {
            case console_admission::verdict::pass_relayed:
                check(link && link->is_component_peer() && link->get_component_type() == source);
                check(source == MASTERAPP_TYPE || source == CELLAPP_TYPE);
                break;
            case console_admission::verdict::drop_relayed:
                check(source == MASTERAPP_TYPE || source == CELLAPP_TYPE);
                check(!console_admission::relayed_sender_ok(link.get(), source));
                break;
            case console_admission::verdict::admit: {
                check(source == CONSOLE_TYPE);
                message_packet again(size, data);
                inner_message::read_message_type(again);
                inner_message::read_console_source_type(again);
                const inner_message::console_frame frame = inner_message::read_console_frame(again);
                check(frame.signature == util::get_md5(frame.content, key));
                break;
            }
            case console_admission::verdict::drop:
                check(source != MASTERAPP_TYPE && source != CELLAPP_TYPE);
                break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorn_fuzz::wire_fuzz_setup();
    if (size == 0) return 0;
    try {
        switch (data[0]) {
            case NETWORK_MESSAGE_TYPE_COMPONENT:
                read_hello(data, size);
                break;
            case NETWORK_MESSAGE_TYPE_CONSOLE:
            case NETWORK_MESSAGE_TYPE_CONSOLE_STRAIGHT:
                judge_console(data, size);
                break;
            default:
                break;
        }
    } catch (const std::runtime_error&) {
        // A frame cut short, or a hello whose id is no unsigned 32-bit decimal.
    }
    return 0;
}
