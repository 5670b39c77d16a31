/*
 * Tests the Lua binding of message_packet. Writes made from Lua are checked byte by byte against
 * the packet's storage, and reads in Lua are checked against bytes laid out in C++. It also covers
 * errors on short reads and misuse, the routing-header getters and setters, and the lifetime of
 * packets scripts create compared with packets the host pushes, the latter measured through
 * live_allocations. Each case builds a fresh lua_test_state, hands it a packet with set_object,
 * runs or evaluates Lua, and then checks that the binding left the Lua stack empty.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "live_allocations.h"
#include "lua_test_state.h"
#include "lualib/luabind/lua_binding.h"
#include "server/packet/message_packet.h"
#include "support/log_capture.h"
#include "support/str_limit_scope.h"

namespace {

using bytes = std::vector<uint8_t>;
using lua_test::lua_test_state;
using vorn::message_packet;

// Copies the value's in-memory bytes in host order; floats and doubles are written that way, while
// the integer cases below expect big-endian bytes.
template <typename T>
bytes host_bytes(T v) {
    bytes b(sizeof(T));
    std::memcpy(b.data(), &v, sizeof(T));
    return b;
}

// Only the bytes between the read and write positions, that is what was written and not yet read.
bytes written(const message_packet& p) { return bytes(p.storage() + p.rpos(), p.storage() + p.wpos()); }

struct write_case {
    const char* call;
    bytes expected;
};

// The expectations show truncation to the field width: 263 is 0x107 and leaves 0x07, and 0x12345
// leaves 0x2345. writeBool fits a rule of taking the low 32 bits as a signed integer and writing 1
// only when that is positive: 4294967297 keeps 1, 4294967296 keeps 0, and -5 stays negative.
// Strings get a 2-byte big-endian length and keep embedded zeros. Numbers are converted to text,
// and other values write an empty string.
TEST(LuaMessagePacket, EveryWriteFromLuaReadsBackInCpp) {
    const std::vector<write_case> cases = {
        {"writeUInt8(7)", {0x07}},
        {"writeUInt8(263)", {0x07}},
        {"writeInt8(-1)", {0xff}},
        {"writeUInt16(0x1234)", {0x12, 0x34}},
        {"writeInt16(-2)", {0xff, 0xfe}},
        {"writeUInt16(0x12345)", {0x23, 0x45}},
        {"writeUInt32(0x01020304)", {0x01, 0x02, 0x03, 0x04}},
        {"writeUInt32(-1)", {0xff, 0xff, 0xff, 0xff}},
        {"writeInt32(-2)", {0xff, 0xff, 0xff, 0xfe}},
        {"writeInt32(3.0)", {0x00, 0x00, 0x00, 0x03}},
        {"writeInt32('5')", {0x00, 0x00, 0x00, 0x05}},
        {"writeBool(2)", {0x01}},
        {"writeBool(1)", {0x01}},
        {"writeBool(0)", {0x00}},
        {"writeBool(-5)", {0x00}},
        {"writeBool(4294967296)", {0x00}},
        {"writeBool(4294967297)", {0x01}},
        {"writeFloat(0.1)", host_bytes(0.1f)},
        {"writeDouble(1.5)", host_bytes(1.5)},
        {"writeDouble(-0.1)", host_bytes(-0.1)},
        {"writeString('ab')", {0x00, 0x02, 'a', 'b'}},
        {"writeString('a\\0b')", {0x00, 0x03, 'a', 0x00, 'b'}},
        {"writeString(12)", {0x00, 0x02, '1', '2'}},
        {"writeString({})", {0x00, 0x00}},
        {"writeString(nil)", {0x00, 0x00}},
        {"writeString()", {0x00, 0x00}},
        {"writeString('')", {0x00, 0x00}},
        // Value arguments come from the end: the last one counts.
        {"writeUInt8(1, 2)", {0x02}},
    };
    // A new state and packet for each case, so every case starts writing at position zero.
    for (const write_case& c : cases) {
        lua_test_state L;
        message_packet p;
        L.set_object("pkt", &p);
        const auto r = L.run(std::string("pkt:") + c.call);
        ASSERT_TRUE(r.ok) << c.call << ": " << r.error;
        EXPECT_EQ(written(p), c.expected) << c.call;
        // Each binding call must pop whatever it pushed.
        EXPECT_EQ(lua_gettop(L.get()), 0) << c.call;
    }
}

TEST(LuaMessagePacket, WideStringFromLua) {
    // With the limit lifted, a string longer than 65535 bytes takes the wide form: a 2-byte escape
    // and a 4-byte length (see wide_prefix), so 6 header bytes plus 70000.
    vorn_test::str_limit_scope no_limit(0);
    lua_test_state L;
    message_packet p;
    L.set_object("pkt", &p);
    ASSERT_TRUE(L.run("pkt:writeString(string.rep('x', 70000))").ok);
    ASSERT_EQ(p.wpos(), 6u + 70000u);
    std::string s;
    p >> s;
    EXPECT_EQ(s, std::string(70000, 'x'));
}

TEST(LuaMessagePacket, StringOverTheHardLimitIsRefused) {
    // With the hard limit at 4, the 5-byte string is refused and nothing of it is written. The
    // script is not stopped, so the following writeUInt8(9) still lands, and the packet keeps a
    // refusal flag.
    vorn_test::str_limit_scope limit(4);
    vorn_test::log_capture logs;
    lua_test_state L;
    message_packet p;
    L.set_object("pkt", &p);
    const auto r = L.run("pkt:writeString('12345') pkt:writeUInt8(9)");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(written(p), bytes({0x09}));
    EXPECT_TRUE(p.str_write_refused());
    EXPECT_EQ(logs.count("[Packet] string over hard limit, reject write, len:5 limit:4"), 1u);
}

struct read_case {
    bytes data;
    const char* call;
    const char* expected;  // the result's string form
};

// readBool gives true only for bytes that are positive as signed: 0x01 and 0x7f, but not 0x80 or
// 0xff. readString stops at the first zero byte, unlike writeString. Integers come back as Lua
// integers and doubles as floats even when whole, such as 2.0.
TEST(LuaMessagePacket, EveryReadInLuaOfBytesWrittenInCpp) {
    const std::vector<read_case> cases = {
        {{0x12, 0x34}, "readUInt16()", "4660"},
        {{0xff}, "readUInt8()", "255"},
        {{0xff}, "readInt8()", "-1"},
        {{0x80}, "readInt8()", "-128"},
        {{0xff, 0xfe}, "readInt16()", "-2"},
        {{0xff, 0xfe}, "readUInt16()", "65534"},
        {{0xff, 0xff, 0xff, 0xff}, "readUInt32()", "4294967295"},
        {{0xff, 0xff, 0xff, 0xff}, "readInt32()", "-1"},
        {{0x01}, "readBool()", "true"},
        {{0x7f}, "readBool()", "true"},
        {{0x00}, "readBool()", "false"},
        {{0x80}, "readBool()", "false"},
        {{0xff}, "readBool()", "false"},
        {host_bytes(1.5), "readDouble()", "1.5"},
        {host_bytes(-2.25f), "readFloat()", "-2.25"},
        {{0x00, 0x02, 'h', 'i'}, "readString()", "hi"},
        {{0x00, 0x03, 'a', 0x00, 'b'}, "readString()", "a"},
        {{0x00, 0x00}, "readString()", ""},
        // Consecutive reads move the read position.
        {{0x00, 0x01, 'x', 0x05}, "readString() .. pkt:readUInt8()", "x5"},
        {{0x01, 0x02}, "math.type(pkt:readUInt8())", "integer"},
        {host_bytes(2.0), "math.type(pkt:readDouble())", "float"},
    };
    for (const read_case& c : cases) {
        lua_test_state L;
        message_packet p(c.data.size(), c.data.data());
        L.set_object("pkt", &p);
        // Calls that begin with math already contain pkt: inside, as in
        // math.type(pkt:readUInt8()), so only return is prefixed to them.
        const std::string code = std::string(std::strncmp(c.call, "math", 4) == 0 ? "return " : "return pkt:") + c.call;
        EXPECT_EQ(L.eval(code), c.expected) << c.call;
        EXPECT_EQ(lua_gettop(L.get()), 0) << c.call;
    }
}

TEST(LuaMessagePacket, FloatReadsTheSinglePrecisionValue) {
    lua_test_state L;
    message_packet p;
    p.append<float>(0.1f);
    L.set_object("pkt", &p);
    // Asks run for one result and reads it from the stack top. The expected value is 0.1f widened
    // to double, not the double 0.1.
    ASSERT_TRUE(L.run("return pkt:readFloat()", 1).ok);
    EXPECT_EQ(lua_tonumber(L.get(), -1), static_cast<double>(0.1f));
}

TEST(LuaMessagePacket, RoundTripInsideLua) {
    lua_test_state L;
    // Writes and reads deliberately differ in width and sign: the Int8 -1 reads back as UInt8 255,
    // and the UInt32 -1 reads back as Int32 -1. The final readInt16 still finds -300 after 'a\0b'
    // was read as 'a', so readString skips the whole 3-byte length and not just up to the zero.
    const auto r = L.run(R"(
        local p = message_packet.new()
        p:writeUInt16(0x1234) p:writeInt8(-1) p:writeUInt32(-1) p:writeBool(2) p:writeBool(-5)
        p:writeDouble(1.5) p:writeFloat(0.1) p:writeString('a\0b') p:writeInt16(-300)
        assert(p:readUInt16() == 4660)
        assert(p:readUInt8() == 255)
        assert(p:readInt32() == -1)
        assert(p:readBool() == true)
        assert(p:readBool() == false)
        assert(p:readDouble() == 1.5)
        local f = p:readFloat()
        assert(f ~= 0.1 and math.abs(f - 0.1) < 1e-7)
        assert(p:readString() == 'a')
        assert(p:readInt16() == -300)
        p:delete()
    )");
    EXPECT_TRUE(r.ok) << r.error;
}

// A 65535 escape, a 32-bit length and 65535 bytes after the escape in all.
bytes wide_prefix(uint32_t len) {
    // The length follows the escape big-endian, and the resize pads with 'x' to 65535 bytes after
    // the escape: 4 length bytes plus 65531 data bytes. A length of 1 is therefore below the wide
    // minimum, and 65536 is more than the 65531 bytes there.
    bytes b = {0xff, 0xff, uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
    b.resize(2 + 65535, 'x');
    return b;
}

struct short_read_case {
    bytes data;
    const char* call;
    const char* text;
};

TEST(LuaMessagePacket, ReadsPastTheEndRaiseALuaError) {
    const std::string beyond = "byte_buffer:read<T> beyond readable bytes, packet rejected";
    // Each buffer is one byte short of what the read needs. For example, {0x00} lacks the second
    // length byte of a string, and {0x00,0x05,'a'} promises 5 bytes but holds 1.
    const std::vector<short_read_case> cases = {
        {{}, "readUInt8", beyond.c_str()},
        {{}, "readBool", beyond.c_str()},
        {{0x01}, "readUInt16", beyond.c_str()},
        {{0x01}, "readInt16", beyond.c_str()},
        {{0x01, 0x02, 0x03}, "readUInt32", beyond.c_str()},
        {{0x01, 0x02, 0x03}, "readInt32", beyond.c_str()},
        {{0x01, 0x02, 0x03}, "readFloat", beyond.c_str()},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, "readDouble", beyond.c_str()},
        {{0x00}, "readString", beyond.c_str()},
        {{0x00, 0x05, 'a'}, "readString", "byte_buffer:string length exceeds readable bytes, packet rejected"},
        {wide_prefix(1), "readString", "byte_buffer:WIDE_ESCAPE escape with length < 65535, packet rejected"},
        {wide_prefix(65536), "readString",
         "byte_buffer:WIDE_ESCAPE escape length exceeds readable bytes, packet rejected"},
    };
    // Lifts the string limit, so the wide cases are judged by their lengths alone.
    vorn_test::str_limit_scope no_limit(0);
    for (const short_read_case& c : cases) {
        lua_test_state L;
        message_packet p(c.data.size(), c.data.data());
        L.set_object("pkt", &p);
        const auto r = L.run(std::string("pkt:") + c.call + "()");
        EXPECT_FALSE(r.ok) << c.call;
        EXPECT_NE(r.error.find(std::string("!!! luabind read error: ") + c.text), std::string::npos)
            << c.call << ": " << r.error;
        EXPECT_EQ(lua_gettop(L.get()), 0);
        // The error is catchable and the state stays usable.
        EXPECT_EQ(L.eval(std::string("return select('#', pcall(pkt.") + c.call + ", pkt))"), "2") << c.call;
    }
}

TEST(LuaMessagePacket, RoutingHeaderAccessors) {
    lua_test_state L;
    message_packet p;
    p.type_ = vorn::NETWORK_MESSAGE_TYPE_GAME;
    p.from_component_type_ = vorn::ROUTERAPP_TYPE;
    p.from_component_id_ = std::string("ro\0le", 5);
    p.to_component_type_ = vorn::CELLAPP_TYPE;
    p.to_component_id_ = "-1";
    p.to_component_module_ = vorn::MODULE_CELL_PLAYER;
    L.set_object("pkt", &p);

    EXPECT_EQ(L.eval("return pkt:getPacketType()"), "2");
    EXPECT_EQ(L.eval("return pkt:getFromComponentType()"), "5");
    // The id is cut at its zero byte, so 'ro\0le' reads as 'ro'. getFromComponentModule reports
    // to_component_module_, which was set to MODULE_CELL_PLAYER.
    EXPECT_EQ(L.eval("return pkt:getFromComponentID()"), "ro");
    EXPECT_EQ(L.eval("return pkt:getFromComponentModule()"), "2");
    EXPECT_EQ(L.eval("return pkt:getToComponentType()"), "6");
    EXPECT_EQ(L.eval("return pkt:getToComponentID()"), "-1");
}

TEST(LuaMessagePacket, RoutingHeaderSetters) {
    lua_test_state L;
    message_packet p;
    p.append<uint8_t>(0);
    p.append<uint8_t>(2);
    // The setters write the type byte at begin_rpos_, so storage index 1 should change and index 0
    // should stay 0.
    p.begin_rpos_ = 1;
    L.set_object("pkt", &p);

    // Setters hand their last argument back.
    EXPECT_EQ(L.eval("return pkt:setPacketType(5)"), "5");
    EXPECT_EQ(p.type_, 5);
    EXPECT_EQ(p.storage()[1], 5);
    EXPECT_EQ(p.storage()[0], 0);
    EXPECT_EQ(L.eval("return pkt:getPacketType()"), "5");
    // Only the low byte is kept: 0x104 stores 4. The call still returns its argument, 260, and nil
    // stores 0 and returns nil.
    EXPECT_EQ(L.eval("return pkt:setPacketType(0x104)"), "260");
    EXPECT_EQ(p.type_, 4);
    EXPECT_EQ(L.eval("return tostring(pkt:setPacketType(nil))"), "nil");
    EXPECT_EQ(p.type_, 0);

    EXPECT_EQ(L.eval("return pkt:setToComponentModule(11)"), "11");
    EXPECT_EQ(p.to_component_module_, 11);
    EXPECT_EQ(L.eval("return pkt:getFromComponentModule()"), "11");

    // resetToComponent returns the id it was given. A nil type stores 0, and the id is cut at its
    // zero byte, as with 'a\0b', which stores 'a'.
    EXPECT_EQ(L.eval("return pkt:resetToComponent(6, '12')"), "12");
    EXPECT_EQ(p.to_component_type_, 6);
    EXPECT_EQ(p.to_component_id_, "12");
    ASSERT_TRUE(L.run("pkt:resetToComponent(nil, 'a\\0b')").ok);
    EXPECT_EQ(p.to_component_type_, 0);
    EXPECT_EQ(p.to_component_id_, "a");
    // Leaving out the id is an error, and the stack must still be empty afterwards.
    EXPECT_FALSE(L.run("pkt:resetToComponent(6)").ok);
    EXPECT_EQ(lua_gettop(L.get()), 0);
}

TEST(LuaMessagePacket, SetPacketTypeOnAPacketWithoutStorageTouchesOnlyTheHeader) {
    lua_test_state L;
    message_packet p(0, nullptr);
    // begin_rpos_ points past storage of size 0, so setPacketType must change only type_ and write
    // nothing.
    p.begin_rpos_ = 40;
    L.set_object("pkt", &p);
    ASSERT_TRUE(L.run("pkt:setPacketType(3)").ok);
    EXPECT_EQ(p.type_, 3);
    EXPECT_EQ(p.storage_size(), 0u);
}

TEST(LuaMessagePacket, ScriptPacketsAndDelete) {
    lua_test_state L;
    // A new packet is the default packet; delete frees it and a second delete does nothing.
    auto r = L.run(R"(
        local p = message_packet.new()
        assert(p:getPacketType() == 0 and p:getFromComponentID() == '' and p:getToComponentID() == '')
        p:writeUInt8(1)
        p:delete()
        p:delete()
        local ok, err = pcall(p.readUInt8, p)
        assert(not ok and err:find('invalid user data', 1, true), err)
        ok, err = pcall(p.writeUInt8, p, 1)
        assert(not ok and err:find('invalid user data', 1, true), err)
    )");
    EXPECT_TRUE(r.ok) << r.error;

    // delete leaves a host packet alone.
    message_packet p;
    L.set_object("pkt", &p);
    // delete on a pushed host packet is ignored, so the packet stays writable.
    r = L.run("pkt:delete() pkt:writeUInt8(9)");
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(written(p), bytes({0x09}));
}

TEST(LuaMessagePacket, CollectionFreesOnlyScriptPacketsNotYetFreed) {
    lua_test_state L;
    lua_State* state = L.get();
    // Collections only where the test asks for them.
    lua_gc(state, LUA_GCSTOP);
    const auto collect = [state] { lua_gc(state, LUA_GCCOLLECT); };
    message_packet host_packet;
    auto* host_heap_packet = new message_packet();
    // Taken after host_heap_packet exists, so that packet's blocks are part of this count.
    const long before = lua_test::live_allocations();

    // Packets dropped by a script that failed before delete.
    auto r = L.run(R"(
        for i = 1, 50 do
            local p = message_packet.new()
            p:writeUInt32(i)
        end
        error('dropped', 0)
    )");
    EXPECT_EQ(r.error, "dropped");
    // The 50 packets stay allocated after the error until a collection frees them.
    EXPECT_GT(lua_test::live_allocations(), before);
    collect();
    EXPECT_EQ(lua_test::live_allocations(), before);

    // delete, then collection: freed once. The finaliser called by the script is delete.
    r = L.run(R"(
        local p = message_packet.new()
        p:delete()
        local q = message_packet.new()
        q:__gc()
        q:__gc()
    )");
    EXPECT_TRUE(r.ok) << r.error;
    collect();
    // Back to before: a packet freed by delete or __gc is not freed a second time by collection.
    EXPECT_EQ(lua_test::live_allocations(), before);

    // Host packets (gc false) are the host's, also when a script drops or "collects" them.
    for (message_packet* p : {&host_packet, host_heap_packet}) {
        L.set_object("pkt", p);
        r = L.run("pkt:writeUInt8(5) pkt:__gc() pkt = nil");
        EXPECT_TRUE(r.ok) << r.error;
    }
    collect();
    EXPECT_EQ(lua_test::live_allocations(), before);
    host_heap_packet->append<uint8_t>(6);
    EXPECT_EQ(written(*host_heap_packet), bytes({0x05, 0x06}));
    EXPECT_EQ(written(host_packet), bytes({0x05}));
    delete host_heap_packet;

    // Closing the state frees the script packets still held.
    r = L.run("kept = { message_packet.new(), message_packet.new() }");
    EXPECT_TRUE(r.ok) << r.error;
    L.close();
    // Closing frees the two kept packets; the count ends below before because host_heap_packet,
    // counted in before, was deleted above.
    EXPECT_EQ(lua_test::live_allocations(), before - 2);
}

TEST(LuaMessagePacket, MisuseRaisesArgumentErrors) {
    lua_test_state L;
    message_packet p;
    L.set_object("pkt", &p);
    // Each call must fail argument checking with a 'bad argument' error. This includes the self
    // argument: a number, a packet of another class, or none at all.
    const std::vector<const char*> misuse = {
        "pkt:writeBool(true)",            // the flag is an integer
        "pkt:writeUInt8()",               // missing value
        "pkt:writeUInt16('x')",           // not a number
        "pkt:writeUInt8(1.5)",            // no exact integer
        "pkt:writeDouble({})",            // not a number
        "pkt.readUInt8(42)",              // not a packet
        "pkt.readUInt8(out_packet.new())",  // another class
        "pkt.getPacketType()",            // no object
        "pkt.__gc(42)",                   // the finaliser called on something else
    };
    for (const char* code : misuse) {
        const auto r = L.run(code);
        EXPECT_FALSE(r.ok) << code;
        EXPECT_NE(r.error.find("bad argument"), std::string::npos) << code << ": " << r.error;
    }
    // None of the failed calls wrote anything or left values on the stack.
    EXPECT_EQ(p.wpos(), 0u);
    EXPECT_EQ(lua_gettop(L.get()), 0);
}

}  // namespace
