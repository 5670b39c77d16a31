// Messages a cell sends through its routers and a router's relay to the cells of a module, as
// the peers receive them over real loopback links.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "registry_test_support.h"
#include "server/inner/inner_message.h"
#include "support/log_capture.h"

using namespace vorn;
using registry_test::bytes;
using registry_test::linked_peer;
using registry_test::make_peer;
using registry_test::peer_links;
using registry_test::process_settings;
using strings = std::vector<std::string>;

namespace {

// A packet as a script builds it: any type byte, a source, the destination and the content.
message_packet script_packet(std::uint8_t type, std::uint8_t dest_type, const std::string& dest_id,
                             const std::string& content) {
    // The routing header is written before the content and always carries the fixed client source
    // "someone", so every script packet has the same source; the tests check that send_message
    // puts this cell in its place.
    network::io_buffer buffer(0);
    inner_message::write_routing_header(buffer, type, CLIENT_TYPE, "someone", dest_type, dest_id);
    inner_message::write_string(buffer, content);
    return message_packet(buffer.length(), buffer.data());
}

// Each test starts as cell 3 of server 1 in the game module, with a fresh registry and link set.
// Tests change the process settings midway, and the next send follows the new server or module
// without the registry being rebuilt.
class Messaging : public ::testing::Test {
protected:
    void SetUp() override { settings.process(CELLAPP_TYPE, 3, 1, MODULE_CELL_GAME); }

    // A router of the server id, linked and registered.
    linked_peer router(std::uint32_t id, std::uint32_t server_id) {
        // links.link opens a loopback peer whose received() and next() return what the registry
        // writes to it. A new router is expected to make add_component return false.
        linked_peer p = links.link(ROUTERAPP_TYPE, id, server_id);
        EXPECT_FALSE(registry.add_component(p.comp));
        return p;
    }

    process_settings settings;
    peer_links links;
    components registry;
};

}  // namespace

TEST_F(Messaging, SendMessageGoesToTheFirstRouterWithThisProcessAsSource) {
    // Both routers are of server 1. Exactly one of them must get the packet, and either one is
    // accepted, so the test does not depend on which router the registry tries first.
    linked_peer a = router(7, 1);
    linked_peer b = router(8, 1);
    message_packet packet = script_packet(9, CELLAPP_TYPE, "5", "hi");
    vorn_test::log_capture logs;
    EXPECT_EQ(registry.send_message(packet), components::send_ok);
    // Type 2 whatever the script wrote, source this cell (6, "3"), the packet's destination.
    const strings expected{bytes("\x02\x06\x00\x01" "3" "\x06\x00\x01" "5" "\x00\x02" "hi")};
    const strings on_a = a.received();
    const strings on_b = b.received();
    // Takes whichever peer received something. The following check requires the other to have
    // received nothing, so a copy sent to both routers fails the test.
    EXPECT_EQ(on_a.empty() ? on_b : on_a, expected);
    EXPECT_TRUE(on_a.empty() != on_b.empty());
    // A successful send writes no log line at all.
    EXPECT_TRUE(logs.texts().empty());
}

TEST_F(Messaging, SendMessageToAPlayerGoesToEveryRouterOfItsServer) {
    linked_peer a = router(7, 1);
    linked_peer b = router(8, 1);
    linked_peer c = router(9, 2);
    // A game message to a client destination goes to every router of the cell's own server (1),
    // never to c of server 2.
    message_packet packet = script_packet(NETWORK_MESSAGE_TYPE_GAME, CLIENT_TYPE, "role-1", "{}");
    EXPECT_EQ(registry.send_message(packet), components::send_ok);
    const std::string expected = bytes("\x02\x06\x00\x01" "3" "\x03\x00\x06" "role-1" "\x00\x02" "{}");
    EXPECT_EQ(a.next(), expected);
    EXPECT_EQ(b.next(), expected);
    EXPECT_TRUE(c.nothing_sent());

    // From a cross-server cell: every router.
    settings.process(CELLAPP_TYPE, 3, 90, MODULE_CELL_CROSSBATTLE);
    message_packet again = script_packet(NETWORK_MESSAGE_TYPE_GAME, CLIENT_TYPE, "role-1", "{}");
    EXPECT_EQ(registry.send_message(again), components::send_ok);
    // The bytes are unchanged because the source is still cell 3; only the set of receivers grows.
    for (linked_peer* p : {&a, &b, &c}) EXPECT_EQ(p->next(), expected);
}

TEST_F(Messaging, SendMessageReportsWhenNothingWasSent) {
    vorn_test::log_capture logs;
    message_packet packet = script_packet(2, CELLAPP_TYPE, "5", "hi");
    // With an empty registry the result is send_no_router, and exactly one warning is logged.
    EXPECT_EQ(registry.send_message(packet), components::send_no_router);
    EXPECT_EQ(logs.count_leveled("warning|[SendMiss] op=send_message reason=no_router"), 1u);

    // A router without a channel.
    registry.add_component(make_peer(ROUTERAPP_TYPE, 7, 1));
    message_packet to_player = script_packet(2, CLIENT_TYPE, "role-1", "hi");
    EXPECT_EQ(registry.send_message(to_player), components::send_no_channel);
    // The warning counts the targets and gives the first target's channel key, which shows server
    // 1 before router id 7.
    EXPECT_EQ(logs.count("[SendMiss] op=send_message reason=no_channel targets=1 first_key=routerapp-1-7-"), 1u);
    // A router of another server does not carry a player's message.
    settings.process(CELLAPP_TYPE, 3, 2, MODULE_CELL_GAME);
    message_packet other_server = script_packet(2, CLIENT_TYPE, "role-1", "hi");
    EXPECT_EQ(registry.send_message(other_server), components::send_no_router);
}

TEST_F(Messaging, SendMessageOfAShortPacketThrowsAndSendsNothing) {
    linked_peer a = router(7, 1);
    // Built once with the same writers as script_packet, so every cut below is a prefix of a
    // well-formed packet.
    const std::string full = [] {
        network::io_buffer buffer(0);
        inner_message::write_routing_header(buffer, 2, CLIENT_TYPE, "someone", CELLAPP_TYPE, "5");
        inner_message::write_string(buffer, "content");
        return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.length());
    }();
    // Cuts at 0, 1 and 5 bytes and one byte short of the whole must each throw std::runtime_error.
    // The last cut shows that even the final byte of the content is checked.
    for (std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(5), full.size() - 1}) {
        SCOPED_TRACE(cut);
        message_packet packet(cut, reinterpret_cast<const std::uint8_t*>(full.data()));
        EXPECT_THROW(registry.send_message(packet), std::runtime_error);
    }
    // Checked after all four cuts: a throwing send leaves nothing on the router's link.
    EXPECT_TRUE(a.nothing_sent());
}

TEST_F(Messaging, PostMessageSendsACopyThroughEveryRouter) {
    linked_peer a = router(7, 1);
    linked_peer b = router(8, 1);
    linked_peer c = router(9, 2);
    // post_message takes only the content and reaches routers of every server, unlike a client
    // send, which keeps to the cell's own server.
    EXPECT_EQ(registry.post_message("news"), components::send_ok);
    const std::string expected = bytes("\x02\x06\x00\x01" "3" "\x03\x00\x00" "\x00\x04" "news");
    for (linked_peer* p : {&a, &b, &c}) EXPECT_EQ(p->next(), expected);

    // A separate registry shows the failure results without touching the fixture's linked routers.
    components empty;
    vorn_test::log_capture logs;
    EXPECT_EQ(empty.post_message("news"), components::send_no_router);
    EXPECT_EQ(logs.count("[SendMiss] op=post_message reason=no_router"), 1u);
    // The two routers differ in id and in the fifth argument. Neither has a channel, so the
    // warning reports targets=2 and the result is send_no_channel.
    empty.add_component(make_peer(ROUTERAPP_TYPE, 7, 1, MODULE_NULL, 1));
    empty.add_component(make_peer(ROUTERAPP_TYPE, 8, 1, MODULE_NULL, 2));
    EXPECT_EQ(empty.post_message("news"), components::send_no_channel);
    EXPECT_EQ(logs.count("[SendMiss] op=post_message reason=no_channel targets=2"), 1u);
}

TEST_F(Messaging, PostCellMsgSendsOneMessagePerCellOfTheModule) {
    // Here this process is router 7 of server 1, relaying to cells: two chat cells on servers 1
    // and 2 and one game cell.
    settings.process(ROUTERAPP_TYPE, 7, 1);
    linked_peer chat1 = links.link(CELLAPP_TYPE, 4, 1, MODULE_CELL_CHAT);
    linked_peer chat2 = links.link(CELLAPP_TYPE, 5, 2, MODULE_CELL_CHAT);
    linked_peer game = links.link(CELLAPP_TYPE, 6, 1, MODULE_CELL_GAME);
    for (linked_peer* p : {&chat1, &chat2, &game}) registry.add_component(p->comp);

    vorn_test::log_capture logs;
    // No cell of the event module exists, so nothing is sent and nothing is logged.
    registry.post_cell_msg(CELLAPP_TYPE, 12, MODULE_CELL_EVENT, "x", false);
    EXPECT_TRUE(logs.texts().empty());

    // With the last argument false, each chat cell gets its own copy addressed to its own id, with
    // source "12" from the first arguments. The game cell gets nothing.
    registry.post_cell_msg(CELLAPP_TYPE, 12, MODULE_CELL_CHAT, "hello", false);
    EXPECT_EQ(chat1.next(), bytes("\x02\x06\x00\x02" "12" "\x06\x00\x01" "4" "\x00\x05" "hello"));
    EXPECT_EQ(chat2.next(), bytes("\x02\x06\x00\x02" "12" "\x06\x00\x01" "5" "\x00\x05" "hello"));
    EXPECT_TRUE(game.nothing_sent());
    // Each delivery logs the cell's channel key with a module suffix and the content.
    EXPECT_EQ(logs.count("components post_cell_msg " + chat1.comp->getChannelKey() + "-chat :hello"), 1u);
    EXPECT_EQ(logs.count("components post_cell_msg " + chat2.comp->getChannelKey() + "-chat :hello"), 1u);

    // Only one: the next chat cell in ring order, in turn.
    const std::string to4 = bytes("\x02\x03\x00\x01" "0" "\x06\x00\x01" "4" "\x00\x03" "one");
    const std::string to5 = bytes("\x02\x03\x00\x01" "0" "\x06\x00\x01" "5" "\x00\x03" "one");
    strings chosen;
    // Four sends with the last argument true. Each reaches exactly one chat cell, and the checks
    // after the loop require the order 4,5,4,5 or 5,4,5,4.
    for (int i = 0; i < 4; ++i) {
        registry.post_cell_msg(CLIENT_TYPE, 0, MODULE_CELL_CHAT, "one", true);
        const strings on1 = chat1.received();
        const strings on2 = chat2.received();
        ASSERT_EQ(on1.size() + on2.size(), 1u);
        chosen.push_back(on1.empty() ? on2[0] : on1[0]);
        // Confirms that the message arrived at the cell its own bytes name.
        EXPECT_TRUE(chosen.back() == (on1.empty() ? to5 : to4));
    }
    EXPECT_NE(chosen[0], chosen[1]);
    EXPECT_EQ(chosen[0], chosen[2]);
    EXPECT_EQ(chosen[1], chosen[3]);

    // A long content is quoted by its first 256 bytes and its length.
    const std::string long_content(1000, 'l');
    // A single-target send of 1000 bytes logs only the first 256 bytes followed by the total
    // length.
    registry.post_cell_msg(CELLAPP_TYPE, 12, MODULE_CELL_CHAT, long_content, true);
    EXPECT_EQ(logs.count(":" + long_content.substr(0, 256) + "...(1000 bytes)"), 1u);
}

TEST_F(Messaging, SendCellMsgWithClientIdChoosesARouterOfTheServer) {
    linked_peer a = router(7, 1);
    linked_peer b = router(8, 1);
    linked_peer c = router(9, 2);
    // Server id 0: this cell's group (1); its two routers in turn until the next registration.
    const std::string must = bytes("\x02\x06\x00\x01" "3" "\x06\x00\x02" "-1" "\x02" "\x00\x02" "r1" "\x01"
                                   "\x00\x03" "abc");
    // Records for each send whether a took it. The comparisons after the loop require strict
    // alternation between a and b, and c of server 2 must stay silent.
    std::vector<bool> on_a;
    for (int i = 0; i < 4; ++i) {
        // 0 is this call's success result; the next test shows failures returning 3, 2 and 1.
        EXPECT_EQ(registry.send_cell_msg_with_client_id(MODULE_CELL_PLAYER, "r1", "abc", 0, true), 0);
        const strings got_a = a.received();
        const strings got_b = b.received();
        ASSERT_EQ(got_a.size() + got_b.size(), 1u);
        EXPECT_EQ(got_a.empty() ? got_b[0] : got_a[0], must);
        on_a.push_back(!got_a.empty());
    }
    EXPECT_NE(on_a[0], on_a[1]);
    EXPECT_EQ(on_a[0], on_a[2]);
    EXPECT_EQ(on_a[1], on_a[3]);
    EXPECT_TRUE(c.nothing_sent());

    // An explicit server id 2 reaches c, the only router of that server. These bytes differ from
    // the earlier ones only in the byte after "r1", which follows the last argument (true before,
    // false now).
    EXPECT_EQ(registry.send_cell_msg_with_client_id(MODULE_CELL_PLAYER, "r1", "abc", 2, false), 0);
    EXPECT_EQ(c.received(), strings({bytes("\x02\x06\x00\x01" "3" "\x06\x00\x02" "-1" "\x02" "\x00\x02" "r1"
                                           "\x00" "\x00\x03" "abc")}));
}

TEST_F(Messaging, SendCellMsgWithClientIdFailures) {
    vorn_test::log_capture logs;
    // Result 3 is returned when no router of the cell's own server (1) is registered.
    EXPECT_EQ(registry.send_cell_msg_with_client_id(MODULE_CELL_PLAYER, "r1", "abc", 0, false), 3);
    EXPECT_EQ(logs.count_leveled("warning|send_cell_msg_with_client_id消息发送失败, 没有找到Router server_id:1"), 1u);

    registry.add_component(make_peer(ROUTERAPP_TYPE, 7, 4));
    // Result 2 is returned when a router of the requested server 4 exists but has no channel; the
    // warning names its key.
    EXPECT_EQ(registry.send_cell_msg_with_client_id(MODULE_CELL_PLAYER, "r1", "abc", 4, false), 2);
    EXPECT_EQ(logs.count_leveled("warning|send_cell_msg_with_client_id消息发送失败, 没有找到channel routerapp-4-7-"),
              1u);

    // Result 1 is returned when a cross-server cell on server 90 passes server id 0, so no usable
    // server id can be derived.
    settings.process(CELLAPP_TYPE, 3, 90, MODULE_CELL_CROSSCHAT);
    EXPECT_EQ(registry.send_cell_msg_with_client_id(MODULE_CELL_PLAYER, "r1", "abc", 0, false), 1);
    EXPECT_EQ(logs.count_leveled("warning|send_cell_msg_with_client_id消息发送失败, 没有有效的server_id"), 1u);
}

TEST_F(Messaging, NotifyCellFromACrossCellReachesOneRouterPerServer) {
    linked_peer a = router(7, 1);
    linked_peer b = router(8, 1);
    linked_peer c = router(9, 2);
    settings.process(CELLAPP_TYPE, 3, 90, MODULE_CELL_CROSSBATTLE);
    // From a cross-battle cell with server id 0, a game-module notify reaches one router of each
    // server: c, the only router of server 2, and exactly one of a and b.
    EXPECT_EQ(registry.notify_cell(0, MODULE_CELL_GAME, "n"), 0);
    const std::string expected = bytes("\x02\x06\x00\x01" "3" "\x06\x00\x00" "\x01" "\x00\x01" "n");
    EXPECT_EQ(c.received(), strings{expected});
    EXPECT_EQ(a.received().size() + b.received().size(), 1u);

    // A cross-server module: one router of any server.
    EXPECT_EQ(registry.notify_cell(0, MODULE_CELL_CROSSCHAT, "n"), 0);
    std::size_t received = 0;
    for (linked_peer* p : {&a, &b, &c}) received += p->received().size();
    EXPECT_EQ(received, 1u);
}

TEST_F(Messaging, NotifyCellWithAServerIdReachesOneRouterOfIt) {
    linked_peer a = router(7, 1);
    linked_peer c = router(9, 2);
    // With an explicit server id only that server's routers are used, so a of server 1 gets
    // nothing. The bytes differ from the cross-cell notify only in the byte that follows the
    // module argument.
    EXPECT_EQ(registry.notify_cell(2, MODULE_CELL_CHAT, "n"), 0);
    EXPECT_EQ(c.next(), bytes("\x02\x06\x00\x01" "3" "\x06\x00\x00" "\x04" "\x00\x01" "n"));
    EXPECT_TRUE(a.nothing_sent());

    vorn_test::log_capture logs;
    // Server 5 has no router at first (send_no_router). Once a router without a channel is added,
    // the result becomes send_no_channel. Each outcome logs one line.
    EXPECT_EQ(registry.notify_cell(5, MODULE_CELL_CHAT, "n"), components::send_no_router);
    EXPECT_EQ(logs.count("[SendMiss] op=notify_cell reason=no_router"), 1u);
    registry.add_component(make_peer(ROUTERAPP_TYPE, 1, 5));
    EXPECT_EQ(registry.notify_cell(5, MODULE_CELL_CHAT, "n"), components::send_no_channel);
    EXPECT_EQ(logs.count("[SendMiss] op=notify_cell reason=no_channel"), 1u);
}
