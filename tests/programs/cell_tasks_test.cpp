// Task requests and responses between two running cells, relayed by a router that the test
// plays: one link to each cell, the router's forwarding written with the library's layouts.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "programs/program_fixture.h"
#include "programs/script_cell.h"
#include "server/inner/inner_game_message.h"
#include "server/inner/inner_task_message.h"
#include "support/inner_peer.h"

namespace vorn::test {
namespace {

using namespace std::string_literals;

// A player's frame makes the cell ask the module named in it; a forwarded request is answered
// to the cell that asked; a forwarded response is logged.
constexpr const char* kTaskScript = R"(
vornlog = require('vornlog')
message_packet = require('message_packet')
local T = NETWORK_MESSAGE_TYPE
function vorn_init(app) return 0 end
function vorn_update(diff) end
local function send(...)
    local p = message_packet.new()
    for _, field in ipairs({...}) do
        if type(field) == 'string' then p:writeString(field) else p:writeUInt8(field) end
    end
    g_current_channel:send_packet(p)
    p:delete()
end
function vorn_update_channel(packet)
    local kind, from = packet:getPacketType(), packet:getFromComponentType()
    if kind == T.NETWORK_MESSAGE_TYPE_GAME and from == COMPONENT_TYPE.CLIENT_TYPE then
        send(T.NETWORK_MESSAGE_TYPE_TASK, ASYNC_TASK_TYPE.TASK_TYPE_REQUEST_APP, packet:readString())
    elseif kind == T.NETWORK_MESSAGE_TYPE_TASK then
        local module, cell, content = packet:getFromComponentModule(), packet:getFromComponentID(), packet:readString()
        vornlog.normal('request from ', module, '*', cell, ': ', content)
        send(T.NETWORK_MESSAGE_TYPE_TASK, ASYNC_TASK_TYPE.TASK_TYPE_RESPONSE, module, cell,
             'answer of ' .. vorn_config.get_component_id() .. ' to ' .. content)
    elseif kind == T.NETWORK_MESSAGE_TYPE_GAME then
        vornlog.normal('response from ', packet:getFromComponentID(), ': ', packet:readString())
    end
end
)";

std::string string_field(const std::string& text) {
    return std::string{static_cast<char>(text.size() >> 8), static_cast<char>(text.size() & 0xff)} + text;
}

// A cell running the task script, and the test's router linked to it.
struct linked_cell {
    linked_cell(const char* module, unsigned id) : cell(kTaskScript, {"cellapp", module, 1, id}) {
        cell.start();
        router = std::make_unique<inner_peer>(cell.port());
        router->say_hello(router_identity(7));
        EXPECT_FALSE(router->await_welcome(kCellWait).empty());
    }
    script_cell cell;
    std::unique_ptr<inner_peer> router;
};

TEST(CellTasks, ARequestAndItsResponseTravelBetweenCellsThroughTheRouter) {
    linked_cell game("game", 3);
    linked_cell player("player", 4);
    const std::string content = R"({"Cmd":"Player.info"})";

    // The game cell asks: an application request to its router.
    game.router->send_frame(client_game_payload("role-1", "3", content));
    ASSERT_EQ(game.router->read_payload(kCellWait), "\x04\x04"s + string_field(content));

    // The router forwards it to the player cell, naming the cell that asked.
    network::io_buffer request(0);
    inner_message::write_task_forward_request(request, MODULE_CELL_GAME, "3", content);
    player.router->send_frame(bytes_of(request));
    EXPECT_TRUE(player.cell.wait_log("receive task_requeset packet header: from cellapp*game*3"));
    EXPECT_TRUE(player.cell.wait_log("request from 1*3: " + content));
    const std::string answer = "answer of 4 to " + content;
    ASSERT_EQ(player.router->read_payload(kCellWait), "\x04\x02\x01"s + string_field("3") + string_field(answer));

    // The router hands the response to the game cell as a game message from the player cell.
    network::io_buffer response(0);
    inner_message::write_game_message(response, CELLAPP_TYPE, "4", CELLAPP_TYPE, "3", answer);
    game.router->send_frame(bytes_of(response));
    EXPECT_TRUE(game.cell.wait_log("response from 4: " + answer));

    // A response for another cell id reaches no script here: the cell has no such cell to pass
    // it on to.
    network::io_buffer astray(0);
    inner_message::write_game_message(astray, CELLAPP_TYPE, "4", CELLAPP_TYPE, "9", "astray");
    game.router->send_frame(bytes_of(astray));
    EXPECT_TRUE(game.cell.wait_log("channel::handle_game_msg -- component is not exist!!! astray"));
    EXPECT_EQ(count_of(game.cell.log(), "response from "), 1u);

    // A forwarded request that comes over a cell's link is not handed to the scripts; what that
    // link sends next is.
    inner_peer stranger(player.cell.port());
    stranger.say_hello(cell_identity(5, MODULE_CELL_GAME));
    ASSERT_FALSE(stranger.await_welcome(kCellWait).empty());
    stranger.send_frame(bytes_of(request));
    network::io_buffer after(0);
    inner_message::write_game_message(after, CELLAPP_TYPE, "5", CELLAPP_TYPE, "4", "after the request");
    stranger.send_frame(bytes_of(after));
    EXPECT_TRUE(player.cell.wait_log("response from 5: after the request"));
    EXPECT_EQ(count_of(player.cell.log(), "request from "), 1u);
    EXPECT_EQ(count_of(player.cell.log(), "receive task_requeset packet header: "), 1u);
}

}  // namespace
}  // namespace vorn::test
