// What one player can make of a login or a command, against a real cluster (Redis, master, a
// player cell running the test scripts below, a router, clients written here): the role ids
// that address everybody refused, one connection logging in as many roles one after the other,
// the log lines a huge compressed command gives, and the login check of the README's security
// section run as the player cell's script.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "network/io_buffer.h"
#include "programs/router_cluster.h"
#include "server/router/client_message.h"
#include "shared/define.h"
#include "support/player_client.h"
#include "support/process_runner.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using vorn_test::player_client;

constexpr auto kWait = kExpectedWithin;
constexpr unsigned kRouterId = 7;
constexpr unsigned kCellId = 3;
// Every packet of a link is drained within a tick or two, so that a thousand logins reach the
// master and the player cell in moments.
constexpr const char* kFullQuota = "    <channel_update_quota>64</channel_update_quota>\n";

// The player cell: each game message is printed as "game:<source id>:<content's first 80
// bytes>"; the function of the command ("Cmd" "Role.<function>") says what else it does:
//   shout  "shout:<source id>" to destination id "0" (every player of the router)
//   task   two application tasks of the command's content, one for the chat module (which has
//          no cell) and one whose "Cmd" holds no dot
// A console command is answered with 64,000 bytes.
const std::string kCellScript = std::string(kLuaToPlayer) + R"lua(io.stdout:setvbuf('line')
local app_
local me = tostring(vorn_config.get_component_id())

function vorn_init(app) app_ = app return 0 end
function vorn_update(diff) end
function vorn_call_function(command) return string.rep("r", 64000) end

local function task(content)
    local p = message_packet.new()
    p:writeUInt8(NETWORK_MESSAGE_TYPE.NETWORK_MESSAGE_TYPE_TASK)
    p:writeUInt8(ASYNC_TASK_TYPE.TASK_TYPE_REQUEST_APP)
    p:writeString(content)
    g_current_channel:send_packet(p)
    p:delete()
end

function vorn_update_channel(packet)
    if packet:getPacketType() ~= NETWORK_MESSAGE_TYPE.NETWORK_MESSAGE_TYPE_GAME then return end
    local from = packet:getFromComponentID()
    local content = packet:readString()
    print("game:" .. from .. ":" .. content:sub(1, 80))
    local verb = content:match('^{"Cmd":"Role%.(%a+)"')
    if verb == "shout" then
        to_player(app_, me, "0", "shout:" .. from)
    elseif verb == "task" then
        task((content:gsub('^{"Cmd":"Role%.task"', '{"Cmd":"Chat.task"')))
        task((content:gsub('^{"Cmd":"Role%.task"', '{"Cmd":"nodot"')))
    end
end
)lua";

router_cluster::options logins_cluster() {
    router_cluster::options o;
    o.player_cell_script = kCellScript;
    o.general_xml = std::string(kNoFrameBucket) + kFullQuota;
    o.master_general_xml = kFullQuota;
    return o;
}

std::string cmd(const std::string& command) { return R"({"Cmd":")" + command + R"("})"; }

// The login answer of the router for `role_id`.
std::string register_ok(const std::string& role_id) {
    network::io_buffer out(64);
    client_message::write_register_ok(out, ROUTERAPP_TYPE, kRouterId, role_id);
    return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

// A client of the router that has logged in as `role_id`.
std::unique_ptr<player_client> logged_in_as(router_cluster& cluster, const std::string& role_id) {
    return logged_in(cluster, 0, role_id);
}

// What the player cell prints for the logout of `role_id`.
std::string logout_at_cell(const std::string& role_id) {
    return "game:" + role_id + ":" + client_message::logout_command_text(role_id) + "\n";
}

// The online count of the player cell in the master's newest load view line; -1 without one.
int master_online_count(program_process& master) {
    static const std::string kView = "master player_load_view server_id:1 component_id:3 count:";
    const std::string log = master.log();
    const std::size_t at = log.rfind(kView);
    if (at == std::string::npos) return -1;
    return std::stoi(log.substr(at + kView.size()));
}

// Every line of `text` longer than `bytes`.
std::vector<std::string> lines_over(const std::string& text, std::size_t bytes) {
    std::vector<std::string> over;
    for (const std::string& line : lines_of(text)) {
        if (line.size() > bytes) over.push_back(line.substr(0, 200));
    }
    return over;
}

// The Lua code of the README's security section: its first "```lua" block.
std::string readme_login_script() {
    const std::string readme = read_text_file(std::string(VORN_SOURCE_DIR) + "/README.md");
    const std::size_t section = readme.find("\n## Security\n");
    if (section == std::string::npos) return "";
    const std::string open = "```lua\n";
    const std::size_t begin = readme.find(open, section);
    const std::size_t end = readme.find("\n```", begin);
    if (begin == std::string::npos || end == std::string::npos) return "";
    return readme.substr(begin + open.size(), end - begin - open.size() + 1);
}

}  // namespace

// Mended: "0" and "-1" are destination ids of their own, so no player may log in under them
// ({"Code":106}, closed, no address record, nothing at the master), while a cell's message to
// "0" still reaches every player.
TEST(RouterLogins, RoleIdsThatAddressEverybodyAreRefused) {
    router_cluster cluster(logins_cluster());
    for (const std::string role_id : {"0", "-1"}) {
        player_client client(cluster.router().port());
        client.send_payload(player_client::login(role_id));
        EXPECT_EQ(player_client::error_code_text(client.read_payload(kWait)), "{\"Code\":106}") << role_id;
        EXPECT_TRUE(client.wait_closed(kWait)) << role_id;
        EXPECT_EQ(cluster.redis.command({"EXISTS", role_id}, 1), "0") << role_id;
    }
    EXPECT_TRUE(cluster.router().wait_log("[LoginRefused] role id refused", 2));

    const auto first = logged_in_as(cluster, "z-first");
    const auto second = logged_in_as(cluster, "z-second");
    ASSERT_TRUE(first && second);
    first->send_payload(player_client::game("z-first", cmd("Role.shout")));
    const std::string shout = from_cell(kCellId, "0", "shout:z-first");
    EXPECT_EQ(first->read_payload(kWait), shout);
    EXPECT_EQ(second->read_payload(kWait), shout);
    for (const char* role_id : {"0", "-1"})
        EXPECT_EQ(count_of(cluster.master().log(), std::string("[MASTER_REG] user_id:") + role_id + " "), 0u);
}

// Mended: a connection holds one login. 1,000 logins of different roles on one connection are
// each answered "ok" on that connection, which stays open; each ends the one before as a logout
// does (999 "Role.logout" at the player cell before the close), so the master counts one player
// online; the close logs the last one out.
TEST(RouterLogins, OneConnectionHoldsOneLoginAtATime) {
    router_cluster cluster(logins_cluster());
    constexpr int kLogins = 1000;
    const auto role = [](int i) { return "m-" + std::to_string(i); };
    auto client = logged_in_as(cluster, role(0));
    ASSERT_TRUE(client);
    // Logins tried before the router knew the player cell were closed.
    const std::size_t closes = count_of(cluster.router().log(), "[ConnClose]");
    for (int i = 1; i < kLogins; ++i) {
        client->send_payload(player_client::login(role(i)));
        ASSERT_EQ(client->read_payload(kWait), register_ok(role(i))) << role(i);
    }
    program_process& cell = cluster.cell();
    ASSERT_TRUE(cell.runner.wait_for([&] { return count_of(cell.runner.out(), "\"Cmd\":\"Role.logout\"") >= 999; }, 30s))
        << count_of(cell.runner.out(), "\"Cmd\":\"Role.logout\"");
    for (int i = 0; i < kLogins - 1; ++i) EXPECT_EQ(count_of(cell.runner.out(), logout_at_cell(role(i))), 1u) << i;
    EXPECT_EQ(count_of(cell.runner.out(), logout_at_cell(role(kLogins - 1))), 0u);
    EXPECT_EQ(client->read_payload(100ms), "");
    EXPECT_FALSE(client->closed);
    EXPECT_EQ(count_of(cluster.router().log(), "[ConnClose]"), closes);

    // The master's view, written every 2 s, comes to count the one player.
    const std::size_t views = count_of(cluster.master().log(), "master player_load_view ");
    EXPECT_TRUE(cluster.wait_for(
        [&] {
            return count_of(cluster.master().log(), "master player_load_view ") >= views + 2 &&
                   master_online_count(cluster.master()) == 1;
        },
        30s))
        << master_online_count(cluster.master());

    client->close();
    EXPECT_TRUE(cell.runner.wait_stdout(logout_at_cell(role(kLogins - 1)), kWait));
    EXPECT_EQ(count_of(cell.runner.out(), "\"Cmd\":\"Role.logout\""), static_cast<std::size_t>(kLogins));
    EXPECT_TRUE(cluster.router().wait_log("[ConnClose] player connection closing"));
}

// Mended: a log line quotes at most 256 bytes of a content, a command, a console text or a
// result, and gives its length: a 64,000-byte command, compressed to a few hundred bytes, and the
// tasks and the console result it leads to, leave every line of every log under 1 KiB.
TEST(RouterLogins, AHugeCompressedCommandLeavesShortLogLines) {
    router_cluster cluster(logins_cluster());
    const std::string pad(64000 - 40, 'p');
    const std::string task = R"({"Cmd":"Role.task","Pad":")" + pad + R"("})";
    const std::string forwarded_excerpt = "...(" + std::to_string(task.size()) + " bytes)";
    EXPECT_LT(player_client::wire_bytes(player_client::game("l-big", task), false).size(), 1024u);

    auto client = logged_in_as(cluster, "l-big");
    ASSERT_TRUE(client);
    client->send_payload(player_client::game("l-big", task));
    program_process& router = cluster.router();
    EXPECT_TRUE(router.wait_log("router转发客户端消息 from l-big to player3 {\"Cmd\":\"Role.task\",\"Pad\":\"ppp"));
    EXPECT_TRUE(router.wait_log("pp" + forwarded_excerpt));
    EXPECT_TRUE(router.wait_log("handle_task_msg transfer component is not exist!!! COMPONENT_MODULE:4 content:"
                                "{\"Cmd\":\"Chat.task\""));
    EXPECT_TRUE(router.wait_log("!!!NETWORK_MESSAGE_TYPE_TASK client message cmd extract error, content: "
                                "{\"Cmd\":\"nodot\""));

    // A console command of 64,000 bytes, answered with as many.
    process_runner console(VORN_VORNCTL);
    const exit_info ran = console.run({"--connect", "127.0.0.1:" + std::to_string(cluster.master().port()),
                                       "--server-id", "1", "--module", "player", std::string(64000, 'c')},
                                      40000ms);
    EXPECT_TRUE(ran.exited && ran.code == 0) << ran << console.err();
    EXPECT_TRUE(cluster.master().wait_log(" content:" + std::string(256, 'c') + "...(64000 bytes)"));
    EXPECT_TRUE(cluster.master().wait_log(" 执行结果:" + std::string(256, 'r') + "...(64000 bytes);"));

    // A command without a valid "Cmd" closes the connection.
    client->send_payload(player_client::game("l-big", std::string(64000, '{')));
    EXPECT_TRUE(client->wait_closed(kWait));
    EXPECT_TRUE(router.wait_log("!!! client message cmd extract error, content: " + std::string(256, '{') +
                                "...(64000 bytes)"));

    for (program_process* p : {&router, &cluster.master(), &cluster.cell()})
        EXPECT_EQ(lines_over(p->log(), 1023), std::vector<std::string>()) << p->program_name();
}

// The README's example of a login check, run as the player cell's main script with pending
// registration on: the right token completes the login, a wrong one closes the connection and
// leaves the logged-in player's session alone.
TEST(RouterLogins, TheReadmeLoginCheckDecidesEachLogin) {
    const std::string script = readme_login_script();
    ASSERT_NE(script.find("send_bind_result"), std::string::npos) << script;
    router_cluster::options o;
    o.player_cell_script = script;
    o.general_xml = std::string(kNoFrameBucket) + "    <pending_register_enable>1</pending_register_enable>\n";
    router_cluster cluster(o);
    program_process& router = cluster.router();
    // A pending login is answered at once: the router's link to the player cell must be up first.
    ASSERT_TRUE(cluster.cell().wait_log("--- receive hello! from app(name:routerapp", 1, kWait));
    const auto login_with = [](const std::string& token) {
        return R"({"Cmd":"Role.login","Content":{"Token":")" + token + R"("}})";
    };

    auto player = logged_in_as(cluster, "player-1");
    ASSERT_TRUE(player);
    player->send_payload(player_client::game("player-1", login_with("c0ffee42")));
    EXPECT_TRUE(router.wait_log("[P10Recv] bind confirmed, registered synchronously -- roleID:player-1 cmd:106"));
    EXPECT_TRUE(cluster.master().wait_log("[MASTER_REG] user_id:player-1 "));

    for (const std::string role_id : {"player-1", "player-2"}) {
        auto intruder = logged_in_as(cluster, role_id);
        ASSERT_TRUE(intruder);
        intruder->send_payload(player_client::game(role_id, login_with("guessed")));
        EXPECT_TRUE(intruder->wait_closed(kWait)) << role_id;
        EXPECT_TRUE(router.wait_log("[P10Recv] bind rejected, connection closed -- roleID:" + role_id + " result:1"));
    }
    EXPECT_EQ(player->read_payload(300ms), "");
    EXPECT_FALSE(player->closed);
    EXPECT_EQ(count_of(cluster.master().log(), "[MASTER_REG] user_id:"), 1u);
}

}  // namespace vorn::test
