/*
 * Exercises server_backtrace and install_crash_handler in forked children whose working directory
 * is a temporary folder, so the parent survives each fault and reads the exit status. Each dump
 * lands in a file named core.<local time> in that folder. parse_dumps splits such a file into
 * dump_block records and fails on any block that is out of shape. The tests check the file name
 * against the dump's time line and the zone set in TZ, and they check the signal recorded. They
 * also check that concurrent dumps stay whole, that the handler exits with status 1, and that
 * nothing is written when the folder is gone.
 */
#include "server/app/crash_dump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/process_runner.h"

namespace vorn {
namespace {

using test::list_dir;
using test::read_text_file;
using test::temp_dir;

// Read through a volatile pointer so that the store is a real fault.
volatile int* volatile g_null_target = nullptr;

// exe is a block's first line, time its whole "Dump Time: " line, signal the caught signal, rank
// the stated frame count and frames the frame lines actually read.
struct dump_block {
    std::string exe;
    std::string time;
    int signal = 0;
    int rank = -1;
    int frames = 0;
};

// Splits a dump file into its dumps; a block whose frame count does not match its rank (an
// interleaved or cut dump) makes the parse fail.
bool parse_dumps(const std::string& text, std::vector<dump_block>& blocks) {
    std::istringstream in(text);
    std::string line;
    const std::regex thread_re(R"(Curr thread: \d+, Catch signal:(\d+))");
    const std::regex rank_re(R"(backtrace rank = (\d+))");
    std::smatch m;
    // Each pass reads one block, and whatever line comes first is taken as the executable. Empty
    // text yields no blocks and success.
    while (std::getline(in, line)) {
        dump_block b;
        b.exe = line;
        if (!std::getline(in, b.time) || b.time.rfind("Dump Time: ", 0) != 0) return false;
        if (!std::getline(in, line) || !std::regex_match(line, m, thread_re)) return false;
        b.signal = std::stoi(m[1]);
        if (!std::getline(in, line) || !std::regex_match(line, m, rank_re)) return false;
        b.rank = std::stoi(m[1]);
        // Reads at most rank lines, each of which must contain "[0x". If rank is 3 but the file
        // ends after 2 frames, frames stays 2 and the parse fails.
        for (; b.frames < b.rank && std::getline(in, line); ++b.frames) {
            if (line.find("[0x") == std::string::npos) return false;
        }
        if (b.frames != b.rank) return false;
        blocks.push_back(b);
    }
    return true;
}

std::vector<std::string> core_files(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& name : list_dir(dir)) {
        if (name.rfind("core.", 0) == 0) names.push_back(name);
    }
    return names;
}

// Runs `body` in a forked child whose working directory is `dir`; returns its wait status.
int in_child(const std::string& dir, void (*body)()) {
    // A chdir failure exits with 100, apart from the body's 0. _exit skips the atexit handlers and
    // stdio flushing the child shares with the test program.
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(100);
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(CrashDump, DumpNameAndContent) {
    temp_dir dir("crash");
    // A lambda without captures converts to the function pointer that in_child takes.
    const int status = in_child(dir.path(), [] { server_backtrace(SIGSEGV); });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const auto names = core_files(dir.path());
    ASSERT_EQ(names.size(), 1u);
    // Local time without zero padding.
    std::smatch m;
    // Month, day and time fields carry no leading zero. The captured numbers are rebuilt into the
    // expected time line, with "-" inside the date, a blank after it and ":" between the time
    // fields.
    ASSERT_TRUE(std::regex_match(names[0], m,
                                 std::regex(R"(core\.(\d{4})-([1-9]\d?)-([1-9]\d?)_(0|[1-9]\d?)_(0|[1-9]\d?)_(0|[1-9]\d?))")))
        << names[0];

    std::vector<dump_block> blocks;
    ASSERT_TRUE(parse_dumps(read_text_file(dir.file(names[0])), blocks));
    ASSERT_EQ(blocks.size(), 1u);
    // The child is a fork of the test program, so its executable path is the one /proc/self/exe
    // gives here.
    EXPECT_EQ(blocks[0].exe, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(blocks[0].time, "Dump Time: " + std::string(m[1]) + "-" + std::string(m[2]) + "-" + std::string(m[3]) +
                                  " " + std::string(m[4]) + ":" + std::string(m[5]) + ":" + std::string(m[6]));
    EXPECT_EQ(blocks[0].signal, SIGSEGV);
    EXPECT_GT(blocks[0].rank, 0);
}

TEST(CrashDump, DumpTimeIsLocalTimeOfTheZoneAtInstall) {
    // The zones span offsets far from UTC in both directions and include a half-hour offset, so a
    // dump that ignored TZ would show a different hour.
    for (const char* zone : {"UTC", "Asia/Shanghai", "Pacific/Kiritimati", "Etc/GMT+12", "America/St_Johns"}) {
        temp_dir dir("crash");
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.path().c_str()) != 0) _exit(100);
            setenv("TZ", zone, 1);
            install_crash_handler();
            // The name from the local time before and after the dump: one of them is right.
            auto name_at = [](std::time_t t) {
                std::tm tm {};
                localtime_r(&t, &tm);
                char name[64];
                std::snprintf(name, sizeof(name), "core.%d-%d-%d_%d_%d_%d", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
                return std::string(name);
            };
            // The second may change during the dump, so both the name before and the name after
            // are written for the parent to accept.
            const std::time_t before = std::time(nullptr);
            server_backtrace(SIGSEGV);
            const std::time_t after = std::time(nullptr);
            std::ofstream("expected") << name_at(before) << "\n" << name_at(after) << "\n";
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << zone;
        const auto names = core_files(dir.path());
        ASSERT_EQ(names.size(), 1u) << zone;
        std::istringstream expected(read_text_file(dir.file("expected")));
        std::string before;
        std::string after;
        expected >> before >> after;
        EXPECT_TRUE(names[0] == before || names[0] == after) << zone << ": " << names[0] << " vs " << before;
    }
}

// Four children dump at the same moment. parse_dumps fails on any interleaved or cut block, and
// the totals across all core files must still come to four.
TEST(CrashDump, ConcurrentDumpsAppendWholeBlocks) {
    temp_dir dir("crash");
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.path().c_str()) != 0) _exit(100);
            server_backtrace(SIGBUS);
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The dumps may fall into one second or two; every dump is whole either way.
    size_t total = 0;
    for (const auto& name : core_files(dir.path())) {
        std::vector<dump_block> blocks;
        EXPECT_TRUE(parse_dumps(read_text_file(dir.file(name)), blocks)) << name;
        for (const auto& b : blocks) EXPECT_EQ(b.signal, SIGBUS);
        total += blocks.size();
    }
    EXPECT_EQ(total, 4u);
}

// Each fault runs after install_crash_handler. The child must exit normally with status 1, not die
// by the signal, and leave exactly one block naming that signal.
TEST(CrashDump, HandlerDumpsAndExitsWithStatusOne) {
    struct crash_case {
        int signal;
        void (*fault)();
    };
    const crash_case cases[] = {
        {SIGSEGV, [] { *g_null_target = 1; }},
        {SIGABRT, [] { abort(); }},
        {SIGFPE, [] { raise(SIGFPE); }},
        {SIGBUS, [] { raise(SIGBUS); }},
    };
    for (const auto& c : cases) {
        temp_dir dir("crash");
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.path().c_str()) != 0) _exit(100);
            install_crash_handler();
            c.fault();
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << "signal " << c.signal;
        EXPECT_EQ(WEXITSTATUS(status), 1) << "signal " << c.signal;

        const auto names = core_files(dir.path());
        ASSERT_EQ(names.size(), 1u) << "signal " << c.signal;
        std::vector<dump_block> blocks;
        ASSERT_TRUE(parse_dumps(read_text_file(dir.file(names[0])), blocks));
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].signal, c.signal);
    }
}

// The folder is removed while it is still the child's working directory, so the dump file cannot
// be created. server_backtrace still returns, the child exits with 0, and no core file appears in
// the parent folder.
TEST(CrashDump, UnwritableDirectoryLeavesNoDump) {
    temp_dir dir("crash");
    const std::string sub = dir.file("gone");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    // The working directory is removed under the process: the dump cannot be created.
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(sub.c_str()) != 0 || rmdir(sub.c_str()) != 0) _exit(100);
        server_backtrace(SIGSEGV);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(core_files(dir.path()).empty());
}

}  // namespace
}  // namespace vorn
