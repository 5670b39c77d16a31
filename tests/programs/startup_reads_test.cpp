// What a cell, the master and a router load at start from Redis, seen from their peers: the white
// list (a white-listed peer that sends an oversize frame is struck without a ban, and says so) and, in the
// master, the cross-server table (a router is told of the cross-server cells of its cross group).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "programs/program_fixture.h"
#include "server/inner/inner_component_message.h"
#include "server/inner/inner_message.h"
#include "support/inner_peer.h"

namespace vorn::test {
namespace {

// Longest wait for a reply or a close of the process under test: generous, for a loaded machine.
constexpr std::chrono::milliseconds kReplyLimit{20000};

const std::string kWhitelistedStrike = "[Blacklist] strike ip=127.0.0.1 n=-/3 (whitelisted; no ban)";

// A white-list record holding `list_text` as the text of its address list.
std::string white_list_record(const std::string& list_text) {
    std::string escaped;
    for (const char c : list_text) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return R"({"WhiteAddrList":")" + escaped + R"("})";
}

// Sends an oversize frame from 127.0.0.1 and waits until the process has closed the link (after
// the strike): whether the strike found the address white-listed.
bool struck_as_white_listed(inner_process& process) {
    inner_peer peer(process.port());
    peer.send_raw(std::string("\xff\xff\xff\xff", 4));
    EXPECT_TRUE(peer.wait_closed(kReplyLimit));
    return count_of(process.log(), kWhitelistedStrike) > 0;
}

// Says hello as `who` and reads up to the welcome: the server ids of the cells the master listed
// in the add-component messages before it, sorted. Fails the test when no welcome comes.
std::vector<std::uint32_t> cells_listed_on_hello(std::uint16_t port, const peer_identity& who) {
    inner_peer peer(port);
    peer.say_hello(who);
    std::vector<std::uint32_t> listed;
    for (;;) {
        const std::string payload = peer.read_frame(kReplyLimit);
        if (payload.empty()) {
            ADD_FAILURE() << "no welcome for server id " << who.server_id;
            break;
        }
        message_packet packet(payload.size(), reinterpret_cast<const std::uint8_t*>(payload.data()));
        if (inner_message::read_message_type(packet) != NETWORK_MESSAGE_TYPE_COMPONENT) continue;
        const std::uint16_t command = inner_message::read_component_header(packet).command;
        if (command == CMD_WELCOME) break;
        if (command != CMD_ADD_COMPONENT) continue;
        const inner_message::add_component_head head = inner_message::read_add_component_head(packet);
        for (std::uint16_t i = 0; i < head.count; ++i)
            listed.push_back(inner_message::read_add_component_entry(packet, head.listed_type).server_id);
    }
    std::sort(listed.begin(), listed.end());
    return listed;
}

struct white_list_case {
    const char* what;
    std::string record;  // "" leaves the key out
    bool white_listed;
};

}  // namespace

// The white-list record of the group ("server:7") is loaded as its rule says: string elements of
// the list text, in any position; every other shape, and a missing key, loads nothing, and the
// start goes on.
TEST(StartupReads, TheWhiteListIsLoadedByItsRule) {
    const white_list_case cases[] = {
        {"the address listed", white_list_record(R"(["10.0.0.1","127.0.0.1"])"), true},
        {"beside elements that are not strings", white_list_record(R"([1,null,"127.0.0.1"])"), true},
        {"other addresses only", white_list_record(R"(["127.0.0.2"])"), false},
        {"no key", "", false},
        {"a list, not a string holding one", R"({"WhiteAddrList":["127.0.0.1"]})", false},
        {"a string holding an address", white_list_record("127.0.0.1"), false},
        {"not JSON", "127.0.0.1", false},
    };
    for (const std::string program : {"cell", "master", "router"}) {
        const char* module = program == "cell" ? "game" : "null";
        for (const white_list_case& c : cases) {
            SCOPED_TRACE(program + ", " + c.what);
            inner_process process(program, {component_name_of(program), module, 7, 1});
            if (!c.record.empty()) process.redis.command({"SET", "server:7", c.record});
            process.start();
            EXPECT_EQ(struck_as_white_listed(process), c.white_listed);
            // A router strikes every player address; a cell and the master only white-listed ones.
            const bool strikes = c.white_listed || program == "router";
            EXPECT_EQ(count_of(process.log(), "[Blacklist]"), strikes ? 1u : 0u) << process.log();
        }
    }
}

// A cell of a cross-server module reads the record of its cross group, "cross:<group id>".
TEST(StartupReads, ACrossServerCellReadsTheRecordOfItsCrossGroup) {
    struct key_case {
        const char* module;
        bool white_listed;  // "cross:7" lists 127.0.0.1, "server:7" does not
    };
    for (const key_case& c : {key_case{"cross_battle", true}, key_case{"cross_event", false}}) {
        SCOPED_TRACE(c.module);
        inner_process process("cell", {"cellapp", c.module, 7, 1});
        process.redis.command({"SET", "cross:7", white_list_record(R"(["127.0.0.1"])")});
        process.redis.command({"SET", "server:7", white_list_record(R"(["127.0.0.2"])")});
        process.start();
        EXPECT_EQ(struck_as_white_listed(process), c.white_listed);
    }
}

// The master's cross-server table: each router is told of the cross-server cells of the cross
// group its server id belongs to. Entries that are missing, empty, not JSON, not an object, or
// whose "ServerID" or "CrossID" is not an unsigned 32-bit integer are skipped; a missing
// "CrossID" is cross group 0; the first entry of a server id (in the order Redis lists the set)
// wins.
TEST(StartupReads, TheMasterLoadsTheCrossServerTable) {
    inner_process master("master", {"masterapp", "null", 7, 0});
    const std::map<std::string, std::string> entries = {
        {"s2", R"({"ServerID":2,"CrossID":90})"},
        {"s3", "ServerID"},
        {"s5", R"({"ServerID":5})"},
        {"s6a", R"({"ServerID":6,"CrossID":90})"},
        {"s6b", R"({"ServerID":6,"CrossID":91})"},
        {"s7", "[7,90]"},
        {"s8", R"({"ServerID":"8","CrossID":90})"},
        {"s9", R"({"ServerID":9,"CrossID":-90})"},
        {"s10", R"({"ServerID":10,"CrossID":90.0})"},
        {"s11", ""},
        {"s12", R"({"ServerID":12,"CrossID":90} x)"},
        {"s13", R"({"ServerID":13,"CrossID":4294967296})"},
        {"s14", R"({"ServerID":14,"CrossID":91,"Name":"x"})"},
        {"s15", R"({"ServerID":15,"CrossID":{"Id":90}})"},
    };
    for (const auto& [member, value] : entries) {
        master.redis.command({"SADD", "cross_server-List", member});
        master.redis.command({"SET", "cross_server:" + member, value});
    }
    master.redis.command({"SADD", "cross_server-List", "s4"});  // no value
    master.redis.command({"SET", "server:7", white_list_record(R"(["127.0.0.1"])")});
    const std::vector<std::string> order = lines_of(master.redis.command({"SMEMBERS", "cross_server-List"}));
    const auto s6a = std::find(order.begin(), order.end(), "s6a");
    const auto s6b = std::find(order.begin(), order.end(), "s6b");
    ASSERT_TRUE(s6a != order.end() && s6b != order.end());
    const std::uint32_t cross_of_6 = s6a < s6b ? 90 : 91;
    master.start();

    // The cross-server cells of groups 90, 91 and 0, each linked before any router.
    std::vector<std::unique_ptr<inner_peer>> cells;
    for (const std::uint32_t group : {90u, 91u, 0u}) {
        cells.push_back(std::make_unique<inner_peer>(master.port()));
        cells.back()->say_hello(cell_identity(group + 1, MODULE_CELL_CROSSBATTLE, group));
        ASSERT_FALSE(cells.back()->await_welcome(kReplyLimit).empty()) << group;
    }
    const std::map<std::uint32_t, std::vector<std::uint32_t>> expected = {
        {2, {90}}, {3, {}},  {4, {}},  {5, {0}},  {6, {cross_of_6}}, {7, {}},   {8, {}},   {9, {}},
        {10, {}},  {11, {}}, {12, {}}, {13, {}}, {14, {91}},         {15, {}}, {16, {}},
    };
    for (const auto& [server_id, cross_cells] : expected)
        EXPECT_EQ(cells_listed_on_hello(master.port(), router_identity(1, server_id)), cross_cells)
            << "server id " << server_id;

    // The white list was read after the table.
    EXPECT_TRUE(struck_as_white_listed(master));
}

}  // namespace vorn::test
