// Task messages: the master forwards a cell's requests and responses; a cell hands a forwarded
// request to its scripts.
#include <gtest/gtest.h>

#include <string>

#include "handlers_test_support.h"
#include "support/log_capture.h"

using namespace handlers_test;

namespace {

// An app request carries only its content. The master chooses the cell to forward it to.
std::string app_request(const std::string& content) {
    network::io_buffer out(0);
    inner_message::write_task_app_request(out, content);
    return text_of(out);
}

std::string forward_request(std::uint8_t module, const std::string& cell_id, const std::string& content) {
    network::io_buffer out(0);
    inner_message::write_task_forward_request(out, module, cell_id, content);
    return text_of(out);
}

std::string response(std::uint8_t module, const std::string& cell_id, const std::string& content) {
    network::io_buffer out(0);
    inner_message::write_task_response(out, module, cell_id, content);
    return text_of(out);
}

// A forwarded request as "<source module> <source cell id> <content>".
std::string forwarded_text(const std::string& payload) {
    // A payload that is not a task request yields a marker string, so a wrong message shows as a
    // mismatch rather than a read failure.
    message_packet p = packet_of(payload);
    if (inner_message::read_message_type(p) != NETWORK_MESSAGE_TYPE_TASK ||
        inner_message::read_task_type(p) != TASK_TYPE_REQUEST)
        return "not a forwarded request";
    const inner_message::task_request_head head = inner_message::read_task_forward_request_head(p);
    // The content string follows the head, so it is read only after the head.
    return std::to_string(head.source_module) + " " + head.source_cell_id + " " + inner_message::read_string(p);
}

}  // namespace

TEST_F(HandlerTest, TheMasterForwardsARequestToACellOfItsModule) {
    be(MASTERAPP_TYPE, 0, 0);
    linked_peer& asking = peer(CELLAPP_TYPE, 31, 1, MODULE_CELL_GAME);

    vorn_test::log_capture logs;
    // With no cell of the wanted module linked, the master logs the miss. It answers the asking
    // cell itself with a game message carrying {"Code":100}.
    deliver(asking, app_request("{\"Cmd\":\"Chat.Say\"}"));
    EXPECT_EQ(logs.count("handle_task_msg transfer component is not exist!!!"), 1u);
    // game_text lists the reply's routing fields before the content: from a master-side source to
    // cellapp 31.
    EXPECT_EQ(game_text(asking.next()), "1 0 6 31 {\"Code\":100}");

    // The received request names no module: the cell of module 0 takes it.
    linked_peer& target = peer(CELLAPP_TYPE, 45, 1, MODULE_NULL);
    logs.clear();
    deliver(asking, app_request("{\"Cmd\":\"Chat.Say\"}"));
    // The forward carries the asker's module and cell id, here 1 and 31, and the content
    // unchanged. The log shows both ends as type*id*module.
    EXPECT_EQ(forwarded_text(target.next()), "1 31 {\"Cmd\":\"Chat.Say\"}");
    EXPECT_EQ(logs.count("channel handle_router_transfer_task_msg from cellapp*31*game to cellapp*45*null    "
                         "content_{\"Cmd\":\"Chat.Say\"}"),
              1u);
    // A successful forward sends nothing back to the asking cell.
    EXPECT_TRUE(asking.nothing_sent());
}

TEST_F(HandlerTest, TheMasterRelaysAResponseToARegisteredCell) {
    be(MASTERAPP_TYPE, 0, 0);
    linked_peer& answering = peer(CELLAPP_TYPE, 31, 1, MODULE_CELL_GAME);
    linked_peer& player = peer(CELLAPP_TYPE, 43, 1, MODULE_CELL_PLAYER);
    linked_peer& elsewhere = peer(CELLAPP_TYPE, 44, 2, MODULE_CELL_PLAYER);

    vorn_test::log_capture logs;
    deliver(answering, response(MODULE_CELL_PLAYER, "43", "done"));
    // The response reaches cell 43 as a game message from cellapp 31 to cellapp 43, with the
    // content unchanged.
    EXPECT_EQ(game_text(player.next()), "6 31 6 43 done");
    EXPECT_EQ(logs.count("receive task_response packet header: to cellapp*player*43    content_done"), 1u);

    // Another server id, another module, an unknown cell: nothing.
    deliver(answering, response(MODULE_CELL_PLAYER, "44", "x"));
    deliver(answering, response(MODULE_CELL_CHAT, "43", "x"));
    deliver(answering, response(MODULE_CELL_PLAYER, "46", "x"));
    for (linked_peer* p : {&answering, &player, &elsewhere}) EXPECT_TRUE(p->nothing_sent());
}

TEST_F(HandlerTest, ACellHandsAForwardedRequestToItsScripts) {
    be(CELLAPP_TYPE, 7, 1, MODULE_CELL_GAME);
    start_scripts();
    linked_peer& router = peer(ROUTERAPP_TYPE, 5, 1);
    linked_peer& cell = peer(CELLAPP_TYPE, 31, 1, MODULE_CELL_CHAT);

    vorn_test::log_capture logs;
    deliver(router, forward_request(MODULE_CELL_BATTLE, "31", "request"));
    // On a cell, a forwarded request from the router link is handed to the scripts as a type-4
    // record. The source module and cell id come from the request head.
    EXPECT_EQ(take_script_list("seen"), strings{on(router, "4|0|3|31|0||@|nil|request")});
    // The log text is matched exactly as the handler writes it.
    EXPECT_EQ(logs.count("receive task_requeset packet header: from cellapp*battle*31"), 1u);

    // Other task types from the router, and a forwarded request on a cell link: nothing.
    deliver(router, app_request("x"));
    deliver(router, response(MODULE_CELL_GAME, "7", "x"));
    deliver(cell, forward_request(MODULE_CELL_BATTLE, "31", "x"));
    EXPECT_TRUE(take_script_list("seen").empty());
    EXPECT_TRUE(router.nothing_sent());
    EXPECT_TRUE(cell.nothing_sent());
}
