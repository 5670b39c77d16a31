// Players' commands through a real router to real cells and back (Redis, master, router, cells
// running the test scripts below, clients written here): routing by head, battle cell and player
// cell, replies, broadcasts and multicasts, cell-to-cell messages and tasks, frames of another
// role, pending logins, the forward latency line and the route miss lines.
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "network/io_buffer.h"
#include "programs/router_cluster.h"
#include "server/inner/inner_game_message.h"
#include "shared/define.h"
#include "support/player_client.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using vorn_test::player_client;

constexpr auto kWait = kExpectedWithin;
constexpr unsigned kRouterId = 7;

// Every cell of these tests. Each game message is printed as "game:<own id>:<source id>:<content>"
// and each forwarded task as "task:<own id>:<source cell>:<content>"; then the function of the
// command ("Cmd" "<head>.<function>") says what the cell does:
//   login      the bind result of the pending login (result "Code" of the content, 0 without);
//              with "Hold":1 it is kept back for "release"; with "ConfirmBy":"chat" the chat cells
//              are sent "confirm:<role id>:<ticket>", and the chat cell sends it
//   release    the bind result kept back, result 0
//   echo       "echo:<own id>" back to the player
//   broadcast  "broadcast:<own id>" to every player
//   multicast  "multicast:<own id>" to the players of "To" (comma-separated), through the router
//              the command came from
//   tochat     "cell:<own id>" to the chat cells, through a router
//   task       the application task {"Cmd":"Chat.task"} through the router it came from
// A cell started with the global `orphan` set sends "orphan" to the player cell of that role id,
// must-send, once a second.
const std::string kCellScript = std::string(kLuaToPlayer) + R"lua(io.stdout:setvbuf('line')
local sender = require("vorn_message_sender")
local app_
local me = vorn_config.get_component_id()
local elapsed = 0
local held

function vorn_init(app) app_ = app return 0 end

function vorn_update(diff)
    elapsed = elapsed + diff
    if orphan and elapsed >= 1000 then
        elapsed = 0
        sender.send_to_player_by_roleid(orphan, "orphan", 0, true)
    end
end

local function task_to_chat()
    local p = message_packet.new()
    p:writeUInt8(NETWORK_MESSAGE_TYPE.NETWORK_MESSAGE_TYPE_TASK)
    p:writeUInt8(ASYNC_TASK_TYPE.TASK_TYPE_REQUEST_APP)
    p:writeString('{"Cmd":"Chat.task"}')
    g_current_channel:send_packet(p)
    p:delete()
end

function vorn_update_channel(packet)
    local kind = packet:getPacketType()
    local from = packet:getFromComponentID()
    if kind == NETWORK_MESSAGE_TYPE.NETWORK_MESSAGE_TYPE_TASK then
        print("task:" .. me .. ":" .. from .. ":" .. packet:readString())
        return
    end
    if kind ~= NETWORK_MESSAGE_TYPE.NETWORK_MESSAGE_TYPE_GAME then return end
    local content = packet:readString()
    print("game:" .. me .. ":" .. from .. ":" .. content)
    local role, ticket = content:match("^confirm:([^:]*):(.*)$")
    if role then
        sender.send_bind_result(ticket, role, 0)
        return
    end
    local verb = content:match('"Cmd":"[^".]*%.([^"]*)"')
    if verb == "login" then
        ticket = sender.get_login_bind_ticket()
        if not ticket then return end
        print("ticket:" .. ticket)
        if content:find('"Hold":1', 1, true) then
            held = {ticket = ticket, role = from}
            print("held:" .. from)
        elseif content:find('"ConfirmBy":"chat"', 1, true) then
            app_:notify_cell(0, COMPONENT_MODULE.MODULE_CELL_CHAT, "confirm:" .. from .. ":" .. ticket)
        else
            sender.send_bind_result(ticket, from, tonumber(content:match('"Code":(%d+)') or "0"))
        end
    elseif verb == "release" and held then
        sender.send_bind_result(held.ticket, held.role, 0)
    elseif verb == "echo" then
        to_player(app_, me, from, "echo:" .. me)
    elseif verb == "broadcast" then
        app_:post_message("broadcast:" .. me)
    elseif verb == "multicast" then
        sender.send_to_router("multicast:" .. me, content:match('"To":"([^"]*)"'), g_current_channel:get_channel_key())
    elseif verb == "tochat" then
        app_:notify_cell(0, COMPONENT_MODULE.MODULE_CELL_CHAT, "cell:" .. me)
    elseif verb == "task" then
        task_to_chat()
    end
end

function vorn_call_function(command) return "" end
)lua";

std::string cmd(const std::string& command, const std::string& content = "{}") {
    return R"({"Cmd":")" + command + R"(","Content":)" + content + "}";
}

// A multicast as the router sends it.
std::string multicast(const std::string& content) {
    network::io_buffer out(64);
    inner_message::write_game_message(out, ROUTERAPP_TYPE, std::to_string(kRouterId), CLIENT_TYPE,
                                      AUTO_TO_COMPONENT_ID, content);
    return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

// Waits until every cell has the links of `routers` routers (their hellos have arrived).
void linked(std::initializer_list<program_process*> cells, size_t routers = 1) {
    for (program_process* cell : cells)
        ASSERT_TRUE(cell->wait_log("--- receive hello! from app(name:routerapp", routers, kWait)) << cell->log();
}

bool wait_out(program_process& p, const std::string& text, size_t count = 1) {
    return p.runner.wait_for([&] { return count_of(p.runner.out(), text) >= count; }, kWait);
}

// A client of router `router` that has logged in as `role_id` and got its answer.
std::unique_ptr<player_client> logged_in(router_cluster& cluster, const std::string& role_id, bool websocket,
                                         std::size_t router = 0) {
    player_client::options o;
    o.websocket = websocket;
    auto client = std::make_unique<player_client>(cluster.router(router).port(), o);
    client->send_payload(player_client::login(role_id));
    EXPECT_TRUE(player_client::is_login_ok(client->read_payload(kWait))) << role_id;
    return client;
}

router_cluster::options routing_cluster() {
    router_cluster::options o;
    o.player_cell_script = kCellScript;
    o.cells = {{"chat", 21, kCellScript}, {"battle", 31, kCellScript}};
    return o;
}

}  // namespace

TEST(RoutingCluster, CommandsReachTheirCellsAndAnswersComeBack) {
    router_cluster cluster(routing_cluster());
    program_process& player_cell = cluster.cell();
    program_process& chat = cluster.other_cell(0);
    program_process& battle = cluster.other_cell(1);
    linked({&player_cell, &chat, &battle});

    auto a = logged_in(cluster, "e-a", true);
    auto b = logged_in(cluster, "e-b", true);
    auto c = logged_in(cluster, "e-c", false);

    // By head: the player cell (Role, unknown heads, "-1"), the chat cell, the named battle cell.
    a->send_payload(player_client::game("e-a", cmd("Role.echo")));
    EXPECT_EQ(a->read_payload(kWait), from_cell(3, "e-a", "echo:3"));
    for (const char* head : {"Bag.use", "-1.x"}) a->send_payload(player_client::game("e-a", cmd(head)));
    a->send_payload(player_client::game("e-a", cmd("Chat.say")));
    a->send_payload(player_client::game("e-a", cmd("Battle.hit", R"({"Battle_CompID":31,"Type":"pve"})")));
    EXPECT_TRUE(wait_out(player_cell, "game:3:e-a:" + cmd("-1.x")));
    EXPECT_TRUE(wait_out(player_cell, "game:3:e-a:" + cmd("Bag.use")));
    EXPECT_TRUE(wait_out(chat, "game:21:e-a:" + cmd("Chat.say")));
    EXPECT_TRUE(wait_out(battle, "game:31:e-a:" + cmd("Battle.hit", R"({"Battle_CompID":31,"Type":"pve"})")));

    // A module without cell: dropped, the client stays and goes on.
    a->send_payload(player_client::game("e-a", cmd("Game.x")));
    a->send_payload(player_client::game("e-a", cmd("Role.echo")));
    EXPECT_EQ(a->read_payload(kWait), from_cell(3, "e-a", "echo:3"));
    EXPECT_EQ(count_of(cluster.router().log(), "转发消息失败 find component fail! e-a dest:1"), 1u);

    // Broadcast to every player; multicast to the listed WebSocket players.
    a->send_payload(player_client::game("e-a", cmd("Role.broadcast")));
    for (player_client* p : {a.get(), b.get(), c.get()}) EXPECT_EQ(p->read_payload(kWait), from_cell(3, "", "broadcast:3"));
    a->send_payload(player_client::game("e-a", cmd("Role.multicast", R"({"To":"e-a,e-c,"})")));
    EXPECT_EQ(a->read_payload(kWait), multicast("multicast:3"));
    EXPECT_EQ(b->read_payload(500ms), "");
    EXPECT_EQ(c->read_payload(500ms), "");  // plain TCP: the shared WebSocket packet is not for it

    // Cell to cell, and a task, through the router.
    a->send_payload(player_client::game("e-a", cmd("Role.tochat")));
    EXPECT_TRUE(wait_out(chat, "game:21:3:cell:3"));
    a->send_payload(player_client::game("e-a", cmd("Role.task")));
    EXPECT_TRUE(wait_out(chat, R"(task:21:3:{"Cmd":"Chat.task"})"));

    // A frame naming another role is dropped; the sender stays.
    b->send_payload(player_client::game("e-a", cmd("Role.echo")));
    EXPECT_TRUE(cluster.router().wait_log("[RouteDenied] game frame not from the connection's role, dropped -- role:e-b"));
    EXPECT_EQ(a->read_payload(500ms), "");
    EXPECT_EQ(b->read_payload(10ms), "");
    EXPECT_FALSE(b->wait_closed(10ms));

    // A battle command without battle cell closes the client.
    c->send_payload(player_client::game("e-c", cmd("Battle.hit", R"({"Type":"pve"})")));
    EXPECT_TRUE(c->wait_closed(kWait));
    EXPECT_EQ(count_of(player_cell.runner.out(), "game:3:e-c:"), 0u);
}

// A battle command of a cross type takes turns over the cross-server battle cells, whatever battle
// cell it names (the router learns those cells from the master, which reads the cross group of
// its server from Redis); one of another type goes to the battle cell it names.
TEST(RoutingCluster, BattlesGoByTypeToTheCrossCellsInTurnOrToTheNamedCell) {
    router_cluster::options o;
    o.player_cell_script = kCellScript;
    o.cross_group = 90;
    o.cells = {{"battle", 31, kCellScript},
               {"battle", 32, kCellScript},
               {"cross_battle", 91, kCellScript, 90},
               {"cross_battle", 92, kCellScript, 90}};
    router_cluster cluster(o);
    std::map<unsigned, program_process*> cells;
    for (std::size_t i = 0; i < o.cells.size(); ++i) cells[o.cells[i].id] = &cluster.other_cell(i);
    for (const auto& [id, cell] : cells) linked({cell});
    auto a = logged_in(cluster, "e-a", false);
    const auto line = [](unsigned cell, const std::string& content) {
        return "game:" + std::to_string(cell) + ":e-a:" + cmd("Battle.hit", content);
    };

    // Cross: the first goes to either cross cell (the router says which), the next ones alternate.
    std::vector<std::string> cross;
    for (int i = 0; i < 6; ++i)
        cross.push_back(R"({"Type":"arena","N":)" + std::to_string(i) +
                        (i % 3 == 0 ? "" : R"(,"Battle_CompID":3)" + std::to_string(i % 3)) + "}");
    for (const std::string& content : cross) a->send_payload(player_client::game("e-a", cmd("Battle.hit", content)));
    const std::string first = "router转发客户端消息 from e-a to cross_battle91 " + cmd("Battle.hit", cross[0]);
    ASSERT_TRUE(cluster.router().wait_log(cmd("Battle.hit", cross[0]), 1, kWait));
    unsigned turn = count_of(cluster.router().log(), first) == 1 ? 91 : 92;
    for (const std::string& content : cross) {
        EXPECT_TRUE(wait_out(*cells[turn], line(turn, content))) << content;
        turn = turn == 91 ? 92 : 91;
    }

    // Another type: the battle cell named.
    const std::string to_32 = R"({"Battle_CompID":32,"Type":"pve"})";
    const std::string to_31 = R"({"Battle_CompID":31,"Type":"pve"})";
    for (const std::string& content : {to_32, to_31, to_32})
        a->send_payload(player_client::game("e-a", cmd("Battle.hit", content)));
    EXPECT_TRUE(wait_out(*cells[32], line(32, to_32), 2));
    EXPECT_TRUE(wait_out(*cells[31], line(31, to_31)));

    // Every command reached one cell only; the client stays.
    EXPECT_EQ(count_of(cells[91]->runner.out(), "game:91:"), 3u);
    EXPECT_EQ(count_of(cells[92]->runner.out(), "game:92:"), 3u);
    EXPECT_EQ(count_of(cells[31]->runner.out(), "game:31:"), 1u);
    EXPECT_EQ(count_of(cells[32]->runner.out(), "game:32:"), 2u);
    EXPECT_FALSE(a->wait_closed(10ms));
}

// A cell's answer to a player goes to every router of the player's server id; the one that
// holds the player delivers it, the other drops it.
TEST(RoutingCluster, AnswersReachThePlayerOnEitherRouter) {
    router_cluster::options o;
    o.routers = 2;
    o.player_cell_script = kCellScript;
    router_cluster cluster(o);
    linked({&cluster.cell()}, 2);
    auto first = logged_in(cluster, "e-first", false, 0);
    auto second = logged_in(cluster, "e-second", false, 1);
    for (int i = 0; i < 3; ++i) {
        second->send_payload(player_client::game("e-second", cmd("Role.echo")));
        EXPECT_EQ(second->read_payload(kWait), from_cell(3, "e-second", "echo:3"));
        first->send_payload(player_client::game("e-first", cmd("Role.echo")));
        EXPECT_EQ(first->read_payload(kWait), from_cell(3, "e-first", "echo:3"));
    }
    EXPECT_EQ(first->read_payload(300ms), "");
    EXPECT_EQ(second->read_payload(10ms), "");
}

TEST(RoutingCluster, PendingLoginsAreConfirmedByTheirPlayerCell) {
    router_cluster::options o = routing_cluster();
    o.general_xml = "    <pending_register_enable>1</pending_register_enable>\n";
    router_cluster cluster(o);
    program_process& player_cell = cluster.cell();
    linked({&player_cell, &cluster.other_cell(0), &cluster.other_cell(1)});
    program_process& router = cluster.router();

    // A login never confirmed: closed after 15 s (checked at the end).
    auto waiting = logged_in(cluster, "e-wait", false);
    const auto waiting_since = std::chrono::steady_clock::now();

    // "ok" at once; only the login command goes to the cell, with the ticket; the cell's bind
    // result completes the login.
    auto ok = logged_in(cluster, "e-ok", false);
    ok->send_payload(player_client::game("e-ok", cmd("Role.echo")));
    EXPECT_TRUE(router.wait_log("[P10DropUnauth] unauthenticated frame dropped -- cmd:Role from_component_id:e-ok"));
    ok->send_payload(player_client::game("e-ok", cmd("Role.login")));
    EXPECT_TRUE(wait_out(player_cell, "game:3:e-ok:" + cmd("Role.login")));
    EXPECT_TRUE(wait_out(player_cell, "ticket:"));
    EXPECT_TRUE(router.wait_log("[P10Recv] bind confirmed, registered synchronously -- roleID:e-ok cmd:106"));
    ok->send_payload(player_client::game("e-ok", cmd("Role.echo")));
    EXPECT_EQ(ok->read_payload(kWait), from_cell(3, "e-ok", "echo:3"));
    // The echo before the confirmation never reached the cell.
    EXPECT_TRUE(wait_out(player_cell, "game:3:e-ok:" + cmd("Role.echo")));
    EXPECT_EQ(count_of(player_cell.runner.out(), "game:3:e-ok:" + cmd("Role.echo")), 1u);

    // Refused by the cell: closed.
    auto refused = logged_in(cluster, "e-no", false);
    refused->send_payload(player_client::game("e-no", cmd("Role.login", R"({"Code":5})")));
    EXPECT_TRUE(refused->wait_closed(kWait));
    EXPECT_TRUE(router.wait_log("[P10Recv] bind rejected, connection closed -- roleID:e-no result:5"));

    // Confirmed by another cell than the one the login went to: closed.
    auto wrong = logged_in(cluster, "e-wrong", false);
    wrong->send_payload(player_client::game("e-wrong", cmd("Role.login", R"({"ConfirmBy":"chat"})")));
    EXPECT_TRUE(wrong->wait_closed(kWait));
    EXPECT_TRUE(router.wait_log("[P10Bind] target mismatch, fail-close -- roleID:e-wrong ticket:"));
    EXPECT_EQ(count_of(router.log(), " target:3 source:21 mismatch_total:1"), 1u) << router.log();

    // Confirmed after its connection has closed: ignored.
    auto gone = logged_in(cluster, "e-gone", false);
    gone->send_payload(player_client::game("e-gone", cmd("Role.login", R"({"Hold":1})")));
    ASSERT_TRUE(wait_out(player_cell, "held:e-gone"));
    const std::uint16_t gone_port = gone->local_port();
    gone->close();
    ASSERT_TRUE(router.wait_log("[ConnClose] player connection closing -- ip:127.0.0.1 port:" +
                                std::to_string(gone_port)));
    ok->send_payload(player_client::game("e-ok", cmd("Role.release")));
    EXPECT_TRUE(router.wait_log("[P10Recv] bind result for unknown pending, ignored -- roleID:e-gone result:0"));

    // Only the confirmed login made an online player.
    ok->send_payload(player_client::game("e-ok", cmd("Role.echo")));
    EXPECT_EQ(ok->read_payload(kWait), from_cell(3, "e-ok", "echo:3"));
    EXPECT_EQ(count_of(cluster.master().log(), "[MASTER_REG] user_id:e-ok "), 1u) << cluster.master().log();
    for (const char* role : {"e-no", "e-wrong", "e-gone"})
        EXPECT_EQ(count_of(cluster.master().log(), std::string("[MASTER_REG] user_id:") + role + " "), 0u) << role;

    EXPECT_TRUE(waiting->wait_closed(30s));
    EXPECT_GE(std::chrono::steady_clock::now() - waiting_since, 14s);
    EXPECT_TRUE(router.wait_log("[P10Timeout] pending bind timeout, closing connection"));
}

TEST(RoutingCluster, ForwardLatencyLineWhileObserving) {
    router_cluster::options o;
    o.player_cell_script = kCellScript;
    o.general_xml = "    <channel_update_observe_interval_ticks>5</channel_update_observe_interval_ticks>\n";
    router_cluster cluster(o);
    linked({&cluster.cell()});

    auto a = logged_in(cluster, "e-lat", false);
    for (int i = 0; i < 12; ++i) a->send_payload(player_client::game("e-lat", cmd("Role.n")));
    EXPECT_TRUE(wait_out(cluster.cell(), "game:3:e-lat:" + cmd("Role.n"), 12));
    EXPECT_TRUE(cluster.router().wait_log("[P08_ROUTER_TX] seq:1 samples:12 proc_avg_us:"));
}

// A cell's message for the player cell of an unknown player, must-send, with no player cell to
// choose: the route miss line of the router.
TEST(RoutingCluster, RouteMissWithoutPlayerCell) {
    router_cluster::options o;
    o.player_cell = false;
    o.cells = {{"chat", 21, std::string("orphan = 'e-nobody'\n") + kCellScript}};
    router_cluster cluster(o);
    EXPECT_TRUE(cluster.router().wait_log("[RouteMiss] site=c target=e-nobody reason=no_component", 2, kWait))
        << cluster.router().log();
    EXPECT_TRUE(cluster.router().wait_log(
        "AUTO_TO_COMPONENT_ID消息 兜底投送失败, 无可用Player组件 client_id:e-nobody", 2, kWait));
}

}  // namespace vorn::test
