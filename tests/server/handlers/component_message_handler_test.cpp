// The master's component messages: add-component lists, login statistics and load views, taken
// only from the master link; in a router as its inner link handler calls them, in a cell through
// the tick's dispatch.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "handlers_test_support.h"
#include "server/handlers/component_message_handler.h"
#include "support/log_capture.h"

using namespace handlers_test;

namespace {

using entry = inner_message::component_entry;

// Builds the payload of one add-component message: the writer is opened on `out` with the listed
// type, then each entry is appended in the given order. An empty `entries` gives a list with no
// components, which the cell test sends last.
std::string add_component_list(std::uint8_t listed_type, const std::vector<entry>& entries) {
    network::io_buffer out(0);
    inner_message::add_component_writer writer(out, listed_type);
    for (const entry& e : entries) writer.add(e);
    return text_of(out);
}

// The payload of a login-statistics register naming the role, the router that holds it and a cell
// id. The LoginStatistics tests pass 43, the id of the player cell they link, so the router can
// find that cell's channel for the mailbox.
std::string statistics_register(const std::string& role_id, std::uint32_t router_id, std::uint32_t cell_id) {
    network::io_buffer out(0);
    inner_message::write_login_statistics_register(out, role_id, router_id, cell_id);
    return text_of(out);
}

std::string statistics_logout(const std::string& role_id, std::uint32_t router_id) {
    network::io_buffer out(0);
    inner_message::write_login_statistics_logout(out, role_id, router_id);
    return text_of(out);
}

// (type, server id, module, id, address, port) of each registered peer, sorted.
using registered = std::tuple<int, std::uint32_t, int, std::uint32_t, std::string, std::uint16_t>;

// Router tests call the handlers directly through router_receives, while cell tests go through
// deliver and the tick's dispatch, as the file's opening note says.
class ComponentMessages : public HandlerTest {
protected:
    // What the router's inner link handler does with a component message from `from`: reads
    // the header, then calls the command's handler.
    void router_receives(linked_peer& from, const std::string& payload) {
        // The message type and the component header are read before the handler is called, so the
        // handler gets the packet positioned at the command's body.
        message_packet packet = packet_of(payload);
        inner_message::read_message_type(packet);
        switch (inner_message::read_component_header(packet).command) {
            case CMD_ADD_COMPONENT:
                return component_message_handler::handle_add_component(ctx_, *from.ch, packet);
            case CMD_UPDATE_CLIENT_LOGIN_STATISTICS:
                return component_message_handler::handle_update_client_login_statistics(ctx_, *from.ch, packet);
            case CMD_PLAYER_LOAD_VIEW:
                return component_message_handler::handle_player_load_view(ctx_, *from.ch, packet);
            // FAIL() returns from this void function, so any command other than the three master
            // commands ends the test here.
            default:
                FAIL() << "not a master's component message";
        }
    }

    // The peers registered from lists: every peer but the linked ones.
    std::set<registered> listed() {
        // Probes the registry for every server id 0 to 3, every id in the set and every module. A
        // component whose id is not in the set is never seen. The router listed for server 2 is
        // not among the results, which is why the cell test adds one to the expected size.
        std::set<registered> out;
        for (std::uint32_t server : {0u, 1u, 2u, 3u}) {
            for (std::uint32_t id : {0u, 40u, 41u, 42u, 43u, 44u, 45u}) {
                for (int module = 0; module < MODULE_END; ++module) {
                    if (const component_ptr c =
                            registry_.find_cell_component(server, id, static_cast<COMPONENT_MODULE>(module)))
                        out.emplace(c->getComponentType(), c->getServerID(), c->getModule(), c->getComponentID(),
                                    c->getRemoteAddr(), c->getRemotePort());
                }
            }
        }
        return out;
    }

    // The exact line the link guard writes when a master-only command arrives on another link; it
    // ends with that link's channel key.
    static std::string guard_line(const char* what, const linked_peer& from) {
        return std::string("[LinkGuard] drop ") + what + " -- expected:master link:" + from.ch->get_channel_key();
    }
};

// Four cells over servers 1 to 3. A router of server 1 keeps the two server-1 cells and the
// cross-server cell of server 3, but drops the player cell of server 2.
const std::vector<entry> kCells = {
    {1, MODULE_CELL_GAME, 40, "10.0.0.1", 9101},        // the router's group
    {2, MODULE_CELL_PLAYER, 41, "10.0.0.2", 9102},      // another group
    {3, MODULE_CELL_CROSSBATTLE, 42, "10.0.0.3", 9103},  // cross-server, another group
    {1, MODULE_CELL_PLAYER, 43, "10.0.0.4", 9104},
};

}  // namespace

// This router is of server 1, so three of the four listed cells are registered. The whole list
// produces a single handling line, not one line per entry.
TEST_F(ComponentMessages, ARouterTakesCellsOfItsGroupAndCrossCells) {
    be(ROUTERAPP_TYPE, 5, 1);
    linked_peer& master = master_link();
    vorn_test::log_capture logs;
    router_receives(master, add_component_list(CELLAPP_TYPE, kCells));
    EXPECT_EQ(logs.count("channel handle_add_component"), 1u);
    EXPECT_EQ(listed(), (std::set<registered>{{CELLAPP_TYPE, 1, MODULE_CELL_GAME, 40, "10.0.0.1", 9101},
                                              {CELLAPP_TYPE, 3, MODULE_CELL_CROSSBATTLE, 42, "10.0.0.3", 9103},
                                              {CELLAPP_TYPE, 1, MODULE_CELL_PLAYER, 43, "10.0.0.4", 9104}}));
}

TEST_F(ComponentMessages, ACellTakesEveryListedComponentOnce) {
    be(CELLAPP_TYPE, 7, 1, MODULE_CELL_GAME);
    linked_peer& master = master_link();
    deliver(master, add_component_list(CELLAPP_TYPE, kCells));
    // Listed again with another address: the registered cell is kept, the new one added.
    deliver(master, add_component_list(CELLAPP_TYPE, {{1, MODULE_CELL_GAME, 40, "10.9.9.9", 1},
                                                      {2, MODULE_CELL_CHAT, 44, "10.0.0.5", 9105}}));
    // Layouts of the other listed types.
    deliver(master, add_component_list(ROUTERAPP_TYPE, {{2, 0, 45, "10.0.0.6", 9000}}));
    std::set<registered> expected = {{CELLAPP_TYPE, 1, MODULE_CELL_GAME, 40, "10.0.0.1", 9101},
                                     {CELLAPP_TYPE, 2, MODULE_CELL_PLAYER, 41, "10.0.0.2", 9102},
                                     {CELLAPP_TYPE, 3, MODULE_CELL_CROSSBATTLE, 42, "10.0.0.3", 9103},
                                     {CELLAPP_TYPE, 1, MODULE_CELL_PLAYER, 43, "10.0.0.4", 9104},
                                     {CELLAPP_TYPE, 2, MODULE_CELL_CHAT, 44, "10.0.0.5", 9105}};
    EXPECT_EQ(listed(), expected);
    // The listed router, id 45 of server 2, is counted in the registry's size but is not returned
    // by listed().
    EXPECT_EQ(registry_.size(), expected.size() + 1);  // the router of server 2
    // An empty list changes nothing.
    deliver(master, add_component_list(CELLAPP_TYPE, {}));
    EXPECT_EQ(registry_.size(), expected.size() + 1);
}

// role-1 is bound on router 5, so a logout for router 5 would remove it if the guard let the
// message through. The third payload in the loop is the same short load view that the master sends
// in the next test.
TEST_F(ComponentMessages, MasterMessagesFromAnotherLinkAreDropped) {
    be(ROUTERAPP_TYPE, 5, 1);
    master_link();
    // A cell link of the router, and a link whose peer calls itself the master.
    linked_peer& cell = peer(CELLAPP_TYPE, 40, 1, MODULE_CELL_GAME);
    linked_peer& impostor = peer(MASTERAPP_TYPE, 0, 0, MODULE_NULL, false);
    std::uint8_t exists = 0;
    directory_.bind_session("role-1", 5, "client-key", exists);
    // For each link, each of the three commands is dropped with exactly one guard line naming that
    // link. Neither the add-component handling line nor the load snapshot line ever appears.
    for (linked_peer* from : {&cell, &impostor}) {
        vorn_test::log_capture logs;
        router_receives(*from, add_component_list(CELLAPP_TYPE, {{1, MODULE_CELL_CHAT, 44, "10.0.0.5", 9105}}));
        router_receives(*from, statistics_logout("role-1", 5));
        router_receives(*from, std::string("\x01\x01\x00\x00\x01" "0" "\x00\x69" "\x00\x00", 10));
        EXPECT_EQ(logs.count(guard_line("add_component", *from)), 1u);
        EXPECT_EQ(logs.count(guard_line("login_statistics", *from)), 1u);
        EXPECT_EQ(logs.count(guard_line("player_load_view", *from)), 1u);
        EXPECT_EQ(logs.count("channel handle_add_component"), 0u);
        EXPECT_EQ(logs.count("update_player_load_snapshot"), 0u);
    }
    // The chat cell that both links offered was never registered, and the player's entry survived
    // both logouts.
    EXPECT_FALSE(registry_.find_cell_component(1, 44, MODULE_CELL_CHAT));
    EXPECT_TRUE(directory_.find("role-1"));
}

// The same short view, sent over the master link, passes the guard. The registry then rejects it
// with its own line, and no guard line is written.
TEST_F(ComponentMessages, TheLoadViewFromTheMasterLinkReachesTheRegistry) {
    be(ROUTERAPP_TYPE, 5, 1);
    linked_peer& master = master_link();
    vorn_test::log_capture logs;
    // A view cut short: the registry's own check reports it.
    router_receives(master, std::string("\x01\x01\x00\x00\x01" "0" "\x00\x69" "\x00\x00", 10));
    EXPECT_EQ(logs.count("update_player_load_snapshot 丢弃格式错误快照 remaining:2"), 1u);
    EXPECT_EQ(logs.count("[LinkGuard]"), 0u);
}

// A cell drops login statistics from the master and from a router, and a 12-byte load view from
// the master. No entry is made and not even a guard line is logged.
TEST_F(ComponentMessages, ACellIgnoresLoginStatisticsAndOtherCommands) {
    be(CELLAPP_TYPE, 7, 1, MODULE_CELL_GAME);
    linked_peer& master = master_link();
    linked_peer& router = peer(ROUTERAPP_TYPE, 5, 1);
    vorn_test::log_capture logs;
    deliver(master, statistics_register("role-1", 6, 43));
    deliver(router, statistics_register("role-1", 6, 43));
    deliver(master, std::string("\x01\x01\x00\x00\x01" "0" "\x00\x69" "\x00\x00\x00\x00", 12));  // a load view
    EXPECT_EQ(directory_.size(), 0u);
    // The streamed front() is evaluated only when the check fails, that is, when texts() is
    // non-empty, so it never reads an empty list.
    EXPECT_TRUE(logs.texts().empty()) << logs.texts().front();
}

// Each test runs as router 5 of server 1, with a master link and player cell 43 linked. Registers
// that name cell 43 therefore resolve to that cell's channel key.
class LoginStatistics : public ComponentMessages {
protected:
    void SetUp() override {
        be(ROUTERAPP_TYPE, 5, 1);
        master = &master_link();
        player_cell = &peer(CELLAPP_TYPE, 43, 1, MODULE_CELL_PLAYER);
    }
    linked_peer* master = nullptr;
    linked_peer* player_cell = nullptr;
};

// The register names router 6, not this one. The entry is still created, holding router 6 and the
// linked cell's channel as its player mailbox.
TEST_F(LoginStatistics, RegisterOnAnotherRouterNamesItAndThePlayerCell) {
    router_receives(*master, statistics_register("role-1", 6, 43));
    const proxy_ptr entry = directory_.find("role-1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->get_router_com_id(), 6u);
    EXPECT_EQ(entry->get_cell_mailbox_channel_key(MODULE_CELL_PLAYER), player_cell->ch->get_channel_key());

    // Again on the same router: the mailbox already there stays.
    entry->set_cell_mailbox(MODULE_CELL_PLAYER, "kept");
    // A repeated register for the same router leaves the same entry in place and does not
    // overwrite the mailbox set just before.
    router_receives(*master, statistics_register("role-1", 6, 43));
    EXPECT_EQ(directory_.find("role-1"), entry);
    EXPECT_EQ(entry->get_cell_mailbox_channel_key(MODULE_CELL_PLAYER), "kept");

    // A player cell this router does not know: an entry without mailbox.
    router_receives(*master, statistics_register("role-2", 6, 99));
    ASSERT_TRUE(directory_.find("role-2"));
    EXPECT_EQ(directory_.find("role-2")->get_cell_mailbox_channel_key(MODULE_CELL_PLAYER), "");
}

// The client holds a session on this router, router 5. A register for router 6 sends the client
// one message, closes its socket, and moves the entry to router 6 with no client key but with cell
// 43's mailbox.
TEST_F(LoginStatistics, ARebindClosesThisRoutersSessionOfThePlayer) {
    linked_peer& client = peer(CLIENT_TYPE, 1001, 1, MODULE_NULL, false);
    std::uint8_t exists = 0;
    directory_.bind_session("1001", 5, client.ch->get_channel_key(), exists);

    router_receives(*master, statistics_register("1001", 6, 43));
    EXPECT_EQ(game_text(client.next()), "5 5 3 1001 {\"Code\":105}");
    EXPECT_TRUE(client.socket->wait_closed());
    EXPECT_NE(client.ch->get_state(), channel::ConnectOk);
    const proxy_ptr entry = directory_.find("1001");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->get_router_com_id(), 6u);
    EXPECT_EQ(entry->get_client_channel_key(), "");
    EXPECT_EQ(entry->get_cell_mailbox_channel_key(MODULE_CELL_PLAYER), player_cell->ch->get_channel_key());

    // A rebind to a player cell not registered here leaves no entry.
    router_receives(*master, statistics_register("1001", 7, 99));
    EXPECT_FALSE(directory_.find("1001"));
}

// The entry belongs to router 6. A logout naming router 7 is discarded with one warning line,
// matched here by its prefix only, so the running total is not fixed by the test.
TEST_F(LoginStatistics, ALogoutRemovesOnlyTheNamedRoutersEntry) {
    std::uint8_t exists = 0;
    directory_.get("role-1", 6, exists);
    vorn_test::log_capture logs;
    router_receives(*master, statistics_logout("role-1", 7));
    ASSERT_TRUE(directory_.find("role-1"));
    const auto lines =
        logs.matching("[SESSION_GUARD] discard_logout user_id:role-1 event_router_id:7 current_router_id:6 total:");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, warning);

    // A logout naming the router that holds the entry removes it.
    router_receives(*master, statistics_logout("role-1", 6));
    EXPECT_FALSE(directory_.find("role-1"));
    // Unknown player, unknown kind: nothing.
    logs.clear();
    router_receives(*master, statistics_logout("role-9", 6));
    // A statistics message carrying another kind string is ignored: it logs nothing and creates no
    // entry.
    network::io_buffer other(0);
    inner_message::write_component_header(other, MASTERAPP_TYPE, 0, 0, CMD_UPDATE_CLIENT_LOGIN_STATISTICS);
    inner_message::write_string(other, "rename");
    router_receives(*master, text_of(other));
    EXPECT_TRUE(logs.texts().empty());
    EXPECT_EQ(directory_.size(), 0u);
}
