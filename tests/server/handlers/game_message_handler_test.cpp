// Game messages drained in a cell: to the scripts, to a player's client channel, and the
// routing branches towards other cells.
#include <gtest/gtest.h>

#include <string>

#include "handlers_test_support.h"
#include "support/log_capture.h"

using namespace handlers_test;

namespace {

// A message for the player's player cell with a raw must-send byte.
std::string to_player_cell(std::uint8_t module, const std::string& role_id, std::uint8_t must_send,
                           const std::string& content) {
    network::io_buffer out(0);
    inner_message::write_game_header(out, CELLAPP_TYPE, "31", CELLAPP_TYPE, AUTO_TO_COMPONENT_ID);
    out.append<std::uint8_t>(module);
    inner_message::write_string(out, role_id);
    out.append<std::uint8_t>(must_send);
    inner_message::write_string(out, content);
    return text_of(out);
}

// Builds a game message addressed to cells of one module: the destination id, then the module
// byte, then the content; the ids "" and "0" send it to every cell of that module.
std::string to_module_cells(const std::string& dest_id, std::uint8_t module, const std::string& content) {
    network::io_buffer out(0);
    inner_message::write_game_header(out, CELLAPP_TYPE, "31", CELLAPP_TYPE, dest_id);
    out.append<std::uint8_t>(module);
    inner_message::write_string(out, content);
    return text_of(out);
}

// A client's frame from role-1 to cell 7; the ticket is written after the content, and an empty
// ticket leaves nothing there, which the scripts read as a nil g_login_bind_ticket.
std::string client_frame(const std::string& content, const std::string& ticket) {
    network::io_buffer out(0);
    inner_message::write_client_game_message(out, "role-1", "7", content, ticket);
    return text_of(out);
}

// This process is cellapp 7 of group 1 on MODULE_CELL_GAME, with pending registration off and the
// recording scripts running; every message arrives over the router's channel.
class GameMessages : public HandlerTest {
protected:
    void SetUp() override {
        be(CELLAPP_TYPE, 7, 1, MODULE_CELL_GAME);
        pending_registration(false);
        start_scripts();
        // The router's server id, 1, is the server id that named player cells are matched against.
        router = &peer(ROUTERAPP_TYPE, 5, 1);
    }
    linked_peer* router = nullptr;
};

}  // namespace

// The ticket reaches the scripts only when pending registration is on and the frame carries a
// non-empty ticket; in every other case the record shows "nil".
TEST_F(GameMessages, AClientsFrameReachesTheScriptsWithItsTicket) {
    struct ticket_case {
        bool pending;
        std::string ticket;  // sent after the content
        const char* seen_ticket;
    };
    const std::vector<ticket_case> cases = {
        {true, "ticket-1", "ticket-1"},
        {true, "", "nil"},  // nothing after the content
        {false, "ticket-1", "nil"},
    };
    // take_script_list empties `seen` after reading it, so each case sees only its own record.
    for (const ticket_case& c : cases) {
        pending_registration(c.pending);
        deliver(*router, client_frame("{\"Cmd\":\"Game.Move\"}", c.ticket));
        EXPECT_EQ(take_script_list("seen"),
                  strings{on(*router, std::string("2|3|0|role-1|6|7|@|") + c.seen_ticket + "|{\"Cmd\":\"Game.Move\"}")});
    }
    // A client's frame for anything but a cell, and a sender of another kind: only the header line.
    vorn_test::log_capture logs;
    // Neither message reaches the scripts: the first is for a routerapp, and the second comes from
    // a routerapp rather than a client or a cell; each only logs its header.
    deliver(*router, game(CLIENT_TYPE, "role-1", ROUTERAPP_TYPE, "5", "x"));
    deliver(*router, game(ROUTERAPP_TYPE, "5", CELLAPP_TYPE, "7", "x"));
    EXPECT_TRUE(take_script_list("seen").empty());
    EXPECT_EQ(logs.texts(), (strings{"game packet header: from client*role-1 to routerapp*5",
                                     "game packet header: from routerapp*5 to cellapp*7"}));
}

// The destination id matches this process's id 7, so the scripts get the message with the cell's
// source id 31 and no ticket.
TEST_F(GameMessages, ACellsMessageToThisCellReachesTheScripts) {
    deliver(*router, game(CELLAPP_TYPE, "31", CELLAPP_TYPE, "7", "for me"));
    EXPECT_EQ(take_script_list("seen"), strings{on(*router, "2|6|0|31|6|7|@|nil|for me")});
}

// Only 1001 has a client channel bound in the directory. 1002 has an entry with no channel, 1003
// has no entry, and "" and "0" name no player, so none of these four is forwarded.
TEST_F(GameMessages, ACellsMessageToAPlayerGoesToItsClientChannel) {
    linked_peer& client = peer(CLIENT_TYPE, 1001, 1, MODULE_NULL, false);
    std::uint8_t exists = 0;
    directory_.bind_session("1001", 5, client.ch->get_channel_key(), exists);
    directory_.get("1002", 5, exists);  // no client channel here

    for (const char* id : {"1001", "1002", "1003", "", "0"})
        deliver(*router, game(CELLAPP_TYPE, "31", CLIENT_TYPE, id, id));
    EXPECT_EQ(client.received().size(), 1u);
    deliver(*router, game(CELLAPP_TYPE, "31", CLIENT_TYPE, "1001", "hello"));
    // The forwarded message names this cell, 7, as its source in place of 31.
    EXPECT_EQ(game_text(client.next()), "6 7 3 1001 hello");
}

TEST_F(GameMessages, AMessageForAPlayersCellFollowsItsMailbox) {
    linked_peer& mailbox = peer(CELLAPP_TYPE, 43, 1, MODULE_CELL_PLAYER);
    std::uint8_t exists = 0;
    // role-1's player mailbox points at cell 43's channel, so the message goes there with the
    // destination id rewritten to 43.
    directory_.get("role-1", 5, exists)->add_cell_mailbox(MODULE_CELL_PLAYER, mailbox.ch->get_channel_key());
    deliver(*router, to_player_cell(MODULE_CELL_PLAYER, "role-1", 0, "to mailbox"));
    EXPECT_EQ(game_text(mailbox.next()), "6 31 6 43 to mailbox");

    vorn_test::log_capture logs;
    // A module other than the player cell is refused and logged even when the must-send byte is
    // set.
    deliver(*router, to_player_cell(MODULE_CELL_CHAT, "role-1", 1, "wrong module"));
    EXPECT_EQ(logs.count("channel::handle_game_msg -- AUTO_TO_COMPONENT_ID消息 只支持投送给player进程, 其他进程不支持"), 1u);
    EXPECT_TRUE(mailbox.nothing_sent());
}

TEST_F(GameMessages, WithoutAMailboxTheMustSendFlagDecidesTheFallback) {
    std::uint8_t exists = 0;
    // The mailbox names a channel key that no channel has, so the lookup misses and logs
    // mailbox_miss with module byte 2.
    directory_.get("role-1", 5, exists)->add_cell_mailbox(MODULE_CELL_PLAYER, "cellapp-1-99-10.0.0.1:1");
    const std::string mailbox_miss =
        std::string("playermailbox中未能找到投送目标! client_id:role-1 component_module:") + '\x02';

    // No player cell anywhere.
    vorn_test::log_capture logs;
    // With no player cell registered, the fallback also fails, and the three log lines follow in
    // turn.
    deliver(*router, to_player_cell(MODULE_CELL_PLAYER, "role-1", 1, "a"));
    EXPECT_EQ(logs.count(mailbox_miss), 1u);
    EXPECT_EQ(logs.count("[RouteMiss] site=a target=role-1 reason=no_component"), 1u);
    EXPECT_EQ(logs.count("AUTO_TO_COMPONENT_ID消息 兜底投送失败, 无可用Player组件 client_id:role-1"), 1u);

    linked_peer& cell = peer(CELLAPP_TYPE, 44, 1, MODULE_CELL_PLAYER);
    struct flag_case {
        const char* role_id;
        std::uint8_t must_send;
        const char* line;  // "" when the fallback sends
    };
    // With cell 44 registered, a positive must-send byte sends the message to 44 through the
    // fallback. A byte of zero, or one that is negative when read as signed, logs the failure
    // instead. The proxy field is 1 for role-1, which has a directory entry, and 0 for role-2,
    // which has none.
    const std::vector<flag_case> cases = {
        {"role-1", 1, ""},
        {"role-1", 127, ""},
        {"role-1", 0, "AUTO_TO_COMPONENT_ID消息 转发失败 role-1 proxy:1 channel:0"},
        {"role-1", 200, "AUTO_TO_COMPONENT_ID消息 转发失败 role-1 proxy:1 channel:0"},  // negative as a signed byte
        {"role-2", 0, "AUTO_TO_COMPONENT_ID消息 转发失败 role-2 proxy:0 channel:0"},
        {"role-2", 1, ""},
    };
    for (const flag_case& c : cases) {
        logs.clear();
        deliver(*router, to_player_cell(MODULE_CELL_PLAYER, c.role_id, c.must_send, "fallback"));
        // Only role-1 has a mailbox, so only its cases log the mailbox miss.
        EXPECT_EQ(logs.count(mailbox_miss), std::string(c.role_id) == "role-1" ? 1u : 0u) << int(c.must_send);
        if (*c.line == '\0') {
            EXPECT_EQ(game_text(cell.next()), "6 31 6 44 fallback") << c.role_id << ' ' << int(c.must_send);
        } else {
            EXPECT_EQ(logs.count(c.line), 1u) << c.line;
            EXPECT_TRUE(cell.nothing_sent()) << c.line;
        }
    }
}

// Two chat cells on servers 1 and 2, and two player cells: 43 on server 1 and 44 on server 2.
TEST_F(GameMessages, MessagesToModuleCellsAndToNamedPlayerCells) {
    linked_peer& chat_a = peer(CELLAPP_TYPE, 41, 1, MODULE_CELL_CHAT);
    linked_peer& chat_b = peer(CELLAPP_TYPE, 42, 2, MODULE_CELL_CHAT);
    linked_peer& player = peer(CELLAPP_TYPE, 43, 1, MODULE_CELL_PLAYER);
    linked_peer& other_server = peer(CELLAPP_TYPE, 44, 2, MODULE_CELL_PLAYER);

    // "" and "0": every cell of the module, the source kept.
    deliver(*router, to_module_cells("", MODULE_CELL_CHAT, "chat all"));
    deliver(*router, to_module_cells("0", MODULE_CELL_CHAT, "chat again"));
    // Every chat cell, whatever its server, gets both broadcasts with the source 31 kept and its
    // own id as the destination.
    EXPECT_EQ(game_text(chat_a.next()), "6 31 6 41 chat all");
    EXPECT_EQ(game_text(chat_a.next()), "6 31 6 41 chat again");
    EXPECT_EQ(game_text(chat_b.next()), "6 31 6 42 chat all");
    EXPECT_EQ(game_text(chat_b.next()), "6 31 6 42 chat again");

    // A named player cell of the link's server id (the router's, 1).
    deliver(*router, game(CELLAPP_TYPE, "31", CELLAPP_TYPE, "43", "named"));
    EXPECT_EQ(game_text(player.next()), "6 31 6 43 named");
    vorn_test::log_capture logs;
    // Cell 44 is on server 2, not the link's server 1, and cell 41 is not a player cell, so both
    // are logged with their content and nothing is sent.
    deliver(*router, game(CELLAPP_TYPE, "31", CELLAPP_TYPE, "44", "elsewhere"));
    deliver(*router, game(CELLAPP_TYPE, "31", CELLAPP_TYPE, "41", "not a player cell"));
    EXPECT_EQ(logs.count("channel::handle_game_msg -- component is not exist!!! elsewhere"), 1u);
    EXPECT_EQ(logs.count("channel::handle_game_msg -- component is not exist!!! not a player cell"), 1u);
    const std::string long_content(1000, 'c');
    deliver(*router, game(CELLAPP_TYPE, "31", CELLAPP_TYPE, "44", long_content));
    // Long content is logged as its first 256 bytes, followed by "...(" and the full length in
    // bytes.
    EXPECT_EQ(logs.count("channel::handle_game_msg -- component is not exist!!! " + long_content.substr(0, 256) +
                         "...(1000 bytes)"),
              1u);
    for (linked_peer* p : {&chat_a, &chat_b, &player, &other_server}) EXPECT_TRUE(p->nothing_sent());
    // Messages to other cells never reach this cell's scripts.
    EXPECT_TRUE(take_script_list("seen").empty());
}
