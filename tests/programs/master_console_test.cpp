// The master's tick times out console tasks: a cell's answer to a task more than 20 s old finds
// no task and reaches no console, while a task answered in time is answered.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "programs/program_fixture.h"
#include "server/inner/inner_console_message.h"
#include "server/inner/inner_message.h"
#include "support/inner_peer.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// The next console command the master sends to `cell` (other frames skipped): its task id, or 0
// when none came in time.
std::uint64_t next_task(inner_peer& cell) {
    const auto deadline = steady::now() + 20s;
    while (steady::now() < deadline) {
        const std::string payload = cell.read_frame(20s);
        if (payload.empty()) break;
        message_packet packet(payload.size(), reinterpret_cast<const std::uint8_t*>(payload.data()));
        if (inner_message::read_message_type(packet) != NETWORK_MESSAGE_TYPE_CONSOLE) continue;
        if (inner_message::read_console_source_type(packet) != MASTERAPP_TYPE) continue;
        if (inner_message::read_console_command_head(packet).command != CMD_CONSOLE_MSG) continue;
        return inner_message::read_console_command_body(packet).task_id;
    }
    return 0;
}

}  // namespace

TEST(MasterConsoleTasks, AnAnswerAfterTwentySecondsFindsNoTask) {
    inner_process master("master", {"masterapp", "null", 1, 0});
    master.start();
    inner_peer cell(master.port());
    cell.say_hello(cell_identity(3, MODULE_CELL_GAME, 1));
    ASSERT_FALSE(cell.await_welcome(20s).empty());
    inner_peer console(master.port());
    const auto command = [&](const std::string& text) {
        console.send_frame(console_payload(NETWORK_MESSAGE_TYPE_CONSOLE, 1, MODULE_CELL_GAME, text));
        return next_task(cell);
    };

    const std::uint64_t late = command("late");
    const auto sent = steady::now();
    const std::uint64_t in_time = command("in time");
    ASSERT_NE(late, 0u);
    ASSERT_NE(in_time, 0u);

    // Answered after 10 s: still open.
    std::this_thread::sleep_until(sent + 10s);
    cell.send_frame(relayed_console_payload(CELLAPP_TYPE, in_time));
    EXPECT_EQ(console.read_console_answer(kExpectedWithin), "ok");

    // Answered after 22 s: the task is gone, the answer arrives and goes nowhere.
    std::this_thread::sleep_until(sent + 22s);
    cell.send_frame(relayed_console_payload(CELLAPP_TYPE, late));
    EXPECT_TRUE(master.wait_log(" 报告已执行控制台命令 task_id: " + std::to_string(late) + " "));
    EXPECT_EQ(console.read_console_answer(1000ms), "");

    // The console and the cell are still linked: a new task is answered.
    const std::uint64_t after = command("after");
    ASSERT_NE(after, 0u);
    cell.send_frame(relayed_console_payload(CELLAPP_TYPE, after));
    EXPECT_EQ(console.read_console_answer(kExpectedWithin), "ok");
}

}  // namespace vorn::test
