// Console messages: the master's fan-out of an operator's command to the cells and its
// answers, a cell running the master's commands, and straight messages to a cell's scripts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "handlers_test_support.h"
#include "support/log_capture.h"
#include "support/str_limit_scope.h"

using namespace handlers_test;
using namespace std::chrono_literals;

namespace {

// The master of server 0 has three linked cells: a game cell and a player cell of server 1, and a
// game cell of server 2. The console is linked as a peer too.
class MasterConsole : public HandlerTest {
protected:
    void SetUp() override {
        be(MASTERAPP_TYPE, 0, 0);
        game1 = &peer(CELLAPP_TYPE, 41, 1, MODULE_CELL_GAME);
        player1 = &peer(CELLAPP_TYPE, 42, 1, MODULE_CELL_PLAYER);
        game2 = &peer(CELLAPP_TYPE, 43, 2, MODULE_CELL_GAME);
        console = &peer(CONSOLE_TYPE, 1700000000, 0, MODULE_NULL, false);
    }

    // The console sends a command; the command each target receives, checked, gives the task id.
    std::uint64_t command(std::uint32_t server_id, std::uint8_t module, const std::string& text,
                          const std::vector<linked_peer*>& targets) {
        // Each target must receive "server module 200 text" with one shared task id. The first id
        // seen becomes the expected one for the other targets, and it is returned so the test can
        // answer the task.
        deliver(*console, console_frame(NETWORK_MESSAGE_TYPE_CONSOLE, server_id, module, text));
        std::uint64_t task_id = 0;
        for (linked_peer* target : targets) {
            std::uint64_t received_id = 0;
            EXPECT_EQ(command_text(target->next(), &received_id),
                      std::to_string(server_id) + " " + std::to_string(module) + " 200 " + text);
            if (task_id == 0) task_id = received_id;
            EXPECT_EQ(received_id, task_id);
        }
        return task_id;
    }
    // The answers the console received so far.
    strings answers() {
        // Each call yields only the answers that arrived since the previous call, as the
        // expectations after repeated deliveries show.
        strings out;
        for (const std::string& payload : console->received()) out.push_back(answer_text(payload));
        return out;
    }

    linked_peer* game1 = nullptr;
    linked_peer* player1 = nullptr;
    linked_peer* game2 = nullptr;
    linked_peer* console = nullptr;
};

}  // namespace

// Server 1 with no module targets both server-1 cells but not game2. Each result is relayed as it
// comes.
TEST_F(MasterConsole, ACommandReachesEveryCellOfTheServerAndOkFollowsTheLastSuccess) {
    vorn_test::log_capture logs;
    const std::uint64_t task = command(1, MODULE_NULL, "reload", {game1, player1});
    EXPECT_TRUE(game2->nothing_sent());
    EXPECT_EQ(logs.count("********channel handle_console_msg*******to server : 1 module : null content:reload"), 1u);

    deliver(*player1, cell_result(task, "player reloaded"));
    EXPECT_EQ(answers(), strings{"player reloaded"});
    deliver(*player1, cell_result(task, "and again"));  // a result is relayed each time
    EXPECT_EQ(answers(), strings{"and again"});
    // player1's result already counts as its success, so game1's success is the last one missing,
    // and "ok" is sent now.
    deliver(*game1, cell_success(task));
    EXPECT_EQ(answers(), strings{"ok"});
    EXPECT_EQ(logs.count("控制台命令 task_id: " + std::to_string(task) + " 所有channel执行成功 通知后台ok消息"), 1u);

    // The task has ended: later answers are not relayed.
    deliver(*game1, cell_success(task));
    deliver(*player1, cell_failed(task));
    EXPECT_TRUE(answers().empty());
}

TEST_F(MasterConsole, AResultCutShortDoesNotCount) {
    const std::uint64_t task = command(1, MODULE_NULL, "reload", {game1, player1});
    const std::string result = cell_result(task, "player reloaded");
    vorn_test::log_capture logs;
    // Dropping the last byte makes the result fail to parse; the failure is logged and player1
    // stays pending. That is why game1's success alone gives no answer.
    deliver(*player1, result.substr(0, result.size() - 1));
    EXPECT_EQ(logs.count("Exception caught in process_message_packet:byte_buffer:"), 1u);
    deliver(*game1, cell_success(task));
    EXPECT_TRUE(answers().empty());
    deliver(*player1, cell_success(task));
    EXPECT_EQ(answers(), strings{"ok"});
}

// A module narrows the targets to player1 alone. In the second task, game1's failure ends the task
// at once with "failed", and player1's later answers are dropped.
TEST_F(MasterConsole, AModuleNarrowsTheTargetsAndAFailureEndsTheTask) {
    const std::uint64_t narrow = command(1, MODULE_CELL_PLAYER, "count", {player1});
    deliver(*player1, cell_success(narrow));
    EXPECT_EQ(answers(), strings{"ok"});
    EXPECT_TRUE(game1->nothing_sent());

    const std::uint64_t task = command(1, MODULE_NULL, "reset", {game1, player1});
    vorn_test::log_capture logs;
    deliver(*game1, cell_failed(task));
    EXPECT_EQ(answers(), strings{"failed"});
    EXPECT_EQ(logs.count(game1->ch->get_channel_key() + " 报告控制台命令 task_id: " + std::to_string(task) +
                         " 失败, 通知后台"),
              1u);
    deliver(*player1, cell_success(task));
    deliver(*player1, cell_result(task, "late"));
    EXPECT_TRUE(answers().empty());
}

// Server 9 has no cell, so the console is told "failed" immediately and no task is opened.
TEST_F(MasterConsole, WithoutAReachableTargetTheConsoleGetsFailedAtOnce) {
    vorn_test::log_capture logs;
    deliver(*console, console_frame(NETWORK_MESSAGE_TYPE_CONSOLE, 9, MODULE_NULL, "reload"));
    EXPECT_EQ(answers(), strings{"failed"});
    EXPECT_EQ(logs.count("No cell found for server_id:9 module:null"), 1u);

    // A cell registered without a link: it is no target.
    EXPECT_FALSE(registry_.add_component(registry_test::make_peer(CELLAPP_TYPE, 50, 3, MODULE_CELL_CHAT)));
    deliver(*console, console_frame(NETWORK_MESSAGE_TYPE_CONSOLE, 3, MODULE_CELL_CHAT, "reload"));
    EXPECT_EQ(answers(), strings{"failed"});
    EXPECT_EQ(tasks_.task_count(), 0u);

    // With one reachable cell beside it, the task waits for that one only.
    linked_peer& reachable = peer(CELLAPP_TYPE, 51, 3, MODULE_CELL_GAME);
    const std::uint64_t task = command(3, MODULE_NULL, "reload", {&reachable});
    deliver(reachable, cell_success(task));
    EXPECT_EQ(answers(), strings{"ok"});
}

// With the limit at 64, the 45-character text plus 19 bytes is exactly 64 and passes. The
// 46-character text gives 65 and is refused, as the logged "bytes:65 limit:64" shows. Both frames
// are built before the limit is lowered.
TEST_F(MasterConsole, ACommandTheCellsCouldNotBeSentIsRefused) {
    // The command to the cells carries 19 bytes beside the text; the frame codec sends no
    // payload over the string hard limit.
    const std::string largest(45, 'c');
    const std::string fits = console_frame(NETWORK_MESSAGE_TYPE_CONSOLE, 1, MODULE_CELL_PLAYER, largest);
    const std::string too_long = console_frame(NETWORK_MESSAGE_TYPE_CONSOLE, 1, MODULE_CELL_PLAYER, largest + "c");
    vorn_test::str_limit_scope limit(64);
    vorn_test::log_capture logs;
    deliver(*console, too_long);
    EXPECT_EQ(answers(), strings{"failed"});
    EXPECT_EQ(logs.count_leveled("error|[Packet] console content over limit, reject forward, to_server:1 "
                                 "module:player bytes:65 limit:64"),
              1u);
    // A refused command opens no task and sends nothing to its target.
    EXPECT_TRUE(player1->nothing_sent());
    EXPECT_EQ(tasks_.task_count(), 0u);

    std::uint64_t task = 0;
    deliver(*console, fits);
    EXPECT_EQ(command_text(player1->next(), &task), "1 2 200 " + largest);
    deliver(*player1, cell_success(task));
    EXPECT_EQ(answers(), strings{"ok"});
    EXPECT_EQ(logs.count("[Packet] over hard limit"), 0u);
}

// game2 is not a target of this task, and the console is not either. Their answers are dropped
// with guard lines, two for game2 and one for the console, and do not count toward completion.
TEST_F(MasterConsole, OnlyATargetOfTheTaskMayAnswerIt) {
    const std::uint64_t task = command(1, MODULE_NULL, "reload", {game1, player1});
    vorn_test::log_capture logs;
    deliver(*game2, cell_failed(task));
    deliver(*game2, cell_result(task, "forged"));
    deliver(*console, cell_success(task));
    EXPECT_EQ(logs.count("[LinkGuard] drop console reply -- expected:task target link:" + game2->ch->get_channel_key()),
              2u);
    EXPECT_EQ(logs.count("[LinkGuard] drop console reply -- expected:task target link:" +
                         console->ch->get_channel_key()),
              1u);
    EXPECT_TRUE(answers().empty());

    deliver(*game1, cell_success(task));
    deliver(*player1, cell_success(task));
    EXPECT_EQ(answers(), strings{"ok"});
}

// Each command opens a task with the single target player1. The 21st pushes out the first, so the
// first's success is dropped, while the last and the second each complete with "ok".
TEST_F(MasterConsole, AtMostTwentyTasksAreOpen) {
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 21; ++i) ids.push_back(command(1, MODULE_CELL_PLAYER, "n" + std::to_string(i), {player1}));
    EXPECT_EQ(tasks_.task_count(), 20u);
    deliver(*player1, cell_success(ids.front()));  // pushed out by the 21st
    EXPECT_TRUE(answers().empty());
    deliver(*player1, cell_success(ids.back()));
    deliver(*player1, cell_success(ids[1]));
    EXPECT_EQ(answers(), (strings{"ok", "ok"}));
}

// now_ drives the task clock. After 21 s the first task is dropped by update(), but the second,
// exactly 20 s old, stays. Only tasks older than 20 s go.
TEST_F(MasterConsole, TheTickDropsTasksOlderThanTwentySeconds) {
    const std::uint64_t first = command(1, MODULE_CELL_PLAYER, "a", {player1});
    now_ += 1s;
    const std::uint64_t second = command(1, MODULE_CELL_PLAYER, "b", {player1});
    now_ += 20s;  // the first is 21 s old, the second 20 s
    vorn_test::log_capture logs;
    tasks_.update();
    EXPECT_EQ(logs.count("控制台任务超时删除, 任务ID: " + std::to_string(first)), 1u);
    deliver(*player1, cell_success(first));
    deliver(*player1, cell_success(second));
    EXPECT_EQ(answers(), strings{"ok"});
}

// With the console's channel removed, the answers reach nobody, but the success still closes the
// task.
TEST_F(MasterConsole, AnswersForAConsoleThatHasGoneAreDropped) {
    const std::uint64_t task = command(1, MODULE_CELL_PLAYER, "a", {player1});
    channel_mgr::instance().remove_channel(console->ch->get_channel_key());
    deliver(*player1, cell_result(task, "nobody listens"));
    deliver(*player1, cell_success(task));
    EXPECT_EQ(tasks_.task_count(), 0u);
    EXPECT_TRUE(console->nothing_sent());
}

namespace {

// Cell 7 of server 1, game module, runs with scripts started, a master link and a linked router.
class CellConsole : public HandlerTest {
protected:
    void SetUp() override {
        be(CELLAPP_TYPE, 7, 1, MODULE_CELL_GAME);
        start_scripts();
        master = &master_link();
        router = &peer(ROUTERAPP_TYPE, 5, 1);
    }
    linked_peer* master = nullptr;
    linked_peer* router = nullptr;
};

}  // namespace

TEST_F(CellConsole, TheMastersCommandRunsInTheScriptsAndIsAnswered) {
    // The cases run in order with task ids 1 to 6. Replies carry a code, then the id: 202 with the
    // script's text, 201 with none, and 203 when the call fails or its result cannot be sent. For
    // the big cases, 26 + 14 = 40 fits a limit of 40, while 27 + 14 = 41 fails.
    struct command_case {
        std::string text;
        std::uint32_t limit;  // the string hard limit while it runs
        std::string reply;
        std::string line;  // a line it writes, or ""
    };
    const std::vector<command_case> cases = {
        {"status", 0, "202 1 did status", ""},
        {"quiet", 0, "201 2", ""},
        {"zero", 0, "201 3", ""},
        {"fail", 0, "203 4", "world_lua_handler::call_function -- lua_pcall ERROR! return:2 msg: refused"},
        // The result travels with 14 bytes beside it; the frame codec sends no payload over the
        // string hard limit.
        {"big:26", 40, "202 5 " + std::string(26, 'r'), ""},
        {"big:27", 40, "203 6", "error|[Packet] console result over limit, reply failed, module:null bytes:41 limit:40"},
    };
    std::uint64_t task = 0;
    for (const command_case& c : cases) {
        // The payload is built before the per-case limit scope opens, and each scope lasts only
        // one iteration.
        const std::string payload = master_command(1, MODULE_NULL, ++task, c.text);
        vorn_test::str_limit_scope limit(c.limit);
        vorn_test::log_capture logs;
        deliver(*master, payload);
        EXPECT_EQ(reply_text(master->next()), c.reply) << c.text;
        if (!c.line.empty()) {
            EXPECT_EQ(logs.count_leveled(c.line), 1u) << c.line;
        }
    }
    // All six commands reached the scripts, including big:27, whose reply failed after the call.
    EXPECT_EQ(take_script_list("calls"), (strings{"status", "quiet", "zero", "fail", "big:26", "big:27"}));
}

// No script runs for another server, another module, a command code other than 200, or the
// router's link. Only the router's link logs a guard line.
TEST_F(CellConsole, CommandsForOtherTargetsOrFromOtherLinksAreNotRun) {
    vorn_test::log_capture logs;
    deliver(*master, master_command(2, MODULE_NULL, 1, "other server"));
    deliver(*master, master_command(1, MODULE_CELL_PLAYER, 2, "other module"));
    network::io_buffer other_command(0);
    inner_message::write_console_command(other_command, 1, MODULE_NULL, 3, "other command");
    other_command.put(2 + 4 + 1, reinterpret_cast<const std::uint8_t*>("\x00\xc9"), 2);  // 201 instead of 200
    deliver(*master, text_of(other_command));
    deliver(*router, master_command(1, MODULE_NULL, 4, "from a router"));
    EXPECT_TRUE(take_script_list("calls").empty());
    EXPECT_TRUE(master->nothing_sent());
    EXPECT_TRUE(router->nothing_sent());
    EXPECT_EQ(logs.count("[LinkGuard] drop console command -- expected:master link:" + router->ch->get_channel_key()),
              1u);

    // Module 0 and the cell's own module both address it.
    deliver(*master, master_command(1, MODULE_CELL_GAME, 5, "own module"));
    EXPECT_EQ(reply_text(master->next()), "202 5 did own module");
}

// The frame arrives over the socket asynchronously. The test waits until the channel has input
// pending, then update(0) handles it on this thread.
TEST_F(CellConsole, ACommandSentOverTheMasterLinkIsAnsweredOverIt) {
    master->socket->send_frame(master_command(1, MODULE_NULL, 77, "over the wire"));
    ASSERT_TRUE(channel_test::eventually([&] { return master->ch->need_update(); }));
    master->ch->update(0);
    EXPECT_EQ(reply_text(master->next()), "202 77 did over the wire");
}

// A straight message for server 1's game module reaches the scripts, with the sending router as
// its source. The wrong module and the wrong server each log their own target-error line once.
TEST_F(CellConsole, AStraightMessageForThisCellReachesTheScripts) {
    deliver(*router, console_frame(NETWORK_MESSAGE_TYPE_CONSOLE_STRAIGHT, 1, MODULE_CELL_GAME, "announce"));
    EXPECT_EQ(take_script_list("seen"), strings{on(*router, "6|4|1||0||@|nil|announce")});

    vorn_test::log_capture logs;
    deliver(*router, console_frame(NETWORK_MESSAGE_TYPE_CONSOLE_STRAIGHT, 1, MODULE_CELL_CHAT, "x"));
    deliver(*router, console_frame(NETWORK_MESSAGE_TYPE_CONSOLE_STRAIGHT, 2, MODULE_CELL_GAME, "x"));
    EXPECT_EQ(logs.count(std::string("STRAIGHT_CONSOLE_MSG Target Error1:") + '\x04'), 1u);
    EXPECT_EQ(logs.count(std::string("STRAIGHT_CONSOLE_MSG Target Error2:") + '\x01'), 1u);
    // Only a console's straight message is read at all.
    logs.clear();
    // A 7-byte frame that is not a console's straight message is ignored silently, with no log, no
    // script call and no reply.
    deliver(*router, std::string("\x06\x01\x00\x00\x00\x01\x01", 7));
    EXPECT_TRUE(logs.texts().empty());
    EXPECT_TRUE(take_script_list("seen").empty());
    EXPECT_TRUE(router->nothing_sent());
}

// At a limit of 40, "four" gives 2 + 32 + 2 + 4 = 40 and passes, while "five5" gives 41 and is
// dropped, matching "bytes:41 limit:40".
TEST_F(CellConsole, AStraightMessageOverTheStringLimitIsDropped) {
    // Signature (2 + 32 bytes) and content (2 + n) are what the limit is held against.
    const std::string fits = console_frame(NETWORK_MESSAGE_TYPE_CONSOLE_STRAIGHT, 1, MODULE_CELL_GAME, "four");
    const std::string over = console_frame(NETWORK_MESSAGE_TYPE_CONSOLE_STRAIGHT, 1, MODULE_CELL_GAME, "five5");
    vorn_test::str_limit_scope limit(40);
    vorn_test::log_capture logs;
    deliver(*router, over);
    EXPECT_EQ(logs.count_leveled("error|[Packet] straight console content over limit, drop packet, to_server:1 "
                                 "module:game bytes:41 limit:40"),
              1u);
    EXPECT_TRUE(take_script_list("seen").empty());
    deliver(*router, fits);
    EXPECT_EQ(take_script_list("seen"), strings{on(*router, "6|4|1||0||@|nil|four")});
}

// Each pass calls be() to take the next role. A straight message logs one target error, and the
// master's command from a router link is neither guarded nor answered.
TEST_F(HandlerTest, TheMasterAndTheRouterRunNoCellsConsoleWork) {
    for (const COMPONENT_TYPE self : {MASTERAPP_TYPE, ROUTERAPP_TYPE}) {
        be(self, 0, 1);
        linked_peer& from = peer(ROUTERAPP_TYPE, self == MASTERAPP_TYPE ? 5 : 6, 1);
        vorn_test::log_capture logs;
        deliver(from, console_frame(NETWORK_MESSAGE_TYPE_CONSOLE_STRAIGHT, 1, MODULE_NULL, "x"));
        deliver(from, master_command(1, MODULE_NULL, 1, "x"));
        EXPECT_EQ(logs.count(std::string("STRAIGHT_CONSOLE_MSG Target Error1:") + '\x00'), 1u);
        EXPECT_EQ(logs.count("[LinkGuard]"), 0u);
        EXPECT_TRUE(from.nothing_sent());
    }
}
