// The operator console end to end: vornctl, and consoles played by the test, against a running
// master and cells running a test script. Straight messages reach one cell's scripts; commands
// are fanned out by the master to its cells and answered; vornctl's exit status follows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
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
// after 3 s.
constexpr const char* kConsoleScript = R"(
vornlog = require('vornlog')
local id = vorn_config.get_component_id()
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
    const vornctl_run quiet = vornctl(master.port(), {"--server-id", "1", "--with-config", dir.file("other_key.xml"),
                                                      "--timeout", "2", "status"});
    EXPECT_TRUE(exited_with(quiet, 2)) << quiet;
    EXPECT_EQ(quiet.out, "");
    EXPECT_NE(quiet.err.find("vornctl: no answer from 127.0.0.1:" + std::to_string(master.port()) + " within 2 s"),
              std::string::npos)
        << quiet;

    const vornctl_run closed = vornctl(master.port(), {"--server-id", "1", "--with-config",
                                                       dir.file("other_key.xml"), "--timeout", "20", "status"});
    EXPECT_TRUE(exited_with(closed, 2)) << closed;
    EXPECT_NE(closed.err.find("vornctl: connection closed by 127.0.0.1:" + std::to_string(master.port())),
              std::string::npos)
        << closed;
    EXPECT_EQ(count_of(master.log(), "********channel handle_console_msg*******"), 1u);
}

}  // namespace
}  // namespace vorn::test
