// The vorn_message_sender module: what routers receive for bind results, multicasts and
// messages to players, and what the pending-login globals give a script.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua_test_state.h"
#include "registered_links.h"
#include "server/channel/channel.h"
#include "server/packet/message_packet.h"
#include "support/log_capture.h"

namespace {

using lua_test::lua_test_state;
using registry_test::bytes;
using registry_test::linked_peer;
using strings = std::vector<std::string>;

class LuaMessageSender : public ::testing::Test {
protected:
    // Makes this process a cell with id 3; the expected packets below carry that "3" as the source
    // id.
    void SetUp() override { settings.process(vorn::CELLAPP_TYPE, 3, 1, vorn::MODULE_CELL_GAME); }

    // Runs code that must succeed.
    void run(const std::string& code) {
        const auto r = L.run(code);
        ASSERT_TRUE(r.ok) << code << ": " << r.error;
    }

    registry_test::process_settings settings;
    lua_test::registered_links links;
    lua_test_state L;
};

TEST_F(LuaMessageSender, LoginBindTicketIsANonEmptyString) {
    struct ticket_case {
        const char* value;  // Lua expression assigned to the global, or nullptr for none
        const char* seen;
    };
    // Only non-empty strings come back. The ticket is not cut at a zero byte, so 't\0k' has length
    // 3.
    const ticket_case cases[] = {
        {nullptr, "nil"}, {"''", "nil"}, {"5", "nil"}, {"{}", "nil"}, {"'t1'", "string 2"}, {"'t\\0k'", "string 3"},
    };
    for (const ticket_case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "none");
        // rawset is used so that setting the global does not go through any metatable on _G.
        run(std::string("rawset(_G, 'g_login_bind_ticket', ") + (c.value != nullptr ? c.value : "nil") + ")");
        EXPECT_EQ(L.eval("local t = vorn_message_sender.get_login_bind_ticket() return t == nil and 'nil' or"
                         " type(t) .. ' ' .. #t"),
                  c.seen);
        EXPECT_EQ(lua_gettop(L.get()), 0);
    }
    // A script's guard on undeclared globals does not trip.
    run("rawset(_G, 'g_login_bind_ticket', nil) setmetatable(_G, { __index = function(_, k) error('undeclared ' .. k) end })");
    EXPECT_EQ(L.eval("return tostring(vorn_message_sender.get_login_bind_ticket())"), "nil");
}

TEST_F(LuaMessageSender, SendBindResultAnswersOnTheCurrentChannel) {
    linked_peer router = links.link(vorn::ROUTERAPP_TYPE, 7, 1);
    L.set_object("g_current_channel", router.ch.get());
    // The source type is always a cell's, whatever this process is configured as.
    settings.process(vorn::MASTERAPP_TYPE, 3, 1);
    run("vorn_message_sender.send_bind_result('tk', 'role', 0)"
        " vorn_message_sender.send_bind_result('t\\0k', 'r', -1)"
        " vorn_message_sender.send_bind_result('tk', 12, 70000)");
    // The ticket and role are length-prefixed strings, with the role 12 turned into '12', and the
    // result is a 2-byte big-endian value: 0 gives 00 00 and -1 gives ff ff. 70000 is 0x11170,
    // which truncates to 0x1170.
    EXPECT_EQ(router.received(),
              (strings{bytes("\x01\x06\x00\x00\x01" "3" "\x00\x6a" "\x00\x02" "tk" "\x00\x04" "role" "\x00\x00"),
                       bytes("\x01\x06\x00\x00\x01" "3" "\x00\x6a" "\x00\x03" "t\0k" "\x00\x01" "r" "\xff\xff"),
                       bytes("\x01\x06\x00\x00\x01" "3" "\x00\x6a" "\x00\x02" "tk" "\x00\x02" "12" "\x11\x70")}));
}

TEST_F(LuaMessageSender, SendBindResultWithoutACurrentChannelSendsNothing) {
    vorn::message_packet packet;
    vorn_test::log_capture logs;
    const char* send = "vorn_message_sender.send_bind_result('tk', 'role', 0)";
    run(send);  // no current channel at all
    // A string, a table, a number, a message_packet and an emptied channel wrapper are all treated
    // as no current channel. Nothing is sent and nothing is logged.
    for (const char* value : {"'a channel'", "{}", "42"}) {
        run(std::string("rawset(_G, 'g_current_channel', ") + value + ") " + send);
    }
    L.set_object("g_current_channel", &packet);
    run(send);
    // An emptied wrapper: the host empties it after the call that pushed it.
    L.set_object<vorn::channel>("g_current_channel", nullptr);
    run(send);
    EXPECT_TRUE(logs.texts().empty());
}

TEST_F(LuaMessageSender, SendToRouterMulticastsToTheRouterOfTheKey) {
    linked_peer router = links.link(vorn::ROUTERAPP_TYPE, 7, 1);
    L.set_object("router", router.ch.get());
    // The content and key are cut at their zero bytes, so the key with '\0x' appended still finds
    // the router. The proto payload 'a\0b' keeps its 3 bytes and is placed after the targets on
    // the wire. Numbers become text.
    run("vorn_message_sender.send_to_router('hello\\0junk', 'r1,r2', router:get_channel_key())"
        " vorn_message_sender.send_proto_to_router('pb.Msg\\0x', 'a\\0b', 'r1', router:get_channel_key() .. '\\0x')"
        " vorn_message_sender.send_to_router(12, 34, router:get_channel_key())");
    EXPECT_EQ(router.received(),
              (strings{bytes("\x07\x06\x00\x01" "3" "\x05" "\x00\x05" "hello" "\x00\x05" "r1,r2"),
                       bytes("\x08\x06\x00\x01" "3" "\x05" "\x00\x06" "pb.Msg" "\x00\x02" "r1" "\x00\x03" "a\0b"),
                       bytes("\x07\x06\x00\x01" "3" "\x05" "\x00\x02" "12" "\x00\x02" "34")}));

    vorn_test::log_capture logs;
    // Keys with no known router produce one warning each and send nothing.
    run("vorn_message_sender.send_to_router('c', 'r1', 'routerapp-9-9-x:1')"
        " vorn_message_sender.send_proto_to_router('T', 'p', 'r1', 'nowhere')");
    EXPECT_EQ(logs.texts(), (strings{"send_multi_message_to_router消息发送失败, 没有找到channel, routerapp-9-9-x:1",
                                     "send_multi_message_to_router消息发送失败, 没有找到channel, nowhere"}));
    EXPECT_EQ(logs.count_leveled("warning|send_multi_message_to_router"), 2u);
    EXPECT_TRUE(router.nothing_sent());
}

TEST_F(LuaMessageSender, SendToPlayerGoesToTheRouterOfTheServer) {
    linked_peer own = links.router(7, 1);
    linked_peer other = links.router(9, 2);
    // Server id 0 is this cell's group; the must-send flag only for the boolean true.
    run("vorn_message_sender.send_to_player_by_roleid('role-1\\0x', 'text\\0y', 0)"
        " vorn_message_sender.send_to_player_by_roleid('role-1', 'text', 1, 1)"
        " vorn_message_sender.send_to_player_by_roleid('role-1', 'text', 1, true)"
        " vorn_message_sender.send_to_player_by_roleid(12345, 67, 4294967297, 'yes')");
    const std::string head = bytes("\x02\x06\x00\x01" "3" "\x06\x00\x02" "-1" "\x02");
    const std::string text = bytes("\x00\x04" "text");
    EXPECT_EQ(own.received(), (strings{head + bytes("\x00\x06" "role-1" "\x00") + text,
                                       head + bytes("\x00\x06" "role-1" "\x00") + text,
                                       head + bytes("\x00\x06" "role-1" "\x01") + text,
                                       head + bytes("\x00\x05" "12345" "\x00" "\x00\x02" "67")}));
    run("vorn_message_sender.send_to_player_by_roleid('r', 'x', 2)");
    EXPECT_EQ(other.received(), strings{head + bytes("\x00\x01" "r" "\x00" "\x00\x01" "x")});

    // The registry reports what it could not send; the script goes on.
    vorn_test::log_capture logs;
    // Server 5 has no router and gives the first logged text. After reconfiguring with 90 in place
    // of 1, server id 0 resolves to no router and gives the second.
    run("vorn_message_sender.send_to_player_by_roleid('r', 'x', 5)");
    settings.process(vorn::CELLAPP_TYPE, 3, 90, vorn::MODULE_CELL_CROSSCHAT);
    run("vorn_message_sender.send_to_player_by_roleid('r', 'x', 0)");
    EXPECT_EQ(logs.texts(), (strings{"send_cell_msg_with_client_id消息发送失败, 没有找到Router server_id:5",
                                     "send_cell_msg_with_client_id消息发送失败, 没有有效的server_id"}));
    EXPECT_TRUE(own.nothing_sent());
    EXPECT_TRUE(other.nothing_sent());
}

}  // namespace
