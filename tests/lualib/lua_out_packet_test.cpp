/*
 * Checks the out_packet binding from the script side and the host side together. Scripts create
 * packets with out_packet.new and write typed values. The tests then fetch the same packet through
 * lua_to_out_packet and compare the bytes between its read and write positions with an expected
 * layout. Ownership is checked through shared_ptr and weak_ptr counts across garbage collection
 * and state close. A direct call to the finaliser and wrong-type arguments must fail with a Lua
 * error.
 */
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua_test_state.h"
#include "server/packet/out_packet.h"

namespace {

using bytes = std::vector<uint8_t>;
using lua_test::lua_test_state;
using vorn::out_packet;

// Only the bytes between the read and write positions, so storage past wpos never enters a
// comparison.
bytes payload(const out_packet& p) { return bytes(p.storage() + p.rpos(), p.storage() + p.wpos()); }

template <typename T>
void append_host(bytes& b, T v) {
    const auto* raw = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), raw, raw + sizeof(T));
}

TEST(LuaOutPacket, NewPrintsItsLineAndGivesADefaultPacket) {
    lua_test_state L;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(L.run("a = out_packet.new() b = out_packet.new()").ok);
    // Each new call prints one line, so two calls give two lines.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "l_out_packet_new\nl_out_packet_new\n");

    lua_getglobal(L.get(), "a");
    const std::shared_ptr<out_packet> p = lua_to_out_packet(L.get(), -1);
    lua_pop(L.get(), 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->storage_size(), out_packet::DEFAULT_SIZE);
    EXPECT_EQ(p->wpos(), 0u);
    EXPECT_EQ(p->content_type, out_packet::Default);
    EXPECT_FALSE(p->double_resize_mode);
}

TEST(LuaOutPacket, EveryWriteMethodFillsThePayload) {
    lua_test_state L;
    testing::internal::CaptureStdout();
    const auto r = L.run(R"(
        p = out_packet.new()
        p:writeBool(2) p:writeBool(-5) p:writeUInt8(300) p:writeInt8(-1) p:writeUInt16(0x1234)
        p:writeInt16(-2) p:writeUInt32(-1) p:writeInt32(7) p:writeFloat(0.5) p:writeDouble(1.5)
        p:writeString('a\0b') p:writeString(42)
    )");
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok) << r.error;
    lua_getglobal(L.get(), "p");
    const std::shared_ptr<out_packet> p = lua_to_out_packet(L.get(), -1);
    lua_pop(L.get(), 1);
    ASSERT_NE(p, nullptr);

    // The integer writes are expected most significant byte first, as 0x1234 becomes 0x12 0x34.
    // Out-of-range inputs such as 300 for a UInt8 or -1 for a UInt32 are expected to wrap, not
    // fail.
    bytes expected = {0x01, 0x00, 0x2c, 0xff, 0x12, 0x34, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x07};
    append_host(expected, 0.5f);
    append_host(expected, 1.5);
    // The string with an embedded zero keeps all three bytes, and the number 42 is written as its
    // text.
    expected.insert(expected.end(), {0x00, 0x03, 'a', 0x00, 'b', 0x00, 0x02, '4', '2'});
    EXPECT_EQ(payload(*p), expected);
}

TEST(LuaOutPacket, TheScriptHoldsOneSharedReference) {
    lua_test_state L;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(L.run("kept = out_packet.new() dropped = out_packet.new()").ok);
    testing::internal::GetCapturedStdout();

    lua_getglobal(L.get(), "kept");
    std::shared_ptr<out_packet> kept = lua_to_out_packet(L.get(), -1);
    lua_getglobal(L.get(), "dropped");
    std::weak_ptr<out_packet> dropped = lua_to_out_packet(L.get(), -1);
    lua_pop(L.get(), 2);
    // One count for this host copy and one for the script's userdata.
    EXPECT_EQ(kept.use_count(), 2);
    EXPECT_FALSE(dropped.expired());

    // Collecting the userdata drops the script's reference and frees a packet held nowhere else.
    ASSERT_TRUE(L.run("dropped = nil collectgarbage() collectgarbage()").ok);
    // Collection frees the dropped packet because the host held only a weak_ptr to it.
    EXPECT_TRUE(dropped.expired());
    EXPECT_EQ(kept.use_count(), 2);

    // Closing the state drops the rest; the host's copy lives on.
    L.close();
    // Closing the state releases the script's reference to `kept`, leaving this copy as the only
    // owner.
    EXPECT_EQ(kept.use_count(), 1);
}

TEST(LuaOutPacket, ACalledFinaliserLeavesAnInvalidPacket) {
    lua_test_state L;
    testing::internal::CaptureStdout();
    const auto r = L.run(R"(
        local p = out_packet.new()
        local gc = getmetatable(p).__gc
        gc(p) gc(p)
        local ok, err = pcall(p.writeUInt8, p, 1)
        assert(not ok and err:find('invalid user data', 1, true), err)
    )");
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r.ok) << r.error;
}

TEST(LuaOutPacket, HasNoReadsAndRefusesOtherObjects) {
    lua_test_state L;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(L.run("out_packet.new():readUInt8()").ok);
    // Calls the write method with a message_packet as self, which the type check must refuse.
    const auto r = L.run("local p = out_packet.new() p.writeUInt8(message_packet.new(), 1)");
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("bad argument"), std::string::npos) << r.error;
}

}  // namespace
