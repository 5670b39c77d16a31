// Byte-exact client messages: each client frame is written, compared with bytes written out by
// hand, read back, and every shorter prefix must be refused; the router's messages are
// compared byte for byte.
#include "server/router/client_message.h"
#include "shared/redis_keys.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/io_buffer.h"
#include "server/inner/inner_message.h"
#include "support/str_limit_scope.h"
#include "support/wire_bytes.h"

using namespace vorn;
using namespace vorn::client_message;
using vorn_test::bytes;
using vorn_test::cat;
using vorn_test::txt;
using vorn_test::written;

namespace {

// Puts every field of a frame into one string, so a single EXPECT checks a whole decoded frame.
// The type bytes are printed as ints, so a source type of 0xEE shows as 238.
std::string describe(const client_frame& f) {
    std::ostringstream s;
    s << "type=" << int(f.type) << " from=" << int(f.source_type) << ":'" << f.role_id << "' to="
      << int(f.destination_type) << ":'" << f.destination_id << "' cmd=" << f.command << " content=" << f.content;
    return s.str();
}

struct read_result {
    network_message_status status;
    std::string frame;
    std::size_t consumed;
};

// consumed is packet.rpos() after the read, so it counts the bytes the reader took up to where it
// stopped, whether it accepted or refused the frame. The frame is described even on an error
// status, which shows the fields read before the refusal.
read_result read(const bytes& payload) {
    message_packet packet(payload.size(), payload.data());
    client_frame frame;
    const network_message_status status = read_client_frame(packet, frame);
    return {status, describe(frame), packet.rpos()};
}

// unread is the count of trailing bytes the reader never reaches. For game_from_a_cell the frame
// is 12 bytes with 4 unread, so 8 are consumed: the content length and "{}" stay unread.
struct frame_case {
    const char* name;
    client_frame frame;
    bytes expected;
    network_message_status status;
    std::string decoded;
    std::size_t unread;  // bytes left when the reader stops early
};

// gtest names a failing case by its name instead of dumping the whole struct.
void PrintTo(const frame_case& c, std::ostream* os) { *os << c.name; }

class ClientFrame : public ::testing::TestWithParam<frame_case> {};

TEST_P(ClientFrame, WrittenReadAndShorterPrefixesRefused) {
    const frame_case& c = GetParam();
    network::io_buffer out(0);
    write_client_frame(out, c.frame);
    ASSERT_EQ(written(out), c.expected);

    const read_result whole = read(c.expected);
    EXPECT_EQ(whole.status, c.status);
    EXPECT_EQ(whole.frame, c.decoded);
    // A refused frame can still be read to its end: login_other_command has unread 0, so all of
    // its bytes are consumed despite MSG_TYPE_LOGIN_CMD_ERROR.
    EXPECT_EQ(whole.consumed, c.expected.size() - c.unread);

    // Trailing bytes are ignored.
    bytes longer = c.expected;
    // The appended bytes include 0x00 and 0xFF, so no value of the extra bytes may change the
    // result.
    longer.insert(longer.end(), {0x00, 0x01, 0xFF});
    EXPECT_EQ(read(longer).status, c.status);
    EXPECT_EQ(read(longer).frame, c.decoded);

    // An empty payload gives a status, MSG_ERR_SIZE, rather than the exception that the shorter
    // prefixes below must raise.
    EXPECT_EQ(read({}).status, MSG_ERR_SIZE);
    // n runs from 1 to size - unread - 1. For game_from_a_cell that is 1..7, because prefixes of
    // 8..11 bytes already hold the whole header and are refused like the full frame. A 1-byte
    // heartbeat has no prefix to try.
    for (std::size_t n = 1; n + c.unread < c.expected.size(); ++n) {
        SCOPED_TRACE(n);
        const bytes prefix(c.expected.begin(), c.expected.begin() + static_cast<std::ptrdiff_t>(n));
        // Any status returned for a cut frame is a failure. The reader must throw a runtime_error
        // whose message starts with "byte_buffer:", which rfind(…, 0) == 0 checks.
        try {
            const read_result r = read(prefix);
            ADD_FAILURE() << "a " << n << "-byte prefix read as " << r.status << " " << r.frame;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("byte_buffer:", 0), 0u) << e.what();
        }
    }
}

// Frames as {type, source type, role id, destination type, destination id, command, content}.
const std::string kRole = "r42";

// Layout as the bytes show it: a type byte, then a source type byte, then a role id with a
// two-byte length ("r42" gives 0x00 0x03), then a destination type byte, then a length-prefixed
// destination id. A login frame then ends with a two-byte command. A game frame has no command and
// ends with length-prefixed content: 0x00 0x14 is the 20 characters of {"Cmd":"Role.login"}. A
// heartbeat is the single type byte.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ClientFrame,
    ::testing::Values(
        frame_case{"heartbeat", client_frame{}, {0x00}, MSG_NONE,
                   "type=0 from=0:'' to=0:'' cmd=0 content=", 0},
        frame_case{"login", client_frame{3, CLIENT_TYPE, kRole, ROUTERAPP_TYPE, "", CMD_CLIENT_REGISTER, ""},
                   cat({{0x03, 0x03, 0x00, 0x03}, txt(kRole), {0x05, 0x00, 0x00, 0x00, 0x02}}), MSG_NONE,
                   "type=3 from=3:'r42' to=5:'' cmd=2 content=", 0},
        frame_case{"login_any_types_and_destination",
                   client_frame{3, 0xEE, "p", 0x00, "x y", CMD_CLIENT_REGISTER, ""},
                   {0x03, 0xEE, 0x00, 0x01, 'p', 0x00, 0x00, 0x03, 'x', ' ', 'y', 0x00, 0x02}, MSG_NONE,
                   "type=3 from=238:'p' to=0:'x y' cmd=2 content=", 0},
        frame_case{"login_other_command", client_frame{3, CLIENT_TYPE, kRole, ROUTERAPP_TYPE, "", 3, ""},
                   cat({{0x03, 0x03, 0x00, 0x03}, txt(kRole), {0x05, 0x00, 0x00, 0x00, 0x03}}),
                   MSG_TYPE_LOGIN_CMD_ERROR, "type=3 from=3:'r42' to=5:'' cmd=3 content=", 0},
        frame_case{"game",
                   client_frame{2, CLIENT_TYPE, kRole, ROUTERAPP_TYPE, "any", 0, R"({"Cmd":"Role.login"})"},
                   cat({{0x02, 0x03, 0x00, 0x03}, txt(kRole), {0x05, 0x00, 0x03}, txt("any"), {0x00, 0x14},
                        txt(R"({"Cmd":"Role.login"})")}),
                   MSG_NONE, "type=2 from=3:'r42' to=5:'any' cmd=0 content={\"Cmd\":\"Role.login\"}", 0},
        frame_case{"game_empty_content", client_frame{2, CLIENT_TYPE, "", ROUTERAPP_TYPE, "", 0, ""},
                   {0x02, 0x03, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00}, MSG_NONE,
                   "type=2 from=3:'' to=5:'' cmd=0 content=", 0},
        // Refused on the header: the content is not read, so a frame cut inside it is refused
        // the same way.
        frame_case{"game_from_a_cell", client_frame{2, CELLAPP_TYPE, "6", ROUTERAPP_TYPE, "", 0, "{}"},
                   {0x02, 0x06, 0x00, 0x01, '6', 0x05, 0x00, 0x00, 0x00, 0x02, '{', '}'},
                   MSG_CLIENT_MSG_FORMAT_ERROR, "type=2 from=6:'6' to=5:'' cmd=0 content=", 4},
        frame_case{"game_to_a_cell", client_frame{2, CLIENT_TYPE, kRole, CELLAPP_TYPE, "", 0, "{}"},
                   cat({{0x02, 0x03, 0x00, 0x03}, txt(kRole), {0x06, 0x00, 0x00, 0x00, 0x02, '{', '}'}}),
                   MSG_CLIENT_MSG_FORMAT_ERROR, "type=2 from=3:'r42' to=6:'' cmd=0 content=", 4}),
    [](const ::testing::TestParamInfo<frame_case>& info) { return std::string(info.param.name); });

// Every first byte except 0, 2 and 3 is refused after only that byte is consumed, even though the
// rest is a well-formed empty game body.
TEST(ClientFrameType, OtherFirstBytesAreRefused) {
    for (int type = 0; type < 256; ++type) {
        if (type == 0 || type == 2 || type == 3) continue;
        const read_result r = read({static_cast<uint8_t>(type), 0x03, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00});
        EXPECT_EQ(r.status, MSG_CLIENT_MSG_TYPE_ERROR) << type;
        EXPECT_EQ(r.consumed, 1u);
    }
}

// Reading starts at offset 1, which holds 0x00, a heartbeat. begin_rpos_ must record that start
// rather than 0, and type_ the type byte read. The bytes after it are left alone and the status is
// MSG_NONE.
TEST(ClientFrameType, TypeByteRecordedInThePacket) {
    const bytes payload = {0x00, 0x00, 0x00, 0x02, 0x00, 0x03};
    message_packet packet(payload.size(), payload.data());
    packet.rpos(1);
    client_frame frame;
    EXPECT_EQ(read_client_frame(packet, frame), MSG_NONE);
    EXPECT_EQ(packet.begin_rpos_, 1u);
    EXPECT_EQ(packet.type_, 0);
}

// The cases pin the rules. Lengths 1 to 64 pass and 65 fails. Any byte below 0x20, and 0x7F,
// fails. Exactly "0" and "-1" fail, while "00", "-10" and "10" pass. Names shaped like the listed
// key forms fail, while near misses such as "white" or "xwhite_List" pass.
TEST(RoleId, Validation) {
    struct role_case {
        std::string role_id;
        bool valid;
    };
    const role_case cases[] = {
        {"r42", true},
        {"a", true},
        {std::string(64, 'x'), true},
        {"名字 with blanks/and\"quotes\\", true},
        {"\x80\xFF", true},
        {"white", true},
        {"server", true},
        {"black_automobile", true},
        {"xwhite_List", true},
        {"", false},
        {"0", false},
        {"-1", false},
        {"00", true},
        {"-10", true},
        {"10", true},
        {std::string(65, 'x'), false},
        {"a\tb", false},
        {std::string("a\0b", 3), false},
        {"line\n", false},
        {"\x1F", false},
        {"del\x7F", false},
        {"white_List", false},
        {"white_Listed", false},
        {"black_List", false},
        {"black_auto:1.2.3.4", false},
        {"black_strike:x", false},
        {"black_level:", false},
        {"battle_set-List", false},
        {"battle_set:arena", false},
        {"server:1", false},
        {"cross:", false},
        {"cross_server-List", false},
        {"cross_server:3", false},
        {"ssl_crt:Crt_File", false},
    };
    for (const role_case& c : cases) EXPECT_EQ(valid_role_id(c.role_id), c.valid) << c.role_id;
    // Beyond the cases above, each entry of redis_key::RESERVED must be refused as well.
    for (const std::string_view reserved : redis_key::RESERVED) EXPECT_FALSE(valid_role_id(reserved)) << reserved;
}

TEST(RouterMessage, LoginAnswerAndErrorReplies) {
    {
        network::io_buffer out(0);
        // The numeric source id 7 goes out as the decimal text "7" with a length prefix. After the
        // role come the bytes 0x00 0x02, then "ok" with its two-byte length.
        write_register_ok(out, ROUTERAPP_TYPE, 7, kRole);
        EXPECT_EQ(written(out), cat({{0x03, 0x05, 0x00, 0x01, '7', 0x03, 0x00, 0x03}, txt(kRole),
                                     {0x00, 0x02, 0x00, 0x02, 'o', 'k'}}));
    }
    {
        network::io_buffer out(0);
        // The largest uint32, 4294967295, becomes 10 digits (length 0x0A). The content
        // {"Code":105} is 12 bytes (0x0C), so user_login_otherwhere maps to 105 here.
        write_error_reply(out, ROUTERAPP_TYPE, 4294967295u, CLIENT_TYPE, kRole, user_login_otherwhere);
        EXPECT_EQ(written(out), cat({{0x02, 0x05, 0x00, 0x0A}, txt("4294967295"), {0x03, 0x00, 0x03}, txt(kRole),
                                     {0x00, 0x0C}, txt(R"({"Code":105})")}));
    }
    // error_reply_text writes the code in decimal. The checks cover 0 and 65535 as well as named
    // codes.
    EXPECT_EQ(error_reply_text(component_not_exist), R"({"Code":100})");
    EXPECT_EQ(error_reply_text(user_authenticate_failed), R"({"Code":106})");
    EXPECT_EQ(error_reply_text(0), R"({"Code":0})");
    EXPECT_EQ(error_reply_text(65535), R"({"Code":65535})");
}

// make_relay_to_client must turn the source type into ROUTERAPP_TYPE and overwrite the cell id
// with NUL bytes of the same length. The packet length stays the same and rpos is rewound to 0.
TEST(RouterMessage, RelayZeroesTheCellIdInPlace) {
    struct relay_case {
        std::string cell_id;
        std::string destination;
        bytes body;
    };
    const relay_case cases[] = {
        {"12", kRole, {0x00, 0x02, 'h', 'i'}},
        {"4294967295", "", {0xAB}},
        {"3", "0", {}},
        {std::string(70000, '9'), kRole, {0x01}},  // the wide string form
    };
    // The 70000-character id needs this scope. The ASSERT_FALSE on str_write_refused then confirms
    // the header was really written.
    const vorn_test::str_limit_scope no_limit(0);
    for (const relay_case& c : cases) {
        SCOPED_TRACE(c.cell_id.substr(0, 12));
        network::io_buffer in(0);
        inner_message::write_routing_header(in, NETWORK_MESSAGE_TYPE_GAME, CELLAPP_TYPE, c.cell_id, CLIENT_TYPE,
                                            c.destination);
        in.append(c.body.data(), c.body.size());
        ASSERT_FALSE(in.str_write_refused());
        const bytes original = written(in);

        message_packet packet(original.size(), original.data());
        // The relay works on a packet already read past its type and routing header, so both reads
        // must come first.
        inner_message::read_message_type(packet);
        inner_message::read_routing_header(packet);
        make_relay_to_client(packet);

        network::io_buffer expected(0);
        // The expected bytes come from the same header writer, with the source type changed and
        // the id replaced by NULs, followed by the same body.
        inner_message::write_routing_header(expected, NETWORK_MESSAGE_TYPE_GAME, ROUTERAPP_TYPE,
                                            std::string(c.cell_id.size(), '\0'), CLIENT_TYPE, c.destination);
        expected.append(c.body.data(), c.body.size());
        EXPECT_EQ(packet.rpos(), 0u);
        EXPECT_EQ(bytes(packet.data(), packet.data() + packet.length()), written(expected));
    }
}

TEST(RouterMessage, Multicasts) {
    {
        auto out = std::make_shared<out_packet>(0);
        // A multicast goes to the destination id "-1" (as text, 0x00 0x02 '-' '1') and is marked
        // with content type Default.
        write_client_multicast(*out, ROUTERAPP_TYPE, 7, R"({"a":1})");
        EXPECT_EQ(out->content_type, out_packet::Default);
        EXPECT_EQ(written(*out), cat({{0x02, 0x05, 0x00, 0x01, '7', 0x03, 0x00, 0x02, '-', '1', 0x00, 0x07},
                                      txt(R"({"a":1})")}));
    }
    {
        // A type-8 relay: the payload may hold any byte.
        const std::string payload("\0\x01\xFF", 3);
        auto out = std::make_shared<out_packet>(0);
        // The protobuf form writes the message name "Move" as the length-prefixed content. The raw
        // payload follows with its own two-byte length (0x00 0x03), and the packet is marked
        // Protobuf.
        write_client_protobuf_multicast(*out, ROUTERAPP_TYPE, 7, "Move", payload);
        EXPECT_EQ(out->content_type, out_packet::Protobuf);
        EXPECT_EQ(written(*out), cat({{0x02, 0x05, 0x00, 0x01, '7', 0x03, 0x00, 0x02, '-', '1', 0x00, 0x04},
                                      txt("Move"), {0x00, 0x03, 0x00, 0x01, 0xFF}}));
    }
}

TEST(LogoutCommand, RoleIdEscaped) {
    struct logout_case {
        std::string role_id;
        std::string text;
    };
    const logout_case cases[] = {
        {"r42", R"({"Cmd":"Role.logout","Content":{"RoleID":"r42"}})"},
        {R"(a"b\c/d)", R"({"Cmd":"Role.logout","Content":{"RoleID":"a\"b\\c/d"}})"},
        {"\"},\"Cmd\":\"Gm.grant", R"({"Cmd":"Role.logout","Content":{"RoleID":"\"},\"Cmd\":\"Gm.grant"}})"},
        {"名字", "{\"Cmd\":\"Role.logout\",\"Content\":{\"RoleID\":\"名字\"}}"},
        {std::string("\x01\n\0", 3), R"({"Cmd":"Role.logout","Content":{"RoleID":"\u0001\n\u0000"}})"},
        {"", R"({"Cmd":"Role.logout","Content":{"RoleID":""}})"},
    };
    for (const logout_case& c : cases) EXPECT_EQ(logout_command_text(c.role_id), c.text);

    network::io_buffer out(0);
    // The frame to the cell is a game frame from CLIENT_TYPE (3) with the role as source id, going
    // to CELLAPP_TYPE (6) with id "12". The content length is written as 0x00 followed by the
    // size, which fits in one byte here.
    write_logout_to_cell(out, "r\"", "12");
    const std::string content = R"({"Cmd":"Role.logout","Content":{"RoleID":"r\""}})";
    EXPECT_EQ(written(out), cat({{0x02, 0x03, 0x00, 0x02, 'r', '"', 0x06, 0x00, 0x02, '1', '2', 0x00,
                                  static_cast<uint8_t>(content.size())},
                                 txt(content)}));
}

}  // namespace
