// A started program in console mode: signals, signal masks, the log directory and the first
// record, and the orderly stop.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "programs/program_fixture.h"
#include "support/process_runner.h"

namespace vorn::test {
namespace {

constexpr milliseconds kStartTimeout {5000};

uint64_t bit(int sig) { return 1ULL << (sig - 1); }

class ConsoleMode : public ::testing::TestWithParam<std::string> {
protected:
    void start_console() {
        write_text_file(runner.file("conf.xml"),
                        config_xml({component_name_of(GetParam()), "game", 1, 1, runner.file("logs")}, redis));
        runner.start({"--console", "--with-config", "conf.xml"});
        ASSERT_TRUE(runner.wait_stderr("boost logger initialized.", kStartTimeout)) << runner.err();
        ASSERT_TRUE(runner.wait_for([&] { return in_signal_wait(runner.pid()); }, kStartTimeout));
    }

    vorn_test::redis_server redis;
    process_runner runner {program_path(GetParam())};
};

TEST_P(ConsoleMode, EachStopSignalEndsWithAnOrderlyStopAndStatusZero) {
    for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
        start_console();
        runner.send_signal(sig);
        const exit_info info = runner.wait();
        ASSERT_TRUE(info.exited) << "signal " << sig << ": " << info;
        EXPECT_EQ(info.code, 0) << "signal " << sig;
        const std::string& err = runner.err();
        const size_t exit_line = err.find("程序正常退出");
        ASSERT_NE(exit_line, std::string::npos) << err;
        // stop() after the loop, then again from the destructor.
        EXPECT_EQ(count_of(err.substr(exit_line), "程序开始退出"), 2u) << err;
        EXPECT_EQ(runner.out(), "");
    }
}

TEST_P(ConsoleMode, SighupDoesNotStopTheProgram) {
    start_console();
    for (int i = 0; i < 3; ++i) {
        runner.send_signal(SIGHUP);
        std::this_thread::sleep_for(milliseconds(30));
    }
    // Several at once: at most one stays pending, the drain takes it.
    for (int i = 0; i < 5; ++i) runner.send_signal(SIGHUP);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_TRUE(runner.running());
    EXPECT_EQ(runner.err().find("程序正常退出"), std::string::npos);

    runner.send_signal(SIGHUP);
    runner.send_signal(SIGTERM);
    const exit_info info = runner.wait();
    ASSERT_TRUE(info.exited) << info;
    EXPECT_EQ(info.code, 0);
}

TEST_P(ConsoleMode, EveryOtherThreadBlocksEverySignal) {
    start_console();
    // Started: the cell runs its tick thread and the backstage worker, the master its tick.
    const size_t least = GetParam() == "cell" ? 3 : GetParam() == "master" ? 2 : 1;
    EXPECT_GE(thread_count(runner.pid()), least);
    // The main thread is not checked: while it waits in sigwait the kernel shows the awaited
    // signals unblocked.
    const auto masks = thread_signal_masks(runner.pid());
    for (size_t i = 1; i < masks.size(); ++i) {
        for (int sig = 1; sig < 32; ++sig) {
            if (sig == SIGKILL || sig == SIGSTOP) continue;
            EXPECT_TRUE(masks[i] & bit(sig)) << "thread " << i << " signal " << sig;
        }
    }
    runner.send_signal(SIGTERM);
    EXPECT_EQ(runner.wait().code, 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, ConsoleMode, ::testing::ValuesIn(program_names()));

// The log directory by component type, module, group and id, and its first record.
TEST(LogDirectory, NamedByTypeGroupModuleAndId) {
    struct dir_case {
        const char* program;
        config_spec spec;       // logpath filled in per run
        std::string directory;  // under the log path; "" : the executable's directory
    };
    const dir_case cases[] = {
        {"router", {"routerapp", "null", 3, 7}, "/logs/group3/logs_routerapp_7"},
        {"cell", {"cellapp", "battle", 2, 11}, "/logs/group2/logs_cellapp_battle_11"},
        {"cell", {"cellapp", "Cross_Faction", 1, 4}, "/logs/cross1/logs_cellapp_cross_faction_4"},
        {"cell", {"cellapp", "cross_event", 5, 6}, "/logs/group5/logs_cellapp_cross_event_6"},
        {"cell", {"CELLAPP", "no_such_module", 0, 0}, "/logs/group0/logs_cellapp_null_0"},
        {"master", {"masterapp", "null", 9, 2}, "/logs/logs_masterapp"},
        {"router", {"gatewayapp", "null", 3, 5}, "/logs/logs_gatewayapp_5"},
        // Any other type has no directory text: the logger falls back to the executable's.
        {"router", {"console", "null", 3, 5}, ""},
    };
    vorn_test::redis_server redis;
    for (const auto& c : cases) {
        process_runner runner(program_path(c.program));
        config_spec spec = c.spec;
        spec.logpath = runner.file("logs");
        write_text_file(runner.file("conf.xml"), config_xml(spec, redis));
        runner.start({"-c", "--with-config", "conf.xml"});
        ASSERT_TRUE(runner.wait_stderr("boost logger initialized.", kStartTimeout)) << c.directory << runner.err();
        runner.send_signal(SIGTERM);
        ASSERT_EQ(runner.wait().code, 0) << c.directory;

        const std::string dir = c.directory.empty() ? runner.dir() : runner.dir() + c.directory;
        const auto logs = files_with_suffix(dir, ".log");
        ASSERT_EQ(logs.size(), 1u) << dir;
        EXPECT_EQ(logs[0].substr(0, dir.size() + 1), dir + "/");
        const auto lines = lines_of(read_text_file(logs[0]));
        ASSERT_FALSE(lines.empty()) << logs[0];
        EXPECT_EQ(lines[0].rfind("1 [", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find("] [normal] ["), std::string::npos) << lines[0];
        const std::string first = "] [] [] boost logger initialized.";
        ASSERT_GE(lines[0].size(), first.size());
        EXPECT_EQ(lines[0].substr(lines[0].size() - first.size()), first) << lines[0];
        EXPECT_EQ(count_of(read_text_file(logs[0]), "程序正常退出"), 1u);
    }
}

}  // namespace
}  // namespace vorn::test
