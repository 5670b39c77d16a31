// Feeds arbitrary bytes to the client frame reader the way the router's dispatcher does. A
// short payload may only throw the byte buffer's error; any other exception, a crash or a
// broken invariant is a finding. A frame read whole is written again and must give the bytes
// read. An accepted role id must survive the logout text as JSON, and the same bytes, taken as
// a cell's message to a player, are relayed with only the source type and id changed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "network/io_buffer.h"
#include "server/inner/inner_message.h"
#include "server/router/client_message.h"
#include "wire_fuzz_setup.h"

using namespace vorn;
using namespace vorn::client_message;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool is_byte_buffer_error(const std::runtime_error& e) { return std::strncmp(e.what(), "byte_buffer:", 12) == 0; }

void check_role_id(const std::string& role_id) {
    if (!valid_role_id(role_id)) return;
    check(!role_id.empty() && role_id.size() <= kRoleIdMax);
    rapidjson::Document doc;
    const std::string text = logout_command_text(role_id);
    doc.Parse(text.data(), text.size());
    check(!doc.HasParseError() && doc.IsObject() && doc.MemberCount() == 2);
    check(doc["Cmd"] == "Role.logout");
    const rapidjson::Value& id = doc["Content"]["RoleID"];
    check(std::string(id.GetString(), id.GetStringLength()) == role_id);
}

void read_as_client_frame(const uint8_t* data, size_t size) {
    message_packet packet(size, data);
    client_frame frame;
    try {
        const network_message_status status = read_client_frame(packet, frame);
        check(packet.rpos() <= size);
        switch (status) {
            case MSG_ERR_SIZE:
                check(size == 0);
                return;
            case MSG_CLIENT_MSG_TYPE_ERROR:
                check(frame.type != 0 && frame.type != 2 && frame.type != 3 && packet.rpos() == 1);
                return;
            case MSG_CLIENT_MSG_FORMAT_ERROR:
                check(frame.type == NETWORK_MESSAGE_TYPE_GAME &&
                      (frame.source_type != CLIENT_TYPE || frame.destination_type != ROUTERAPP_TYPE));
                return;
            case MSG_TYPE_LOGIN_CMD_ERROR:
                check(frame.type == NETWORK_MESSAGE_TYPE_LOGIN && frame.command != CMD_CLIENT_REGISTER);
                break;
            case MSG_NONE:
                check(frame.type == NETWORK_MESSAGE_NULL || frame.type == NETWORK_MESSAGE_TYPE_LOGIN ||
                      frame.type == NETWORK_MESSAGE_TYPE_GAME);
                break;
            default:
                check(false);
        }
        network::io_buffer out(0);
        write_client_frame(out, frame);
        check(!out.str_write_refused() && out.wpos() == packet.rpos());
        check(std::memcmp(out.storage(), data, out.wpos()) == 0);
        check_role_id(frame.role_id);
    } catch (const std::runtime_error& e) {
        check(is_byte_buffer_error(e));
    }
}

void read_as_relay(const uint8_t* data, size_t size) {
    message_packet packet(size, data);
    try {
        if (size == 0) return;
        inner_message::read_message_type(packet);
        inner_message::read_routing_header(packet);
    } catch (const std::runtime_error& e) {
        check(is_byte_buffer_error(e));
        return;
    }
    // The source id's string starts after the type and source type bytes.
    message_packet prefix(size, data);
    prefix.rpos(2);
    const size_t id_len = prefix.read_str_len();
    const size_t id_at = prefix.rpos();

    make_relay_to_client(packet);
    check(packet.rpos() == 0 && packet.length() == size);
    const uint8_t* relayed = packet.data();
    check(relayed[0] == data[0] && relayed[1] == ROUTERAPP_TYPE);
    for (size_t i = 2; i < size; ++i) {
        const bool in_id = i >= id_at && i < id_at + id_len;
        check(relayed[i] == (in_id ? 0 : data[i]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorn_fuzz::wire_fuzz_setup();
    // A copy, so that a read past the given bytes is caught by the sanitizer.
    const std::vector<uint8_t> bytes(data, data + size);
    read_as_client_frame(bytes.data(), bytes.size());
    read_as_relay(bytes.data(), bytes.size());
    return 0;
}
