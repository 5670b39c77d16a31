// The channel module: a channel's identity as scripts read it, what its peer receives from
// send_packet, and the channels scripts make themselves.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "live_allocations.h"
#include "lua_test_state.h"
#include "registered_links.h"
#include "server/channel/channel.h"
#include "support/log_capture.h"

namespace {

using lua_test::lua_test_state;
using registry_test::bytes;
using registry_test::linked_peer;
using vorn::channel;

TEST(LuaChannel, GettersReadTheChannelsIdentity) {
    lua_test::registered_links links;
    linked_peer peer = links.link(vorn::CELLAPP_TYPE, 12, 4);
    lua_test_state L;
    L.set_object("ch", peer.ch.get());
    EXPECT_EQ(L.eval("return ch:get_id()"), "12");
    EXPECT_EQ(L.eval("return ch:get_component_type()"), "6");
    EXPECT_EQ(L.eval("return ch:get_server_id()"), "4");
    EXPECT_EQ(L.eval("return ch:get_channel_key()"), peer.ch->get_channel_key());

    // The id ends at its first zero byte.
    channel odd(4294967295u, vorn::ROUTERAPP_TYPE, std::string("a\0b", 3), "10.0.0.1", 1, true);
    L.set_object("odd", &odd);
    EXPECT_EQ(L.eval("return #odd:get_id() .. ' ' .. odd:get_server_id() .. ' ' .. odd:get_component_type()"),
              "1 4294967295 5");
}

TEST(LuaChannel, SendPacketSendsTheScriptsBytesToThePeer) {
    lua_test::registered_links links;
    linked_peer peer = links.link(vorn::ROUTERAPP_TYPE, 7, 1);
    lua_test_state L;
    L.set_object("ch", peer.ch.get());
    const auto r = L.run(R"(
        pkt = message_packet.new()
        pkt:writeUInt8(2) pkt:writeString('a\0b') pkt:writeUInt32(0x01020304)
        assert(ch:send_packet(pkt) == nil)
        ch:send_packet(pkt))");
    ASSERT_TRUE(r.ok) << r.error;
    const std::string sent = bytes("\x02" "\x00\x03" "a\0b" "\x01\x02\x03\x04");
    EXPECT_EQ(peer.received(), (std::vector<std::string>{sent, sent}));
    // The packet stays the script's, untouched.
    EXPECT_EQ(L.eval("return pkt:readUInt8() .. pkt:readString()"), "2a");
}

TEST(LuaChannel, ANewChannelIsEmptyAndCannotSend) {
    lua_test_state L;
    ASSERT_TRUE(L.run("ch = channel.new()").ok);
    EXPECT_EQ(L.eval("return ch:get_id() .. '|' .. ch:get_channel_key() .. '|' .. ch:get_component_type() .. '|' .."
                     " ch:get_server_id()"),
              "||0|0");
    vorn_test::log_capture logs;
    const auto r = L.run("local p = message_packet.new() p:writeUInt8(1) ch:send_packet(p) p:delete()");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(logs.count_leveled("error|channel::send_buffer * fail! state no ok"), 1u);
}

// Channels made by scripts are freed once dropped (or when the state closes); channels the host
// pushed never are.
TEST(LuaChannel, ScriptChannelsAreFreedAndHostChannelsKept) {
    auto collect = [](lua_test_state& L) { ASSERT_TRUE(L.run("collectgarbage() collectgarbage()").ok); };
    lua_test_state L;
    // A first round, so that whatever the logger keeps once per thread is already there.
    ASSERT_TRUE(L.run("channel.new()").ok);
    collect(L);
    const long before = lua_test::live_allocations();
    ASSERT_TRUE(L.run("for i = 1, 100 do local c = channel.new() c:get_id() end").ok);
    collect(L);
    EXPECT_EQ(lua_test::live_allocations(), before);

    auto* host = new channel(1, vorn::CELLAPP_TYPE, "9", "10.0.0.1", 2, true);
    L.set_object("host", host);
    ASSERT_TRUE(L.run("host:__gc() host = nil").ok);
    collect(L);
    EXPECT_EQ(host->get_id(), "9");
    delete host;

    {
        lua_test_state closing;
        const long held = lua_test::live_allocations();
        ASSERT_TRUE(closing.run("kept = { channel.new(), channel.new() }").ok);
        EXPECT_GT(lua_test::live_allocations(), held);
        closing.close();
        EXPECT_EQ(lua_test::live_allocations(), held);
    }
}

}  // namespace
