// The operator console end to end: vornctl, and consoles played by the test, against a running
// master and cells running a test script. Straight messages reach one cell's scripts; commands
// are fanned out by the master to its cells and answered; vornctl's exit status follows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "programs/program_fixture.h"
#include "programs/script_cell.h"
#include "support/inner_peer.h"
#include "support/process_runner.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

// Straight messages are logged; a command is logged and answered by its text: "status" with
// success, "result" with this cell's result, "fail <id>" fails on that cell, "sleep" answers
// after 3 s, "hold" once the file "release" is beside the scripts (20 s at most).
constexpr const char* kConsoleScript = R"(
vornlog = require('vornlog')
local id = vorn_config.get_component_id()
local release = vorn_config.get_script_path() .. 'release'
local function await_release()
    local give_up = os.time() + 20
    while os.time() < give_up do
        local f = io.open(release)
        if f then f:close() return end
        os.execute('sleep 0.05')
    end
end
function vorn_init(app) return 0 end
function vorn_update(diff) end
function vorn_update_channel(packet)
    if packet:getPacketType() == NETWORK_MESSAGE_TYPE.NETWORK_MESSAGE_TYPE_CONSOLE_STRAIGHT then
        vornlog.normal('straight message: ', packet:readString())
    end
end
function vorn_call_function(command)
    vornlog.normal('command: ', command)
    if command == 'result' then return 'result of ' .. id end
    if command == 'fail ' .. id then error('failing on purpose') end
    if command == 'sleep' then os.execute('sleep 3') end
    if command == 'hold' then await_release() end
    return ''
end
)";

struct vornctl_run {
    exit_info info;
    std::string out;
    std::string err;
};

// Runs vornctl against 127.0.0.1:port with `args` after the address.
vornctl_run vornctl(std::uint16_t port, std::vector<std::string> args) {
    process_runner console(VORN_VORNCTL);
    args.insert(args.begin(), {"--connect", "127.0.0.1:" + std::to_string(port)});
    vornctl_run run;
    run.info = console.run(args, 40000ms);
    run.out = console.out();
    run.err = console.err();
    return run;
}

std::ostream& operator<<(std::ostream& os, const vornctl_run& run) {
    return os << run.info << "\nout: " << run.out << "\nerr: " << run.err;
}

bool exited_with(const vornctl_run& run, int code) { return run.info.exited && run.info.code == code; }

// A straight message from vornctl reaches the scripts of the cell it names (its own server id and
// module), and vornctl ends with 0 once it is written; for another module of the cell the
// message reaches no script and the cell warns.
TEST(OperatorConsole, AStraightMessageReachesTheCellItNames) {
    script_cell cell(kConsoleScript, {"cellapp", "game", 1, 3});
    cell.start();

    const vornctl_run sent =
        vornctl(cell.port(), {"--server-id", "1", "--module", "game", "--straight", "announce hello"});
    EXPECT_TRUE(exited_with(sent, 0)) << sent;
    EXPECT_EQ(sent.out, "");
    EXPECT_TRUE(cell.wait_log("straight message: announce hello"));
    EXPECT_TRUE(cell.wait_log("********channel handle_straight_console_msg*******to server : 1 module : game"));

    const vornctl_run astray = vornctl(cell.port(), {"--server-id", "1", "--module", "player", "--straight", "astray"});
    EXPECT_TRUE(exited_with(astray, 0)) << astray;
    EXPECT_TRUE(cell.wait_log(std::string("STRAIGHT_CONSOLE_MSG Target Error1:") + char(MODULE_CELL_PLAYER)));
    EXPECT_EQ(count_of(cell.log(), "straight message: "), 1u);
    EXPECT_EQ(count_of(cell.log(), "command: "), 0u);
}

// Against a master alone: a command finds no cell and is answered "failed" at once (1); a
// command signed with another key is never answered, so vornctl gives up at its time-out (2), or
// sees the connection closed by the master's connect timer (2).
TEST(OperatorConsole, VornctlAgainstAMasterWithoutCells) {
    inner_process master("master", {"masterapp", "null", 1, 0});
    master.start();

    const vornctl_run no_cell = vornctl(master.port(), {"--server-id", "1", "--module", "game", "status"});
    EXPECT_TRUE(exited_with(no_cell, 1)) << no_cell;
    EXPECT_EQ(no_cell.out, "failed\n");
    EXPECT_TRUE(master.wait_log("No cell found for server_id:1 module:game", 1, kCellWait));

    temp_dir dir;
    write_text_file(dir.file("other_key.xml"),
                    "<serverapp><general><console_key>AnotherConsoleKey</console_key></general></serverapp>");
    const vornctl_run quiet = vornctl(
        master.port(), {"--server-id", "1", "--with-config", dir.file("other_key.xml"), "--timeout", "2", "status"});
    EXPECT_TRUE(exited_with(quiet, 2)) << quiet;
    EXPECT_EQ(quiet.out, "");
    EXPECT_NE(quiet.err.find("vornctl: no answer from 127.0.0.1:" + std::to_string(master.port()) + " within 2 s"),
              std::string::npos)
        << quiet;

    const vornctl_run closed = vornctl(
        master.port(), {"--server-id", "1", "--with-config", dir.file("other_key.xml"), "--timeout", "20", "status"});
    EXPECT_TRUE(exited_with(closed, 2)) << closed;
    EXPECT_NE(closed.err.find("vornctl: connection closed by 127.0.0.1:" + std::to_string(master.port())),
              std::string::npos)
        << closed;
    EXPECT_EQ(count_of(master.log(), "********channel handle_console_msg*******"), 1u);
}

// The master and three cells of server 1 linked to it: player cells 3 and 4, game cell 5.
class ConsoleCluster : public ::testing::Test {
protected:
    void SetUp() override {
        master.start();
        for (const auto& [module, id] : {std::pair{"player", 3u}, {"player", 4u}, {"game", 5u}}) {
            config_spec spec{"cellapp", module, 1, id};
            spec.master_port = master.port();
            cells.push_back(std::make_unique<script_cell>(kConsoleScript, spec));
            cells.back()->start();
        }
        for (const auto& cell : cells)
            ASSERT_TRUE(cell->wait_log("--- receive welcome")) << cell->log() << master.log();
        ASSERT_TRUE(master.wait_log("--- receive hello! from app(name:cellapp ", 3, kCellWait));
    }

    vornctl_run command(const std::string& module, const std::string& text, const std::string& server_id = "1") {
        return vornctl(master.port(), {"--server-id", server_id, "--module", module, text});
    }
    // How many commands `text` the cell ran.
    size_t ran(size_t cell, const std::string& text) const {
        return count_of(cells[cell]->log(), "command: " + text + "\n");
    }

    inner_process master{"master", {"masterapp", "null", 1, 0}};
    std::vector<std::unique_ptr<script_cell>> cells;
};

// A command reaches every cell of the server and module named (module 0: every module) and is
// answered through the master: "ok" once all succeeded, each result as it comes, "failed" at the
// first failure, and "failed" at once for a server without cells; vornctl's exit status follows,
// and it gives up with 2 when nothing answers in time.
TEST_F(ConsoleCluster, CommandsAreFannedOutToTheCellsAndAnswered) {
    vornctl_run run = command("0", "status");
    EXPECT_TRUE(exited_with(run, 0)) << run;
    EXPECT_EQ(run.out, "ok\n");
    for (size_t cell = 0; cell < 3; ++cell) EXPECT_EQ(ran(cell, "status"), 1u) << cell;

    run = command("player", "result");
    EXPECT_TRUE(exited_with(run, 0)) << run;
    std::vector<std::string> results = lines_of(run.out);
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<std::string>{"result of 3", "result of 4"})) << run;
    EXPECT_EQ(ran(2, "result"), 0u);

    run = command("game", "fail 5");
    EXPECT_TRUE(exited_with(run, 1)) << run;
    EXPECT_EQ(run.out, "failed\n");
    EXPECT_TRUE(cells[2]->wait_log("world_lua_handler::call_function -- lua_pcall ERROR! return:2 msg: "));

    run = command("0", "status", "2");
    EXPECT_TRUE(exited_with(run, 1)) << run;
    EXPECT_EQ(run.out, "failed\n");
    EXPECT_TRUE(master.wait_log("No cell found for server_id:2 module:null", 1, kCellWait));

    run = vornctl(master.port(), {"--server-id", "1", "--module", "game", "--timeout", "1", "sleep"});
    EXPECT_TRUE(exited_with(run, 2)) << run;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("vornctl: no answer from 127.0.0.1:" + std::to_string(master.port()) + " within 1 s"),
              std::string::npos)
        << run;
    for (size_t cell = 0; cell < 3; ++cell) EXPECT_EQ(ran(cell, "status"), 1u) << cell;
}

// The first failure ends the task: "failed" is answered once, and the other cells' answers to it
// are taken but not relayed.
TEST_F(ConsoleCluster, AfterTheFirstFailureATaskAnswersNothingMore) {
    inner_peer console(master.port());
    console.send_frame(console_payload(NETWORK_MESSAGE_TYPE_CONSOLE, 1, MODULE_NULL, "fail 4"));
    EXPECT_EQ(console.read_console_answer(kCellWait), "failed");
    ASSERT_TRUE(master.wait_log(" 报告已执行控制台命令 task_id: ", 3, kCellWait));
    EXPECT_EQ(console.read_console_answer(500ms), "");
    EXPECT_TRUE(console.timed_out);
    for (size_t cell = 0; cell < 3; ++cell) EXPECT_EQ(ran(cell, "fail 4"), 1u) << cell;
}

// At most 20 tasks are open: while a cell holds the first command, 20 more push it out; once the
// cell goes on, the 20 are answered and the first is not.
TEST_F(ConsoleCluster, TheTwentyFirstOpenTaskPushesOutTheOldest) {
    std::vector<std::unique_ptr<inner_peer>> consoles;
    for (int i = 0; i < 21; ++i) consoles.push_back(std::make_unique<inner_peer>(master.port()));
    consoles[0]->send_frame(console_payload(NETWORK_MESSAGE_TYPE_CONSOLE, 1, MODULE_CELL_GAME, "hold"));
    ASSERT_TRUE(cells[2]->wait_log("command: hold"));
    for (int i = 1; i < 21; ++i)
        consoles[i]->send_frame(
            console_payload(NETWORK_MESSAGE_TYPE_CONSOLE, 1, MODULE_CELL_GAME, "queued " + std::to_string(i)));
    const std::string pushed_out = "警告! 控制台任务数量超过上限, 删除最早创建的任务, 任务ID: ";
    ASSERT_TRUE(master.wait_log(pushed_out, 1, kCellWait));
    ASSERT_TRUE(master.wait_log("********channel handle_console_msg*******", 21, kCellWait));
    const std::string log = master.log();
    const size_t at = log.find(pushed_out) + pushed_out.size();
    const std::string first_task = log.substr(at, log.find('\n', at) - at);

    write_text_file(cells[2]->file("release"), "");
    for (int i = 1; i < 21; ++i) EXPECT_EQ(consoles[i]->read_console_answer(kCellWait), "ok") << i;
    EXPECT_TRUE(master.wait_log(" 报告已执行控制台命令 task_id: " + first_task + " ", 1, kCellWait));
    EXPECT_EQ(consoles[0]->read_console_answer(500ms), "");
    EXPECT_EQ(count_of(master.log(), pushed_out), 1u);
}

}  // namespace
}  // namespace vorn::test
