/*
 * Drives console_task_complete_checker through a fake clock to pin down its task lifecycle. A task
 * holds a commander channel key and a set of target keys. Each mark_one_channel_complete reports
 * one target's outcome, fills in the commander key of an open task, and returns true only when the
 * last target succeeds. A first failure, eviction beyond 20 open tasks, or a timeout found by
 * update removes the task, and each case leaves a log line that the fixture reads back by
 * severity.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "support/log_capture.h"
#include "shared/console_task_complete_checker.h"

using vorn::util::console_task_complete_checker;
using namespace std::chrono_literals;

namespace {

class ConsoleTaskChecker : public ::testing::Test {
protected:
    using clock = console_task_complete_checker::clock;

    // The fake clock starts an hour after its epoch and moves only when a case adds to now_, so
    // timeouts are crossed at exact, known ages.
    clock::time_point now_ = clock::time_point{} + 1h;
    // The checker reads time only through this callable, so every update sees the current now_.
    console_task_complete_checker checker_{[this] { return now_; }};
    vorn_test::log_capture log_;

    // Returns the text of each captured log record at the given severity, in capture order.
    std::vector<std::string> lines_at(severity_level level) const {
        std::vector<std::string> out;
        for (const auto& r : log_.records())
            if (r.level == level) out.push_back(r.text);
        return out;
    }
};

}  // namespace

TEST_F(ConsoleTaskChecker, IdsStartAtOneAndOnlyGrow) {
    // Ids start at 1 and keep rising after tasks finish, so a finished id is not handed out again,
    // as task 3 shows.
    EXPECT_EQ(checker_.create_task("console", {"A"}), 1u);
    EXPECT_EQ(checker_.create_task("console", {"B"}), 2u);
    std::string commander;
    EXPECT_TRUE(checker_.mark_one_channel_complete(1, "A", true, commander));
    EXPECT_FALSE(checker_.mark_one_channel_complete(2, "B", false, commander));
    // Both tasks are gone: task 1 because its only target succeeded, task 2 because its only
    // target failed, which returns false.
    EXPECT_EQ(checker_.task_count(), 0u);
    EXPECT_EQ(checker_.create_task("console", {"C"}), 3u);
}

TEST_F(ConsoleTaskChecker, TwentyOneTasksEvictTheOldest) {
    for (std::uint64_t id = 1; id <= 20; ++id) EXPECT_EQ(checker_.create_task("c" + std::to_string(id), {"A"}), id);
    EXPECT_TRUE(lines_at(warning).empty());

    // The 21st task pushes out the oldest open one, id 1, and logs a warning naming it.
    EXPECT_EQ(checker_.create_task("c21", {"A"}), 21u);
    EXPECT_EQ(checker_.task_count(), 20u);
    EXPECT_EQ(lines_at(warning),
              std::vector<std::string>{"警告! 控制台任务数量超过上限, 删除最早创建的任务, 任务ID: 1"});

    std::string commander;
    // An evicted task is unknown, so the call returns false and leaves commander empty.
    EXPECT_FALSE(checker_.mark_one_channel_complete(1, "A", true, commander));
    EXPECT_EQ(commander, "");
    EXPECT_TRUE(checker_.mark_one_channel_complete(2, "A", true, commander));
    EXPECT_EQ(commander, "c2");

    // With task 2 done, 19 are open: the next creation evicts nothing.
    log_.clear();
    EXPECT_EQ(checker_.create_task("c22", {"A"}), 22u);
    EXPECT_TRUE(lines_at(warning).empty());
    // Tasks 3 to 22 are open, so task 23 makes 21 and evicts task 3, now the oldest.
    EXPECT_EQ(checker_.create_task("c23", {"A"}), 23u);
    EXPECT_EQ(lines_at(warning),
              std::vector<std::string>{"警告! 控制台任务数量超过上限, 删除最早创建的任务, 任务ID: 3"});
    EXPECT_EQ(checker_.task_count(), 20u);
}

TEST_F(ConsoleTaskChecker, LastSuccessCompletesTheTask) {
    const auto id = checker_.create_task("console-1", {"A", "B"});
    std::string commander;
    // A success that is not the last leaves the task open but still reports its commander key.
    EXPECT_FALSE(checker_.mark_one_channel_complete(id, "A", true, commander));
    EXPECT_EQ(commander, "console-1");

    commander.clear();
    EXPECT_FALSE(checker_.mark_one_channel_complete(id, "A", true, commander));  // repeated: no change
    EXPECT_EQ(commander, "console-1");
    // No completion line is logged yet, since B is still outstanding.
    EXPECT_TRUE(lines_at(normal).empty());

    EXPECT_TRUE(checker_.mark_one_channel_complete(id, "B", true, commander));
    EXPECT_EQ(lines_at(normal), std::vector<std::string>{"控制台任务全部完成, 任务ID: 1"});
    EXPECT_EQ(checker_.task_count(), 0u);

    // Calls on a finished task leave the commander string as it was, so callers cannot rely on it
    // being cleared.
    std::string untouched = "kept";
    EXPECT_FALSE(checker_.mark_one_channel_complete(id, "B", true, untouched));
    EXPECT_FALSE(checker_.mark_one_channel_complete(id, "A", false, untouched));
    EXPECT_EQ(untouched, "kept");
}

TEST_F(ConsoleTaskChecker, TargetNamedTwiceAnswersOnce) {
    // Targets are keyed by name, so the duplicate A needs only one answer.
    const auto id = checker_.create_task("console-1", {"A", "B", "A"});
    std::string commander;
    EXPECT_FALSE(checker_.mark_one_channel_complete(id, "A", true, commander));
    EXPECT_TRUE(checker_.mark_one_channel_complete(id, "B", true, commander));
    EXPECT_EQ(lines_at(normal), std::vector<std::string>{"控制台任务全部完成, 任务ID: 1"});
    EXPECT_EQ(checker_.task_count(), 0u);
}

TEST_F(ConsoleTaskChecker, FirstFailureEndsTheTask) {
    const auto id = checker_.create_task("console-1", {"A", "B"});
    std::string commander;
    // A failure returns false, logs the failed key and drops the task at once, even with A still
    // outstanding.
    EXPECT_FALSE(checker_.mark_one_channel_complete(id, "B", false, commander));
    EXPECT_EQ(commander, "console-1");
    EXPECT_EQ(lines_at(normal), std::vector<std::string>{"控制台任务执行失败, 任务ID: 1, 失败的channel_key: B"});
    EXPECT_EQ(checker_.task_count(), 0u);

    std::string untouched;
    EXPECT_FALSE(checker_.mark_one_channel_complete(id, "A", true, untouched));
    EXPECT_EQ(untouched, "");
}

TEST_F(ConsoleTaskChecker, SuccessFromANonTargetOnlyFillsTheCommander) {
    const auto id = checker_.create_task("console-1", {"A"});
    std::string commander;
    // A key outside the targets does not change the task; it only fills in commander, and the task
    // stays open.
    EXPECT_FALSE(checker_.mark_one_channel_complete(id, "Z", true, commander));
    EXPECT_EQ(commander, "console-1");
    EXPECT_EQ(checker_.task_count(), 1u);
    EXPECT_TRUE(checker_.mark_one_channel_complete(id, "A", true, commander));
}

TEST_F(ConsoleTaskChecker, TasksOlderThanTwentyWholeSecondsTimeOut) {
    // Task 1 is created at the start with A answered; tasks 2 and 3 come 5 s later, and task 3 has
    // no targets at all but still waits for the timeout.
    const auto old_id = checker_.create_task("console-1", {"A", "B", "C"});
    std::string commander;
    checker_.mark_one_channel_complete(old_id, "A", true, commander);
    now_ += 5s;
    const auto young_id = checker_.create_task("console-2", {"D"});
    const auto empty_id = checker_.create_task("console-3", {});

    // Age is taken in whole seconds and must exceed 20, so 20.9 s counts as 20 and only 21 s
    // expires the task.
    now_ += 15900ms;  // old: 20.9 s
    checker_.update();
    EXPECT_EQ(checker_.task_count(), 3u);
    EXPECT_TRUE(lines_at(normal).empty());

    now_ += 100ms;  // old: 21 s
    checker_.update();
    EXPECT_EQ(checker_.task_count(), 2u);
    const auto lines = lines_at(normal);
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "控制台任务超时删除, 任务ID: 1, 未完成的channel_keys: ";
    ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    const std::string keys = lines[0].substr(prefix.size());
    // The open keys B and C are each followed by ", " in no fixed order, so both orders are
    // accepted.
    EXPECT_TRUE(keys == "B, C, " || keys == "C, B, ") << keys;

    std::string untouched;
    EXPECT_FALSE(checker_.mark_one_channel_complete(old_id, "B", true, untouched));
    EXPECT_EQ(untouched, "");

    now_ += 5s;  // the two younger tasks: 21 s
    log_.clear();
    checker_.update();
    EXPECT_EQ(checker_.task_count(), 0u);
    auto dropped = lines_at(normal);
    // Sorting removes any dependence on the order in which update visits tasks; the task with no
    // targets logs an empty key list.
    std::sort(dropped.begin(), dropped.end());
    EXPECT_EQ(dropped, (std::vector<std::string>{
                           "控制台任务超时删除, 任务ID: " + std::to_string(young_id) + ", 未完成的channel_keys: D, ",
                           "控制台任务超时删除, 任务ID: " + std::to_string(empty_id) + ", 未完成的channel_keys: "}));
}

TEST_F(ConsoleTaskChecker, UpdateWithoutTasksDoesNothing) {
    checker_.update();
    EXPECT_TRUE(log_.records().empty());
}

TEST(ConsoleTaskCheckerInstance, OneProcessWideChecker) {
    // instance() hands back the same object on every call.
    EXPECT_EQ(&console_task_complete_checker::instance(), &console_task_complete_checker::instance());
}

TEST_F(ConsoleTaskChecker, FindTaskShowsAnOpenTaskAndItsTargets) {
    const std::uint64_t id = checker_.create_task("console", {"A", "B"});
    // find_task exposes the stored record: the commander key and a complete_status map keyed by
    // target name.
    const console_task_complete_checker::task_info* task = checker_.find_task(id);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->commander_channel_key, "console");
    EXPECT_EQ(task->complete_status.count("A"), 1u);
    EXPECT_EQ(task->complete_status.count("C"), 0u);
    EXPECT_EQ(checker_.find_task(id + 1), nullptr);

    std::string commander;
    checker_.mark_one_channel_complete(id, "A", false, commander);
    // Once the failure removes the task, find_task returns null.
    EXPECT_EQ(checker_.find_task(id), nullptr);
}
