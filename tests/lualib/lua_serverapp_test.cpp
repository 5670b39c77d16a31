// The serverapp module: what this process's routers receive when a script sends through the
// application object, and the task hand-offs.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "live_allocations.h"
#include "lua_test_app.h"
#include "lua_test_state.h"
#include "registered_links.h"
#include "server/packet/message_packet.h"
#include "support/log_capture.h"

namespace {

using lua_test::lua_test_state;
using registry_test::bytes;
using registry_test::linked_peer;
using strings = std::vector<std::string>;

class LuaServerappSend : public ::testing::Test {
protected:
    void SetUp() override {
        settings.process(vorn::CELLAPP_TYPE, 3, 1, vorn::MODULE_CELL_GAME);
        L.set_object<vorn::serverapp>("app", &app);
    }

    registry_test::process_settings settings;
    lua_test::test_app app;
    lua_test::registered_links links;
    lua_test_state L;
};

TEST_F(LuaServerappSend, PostMessageReachesEveryRouterAndReturnsItsText) {
    linked_peer a = links.router(7, 1);
    linked_peer b = links.router(8, 2);
    EXPECT_EQ(L.eval("return app:post_message('news')"), "news");
    const std::string news = bytes("\x02\x06\x00\x01" "3" "\x03\x00\x00" "\x00\x04" "news");
    EXPECT_EQ(a.next(), news);
    EXPECT_EQ(b.next(), news);

    // A number goes as its text and comes back as the number; zero bytes are sent; any other
    // value sends an empty text.
    EXPECT_EQ(L.eval("return math.type(app:post_message(42))"), "integer");
    EXPECT_EQ(L.eval("return #app:post_message('a\\0b')"), "3");
    EXPECT_EQ(L.eval("return type(app:post_message({}))"), "table");
    const strings expected{bytes("\x02\x06\x00\x01" "3" "\x03\x00\x00" "\x00\x02" "42"),
                           bytes("\x02\x06\x00\x01" "3" "\x03\x00\x00" "\x00\x03" "a\0b"),
                           bytes("\x02\x06\x00\x01" "3" "\x03\x00\x00" "\x00\x00")};
    EXPECT_EQ(a.received(), expected);
    EXPECT_EQ(b.received(), expected);
}

TEST_F(LuaServerappSend, NotifyCellReachesOneRouterOfTheServer) {
    linked_peer a = links.router(7, 1);
    linked_peer c = links.router(9, 2);
    EXPECT_EQ(L.eval("return app:notify_cell(2, 4, 'n')"), "n");
    // Module 260 is 4 in its low 8 bits; server id 2^32 + 2 is 2.
    EXPECT_EQ(L.eval("return app:notify_cell(4294967298, 260, 'm')"), "m");
    EXPECT_EQ(c.received(), (strings{bytes("\x02\x06\x00\x01" "3" "\x06\x00\x00" "\x04" "\x00\x01" "n"),
                                     bytes("\x02\x06\x00\x01" "3" "\x06\x00\x00" "\x04" "\x00\x01" "m")}));
    EXPECT_TRUE(a.nothing_sent());

    // Nothing to send through: the registry says so.
    vorn_test::log_capture logs;
    EXPECT_EQ(L.eval("return app:notify_cell(5, 4, 'n')"), "n");
    EXPECT_EQ(logs.count_leveled("warning|[SendMiss] op=notify_cell reason=no_router"), 1u);
}

TEST_F(LuaServerappSend, SendMessageSendsThePacketsDestinationAndContentFromThisProcess) {
    const char* build = R"(
        pkt = message_packet.new()
        pkt:writeUInt8(9) pkt:writeUInt8(3) pkt:writeString('someone')
        pkt:writeUInt8(6) pkt:writeString('5') pkt:writeString('hi'))";
    {
        vorn_test::log_capture logs;
        ASSERT_TRUE(L.run(build).ok);
        EXPECT_EQ(L.eval("return tostring(app:send_message(pkt) == pkt)"), "true");
        EXPECT_EQ(logs.count_leveled("warning|[SendMiss] op=send_message reason=no_router"), 1u);
    }

    linked_peer a = links.router(7, 1);
    ASSERT_TRUE(L.run(build).ok);
    ASSERT_TRUE(L.run("app:send_message(pkt)").ok);
    // Type 2 whatever the packet says, this cell as the source, the packet's destination.
    EXPECT_EQ(a.next(), bytes("\x02\x06\x00\x01" "3" "\x06\x00\x01" "5" "\x00\x02" "hi"));
    // The packet stays the script's, read past what was sent.
    EXPECT_EQ(L.eval("return pkt:getToComponentType() .. ' ' .. pkt:getToComponentID()"), "6 5");
    EXPECT_NE(L.run("pkt:readUInt8()").error.find("beyond readable bytes"), std::string::npos);
    EXPECT_TRUE(L.run("pkt:delete()").ok);
}

// The hooks free what they are handed: a script's packet itself, a copy of a host packet.
TEST(LuaServerappHandOff, ScriptPacketsAreFreedAndTheirWrappersEmptied) {
    lua_test::test_app app;
    lua_test_state L;
    L.set_object<vorn::serverapp>("app", &app);
    for (const char* method : {"send_maintask", "send_threadtask"}) {
        SCOPED_TRACE(method);
        const long before = lua_test::live_allocations();
        const auto r = L.run(std::string("local p = message_packet.new() p:writeUInt8(1) handed = app:") + method +
                             "(p) same = rawequal(handed, p)");
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(lua_test::live_allocations(), before);
        EXPECT_EQ(L.eval("return tostring(same)"), "true");
        EXPECT_NE(L.run("handed:getPacketType()").error.find("invalid user data"), std::string::npos);
        // Emptied: neither delete nor the finaliser frees it again.
        EXPECT_TRUE(L.run("handed:delete() handed = nil collectgarbage()").ok);
        EXPECT_EQ(lua_test::live_allocations(), before);
    }
}

TEST(LuaServerappHandOff, AHostPacketStaysTheHosts) {
    lua_test::test_app app;
    lua_test_state L;
    L.set_object<vorn::serverapp>("app", &app);
    for (const char* method : {"send_maintask", "send_threadtask"}) {
        SCOPED_TRACE(method);
        auto* host = new vorn::message_packet();
        host->append<std::uint8_t>(7);
        L.set_object("host", host);
        const long before = lua_test::live_allocations();
        const auto r = L.run(std::string("app:") + method + "(host)");
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(lua_test::live_allocations(), before);
        EXPECT_NE(L.run("host:readUInt8()").error.find("invalid user data"), std::string::npos);
        EXPECT_EQ(host->read<std::uint8_t>(), 7);
        delete host;
    }
}

}  // namespace
