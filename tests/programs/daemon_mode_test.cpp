// Daemon mode: detaching, the daemon's process state, its stop, its crash dump and its failed
// start. The test runs the program under a child subreaper to see the detached process end.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "programs/program_fixture.h"
#include "support/process_runner.h"

namespace vorn::test {
namespace {

constexpr milliseconds kTimeout {5000};

uint64_t bit(int sig) { return 1ULL << (sig - 1); }

// Crash dumps in `dir` ("core.<Y>-<M>-<D>_<h>_<m>_<s>"; a kernel core file does not match).
std::vector<std::string> crash_dumps(const std::string& dir) {
    std::vector<std::string> dumps;
    for (const auto& name : list_dir(dir)) {
        if (std::regex_match(name, std::regex(R"(core\.\d{4}-\d{1,2}-\d{1,2}_\d{1,2}_\d{1,2}_\d{1,2})"))) dumps.push_back(name);
    }
    return dumps;
}

class DaemonMode : public ::testing::TestWithParam<std::string> {
protected:
    // Launches the daemon with a valid configuration; returns its pid once it has started.
    pid_t launch() {
        // A fresh log directory, so that the start of this daemon is not read from an older log.
        std::filesystem::remove_all(runner.file("logs"));
        write_text_file(runner.file("conf.xml"),
                        config_xml({component_name_of(GetParam()), "game", 1, 1, runner.file("logs")}, redis));
        runner.start_detached({"--daemon", "--with-config", "conf.xml"});
        // The launching process and the intermediate one both end with status 1 at once; the
        // daemon is then the one process left under the subreaper.
        if (!runner.wait_ended(2, kTimeout)) {
            ADD_FAILURE() << "the launcher did not detach";
            return -1;
        }
        for (size_t i = 0; i < 2; ++i) {
            const exit_info info = exit_info::from_wait_status(runner.ended()[i].second);
            EXPECT_TRUE(info.exited && info.code == 1) << "forking process " << i << ": " << info;
        }
        pid_t daemon = -1;
        runner.wait_for(
            [&] {
                const auto children = runner.adopted();
                if (children.size() == 1) daemon = children[0];
                return daemon > 0;
            },
            kTimeout);
        if (daemon <= 0) {
            ADD_FAILURE() << "no detached process";
            return -1;
        }
        EXPECT_TRUE(runner.wait_for([&] { return in_signal_wait(daemon); }, kTimeout)) << "daemon did not start";
        return daemon;
    }

    std::string log_text() {
        const auto logs = files_with_suffix(runner.file("logs"), ".log");
        return logs.empty() ? std::string() : read_text_file(logs[0]);
    }

    vorn_test::redis_server redis;
    process_runner runner {program_path(GetParam())};
};

TEST_P(DaemonMode, DetachesWithItsStateAndStopsOnSigterm) {
    const pid_t daemon = launch();
    ASSERT_GT(daemon, 0);

    // New session, same working directory, standard descriptors on /dev/null, umask 022.
    EXPECT_EQ(proc_link(daemon, "cwd"), runner.dir());
    for (const char* fd : {"fd/0", "fd/1", "fd/2"}) EXPECT_EQ(proc_link(daemon, fd), "/dev/null") << fd;
    EXPECT_EQ(proc_status_field(daemon, "Umask"), "0022");
    const std::string stat = read_text_file("/proc/" + std::to_string(daemon) + "/stat");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(stat, m, std::regex(R"(\) \S+ (\d+) (\d+) (\d+))")));
    EXPECT_NE(std::stol(m[3]), static_cast<long>(daemon)) << "not a session leader after the second fork";
    EXPECT_NE(std::stol(m[3]), static_cast<long>(getsid(0))) << "a session of its own";

    // Every thread blocks SIGTERM and SIGHUP; the main thread leaves SIGINT and SIGQUIT to their
    // default action (while it waits in sigwait the kernel shows the awaited ones unblocked).
    const size_t least = GetParam() == "cell" ? 3 : GetParam() == "master" ? 2 : 1;
    EXPECT_GE(thread_count(daemon), least);
    const auto masks = thread_signal_masks(daemon);
    ASSERT_FALSE(masks.empty());
    EXPECT_FALSE(masks[0] & bit(SIGINT));
    EXPECT_FALSE(masks[0] & bit(SIGQUIT));
    for (size_t i = 1; i < masks.size(); ++i) {
        EXPECT_TRUE(masks[i] & bit(SIGTERM)) << "thread " << i;
        EXPECT_TRUE(masks[i] & bit(SIGHUP)) << "thread " << i;
    }

    ASSERT_EQ(kill(daemon, SIGHUP), 0);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(runner.wait_adopted_exit(daemon, milliseconds(50))) << "SIGHUP stopped the daemon";

    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    const auto info = runner.wait_adopted_exit(daemon, kTimeout);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->exited) << *info;
    EXPECT_EQ(info->code, 0);
    EXPECT_NE(log_text().find("程序正常退出"), std::string::npos);
    // Nothing reached the launcher's standard output or error.
    EXPECT_EQ(runner.out(), "");
    EXPECT_EQ(runner.err(), "");
    EXPECT_TRUE(files_with_suffix(runner.dir(), "startup_error.log").empty());
}

TEST_P(DaemonMode, SegmentationFaultWritesACrashDumpAndEndsWithOne) {
    const pid_t daemon = launch();
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(kill(daemon, SIGSEGV), 0);
    const auto info = runner.wait_adopted_exit(daemon, kTimeout);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->exited) << *info;
    EXPECT_EQ(info->code, 1);

    const auto dumps = crash_dumps(runner.dir());
    ASSERT_EQ(dumps.size(), 1u);
    const auto lines = lines_of(read_text_file(runner.file(dumps[0])));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], runner.exe());
    EXPECT_EQ(lines[1].rfind("Dump Time: ", 0), 0u);
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(Curr thread: \d+, Catch signal:11)"))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(backtrace rank = \d+)"))) << lines[3];
    EXPECT_NE(log_text().find("Crash! !!!!!!!!!!!!!!!!!!!!!!!!!!"), std::string::npos);
}

TEST_P(DaemonMode, FailedStartEndsWithItsCodeAndADaemonLine) {
    runner.start_detached({"-d", "--with-config", "missing.xml"});
    // The launcher, the intermediate process and the daemon end, in an order that depends on
    // scheduling: the two forking ones with 1, the daemon with the start's code.
    ASSERT_TRUE(runner.wait_ended(3, kTimeout));
    std::multiset<int> codes;
    for (const auto& ended : runner.ended()) {
        const exit_info info = exit_info::from_wait_status(ended.second);
        EXPECT_TRUE(info.exited) << info;
        codes.insert(info.code);
    }
    EXPECT_EQ(codes, (std::multiset<int> {1, 1, 7}));
    EXPECT_EQ(runner.out(), "");
    const std::string line = read_text_file(runner.file("startup_error.log"));
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )" + GetParam() +
                                                  R"( ret=7 reason=daemon: serverapp::start\(\) failed config=)" +
                                                  runner.dir() + "/missing\\.xml\n")))
        << line;
}

TEST_P(DaemonMode, CrashDuringTheStartStillDumpsAndEndsWithOne) {
    // The signal lands somewhere in the start (allocator, logger, thread creation): the
    // handler must neither hang nor die on the state it interrupted.
    write_text_file(runner.file("conf.xml"),
                    config_xml({component_name_of(GetParam()), "game", 1, 1, runner.file("logs")}, redis));
    for (int delay_ms : {0, 1, 2, 4, 8, 16}) {
        runner.start_detached({"--daemon", "--with-config", "conf.xml"});
        ASSERT_TRUE(runner.wait_ended(2, kTimeout));
        pid_t daemon = -1;
        // Once SIGSEGV is caught the crash handler is in place.
        ASSERT_TRUE(runner.wait_for(
            [&] {
                const auto children = runner.adopted();
                if (children.size() != 1) return false;
                const std::string caught = proc_status_field(children[0], "SigCgt");
                if (caught.empty() || (std::stoull(caught, nullptr, 16) & bit(SIGSEGV)) == 0) return false;
                daemon = children[0];
                return true;
            },
            kTimeout));
        std::this_thread::sleep_for(milliseconds(delay_ms));
        ASSERT_EQ(kill(daemon, SIGSEGV), 0);
        const auto info = runner.wait_adopted_exit(daemon, kTimeout);
        ASSERT_TRUE(info) << "delay " << delay_ms;
        EXPECT_TRUE(info->exited && info->code == 1) << "delay " << delay_ms << ": " << *info;
        const auto dumps = crash_dumps(runner.dir());
        EXPECT_FALSE(dumps.empty()) << "delay " << delay_ms;
        for (const auto& name : dumps) std::remove(runner.file(name).c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, DaemonMode, ::testing::ValuesIn(program_names()));

class DaemonSignals : public DaemonMode {};

TEST_P(DaemonSignals, CrashSignalsAndUnhandledStops) {
    struct signal_case {
        int sig;
        bool dump;  // crash handler: dump and status 1
    };
    for (const signal_case c : {signal_case {SIGBUS, true}, signal_case {SIGFPE, true}, signal_case {SIGABRT, true},
                                signal_case {SIGINT, false}, signal_case {SIGQUIT, false}}) {
        const pid_t daemon = launch();
        ASSERT_GT(daemon, 0);
        ASSERT_EQ(kill(daemon, c.sig), 0);
        const auto info = runner.wait_adopted_exit(daemon, kTimeout);
        ASSERT_TRUE(info) << "signal " << c.sig;
        if (c.dump) {
            EXPECT_TRUE(info->exited && info->code == 1) << "signal " << c.sig << ": " << *info;
        } else {
            // Neither blocked nor handled in daemon mode: the default action, no orderly stop.
            EXPECT_FALSE(info->exited) << "signal " << c.sig << ": " << *info;
            EXPECT_EQ(info->signal, c.sig);
        }
        const auto dumps = crash_dumps(runner.dir());
        EXPECT_EQ(!dumps.empty(), c.dump) << "signal " << c.sig;
        for (const auto& name : dumps) std::remove(runner.file(name).c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Router, DaemonSignals, ::testing::Values("router"));

}  // namespace
}  // namespace vorn::test
