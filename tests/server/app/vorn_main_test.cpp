/*
 * Checks the process entry's helpers: vorn_parse_command_line turns argv into a run mode and
 * configuration path, writing help, version or usage text to the given streams;
 * start_failure_status maps a failed start code to an exit status; map_large_blocks_apart changes
 * how large heap blocks are placed. The parse helper builds a null-terminated argv with a program
 * name in front, so each case lists only the options.
 */
#include "server/app/vorn_main.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include <sstream>
#include <vector>

namespace vorn {
namespace {

struct parsed {
    vorn_command_line cmd;
    std::string out;
    std::string err;
};

// Takes the vector by value because argv points into its strings, which must outlive the call;
// "prog" stands for argv[0].
parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "prog");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::ostringstream out;
    std::ostringstream err;
    parsed p;
    p.cmd = vorn_parse_command_line(static_cast<int>(args.size()), argv.data(), out, err);
    p.out = out.str();
    p.err = err.str();
    return p;
}

TEST(VornCommandLine, ModeChoice) {
    struct mode_case {
        std::vector<std::string> args;
        vorn_run_mode mode;
        bool usage_on_err;
    };
    // Console wins over daemon in either order; help and version end with mode finished and an
    // empty error stream; with no mode given the usage goes to the error stream and the mode is
    // finished.
    const mode_case cases[] = {
        {{"-c"}, vorn_run_mode::console, false},
        {{"--console"}, vorn_run_mode::console, false},
        {{"-d"}, vorn_run_mode::daemon, false},
        {{"--daemon", "--with-config", "x.xml"}, vorn_run_mode::daemon, false},
        {{"-c", "-d"}, vorn_run_mode::console, false},
        {{"-d", "-c"}, vorn_run_mode::console, false},
        {{"-h", "-d"}, vorn_run_mode::finished, false},
        {{"-v", "-c"}, vorn_run_mode::finished, false},
        {{}, vorn_run_mode::finished, true},
        {{"--with-config", "x.xml"}, vorn_run_mode::finished, true},
    };
    for (const auto& c : cases) {
        const parsed p = parse(c.args);
        const std::string what = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(p.cmd.mode, c.mode) << what;
        EXPECT_EQ(!p.err.empty(), c.usage_on_err) << what;
        if (c.usage_on_err) {
            EXPECT_EQ(p.err.rfind("Allowed options:\n", 0), 0u) << p.err;
        }
    }
}

TEST(VornCommandLine, HelpAndVersionTexts) {
    const parsed help = parse({"--help"});
    EXPECT_EQ(help.out.rfind("Allowed options:\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("General options:"), std::string::npos);
    EXPECT_NE(help.out.find("Setting options:"), std::string::npos);
    EXPECT_EQ(help.err, "");
    // The option list and the extra line feed after it.
    EXPECT_EQ(help.out.substr(help.out.size() - 2), "\n\n");

    const parsed version = parse({"-v"});
    EXPECT_EQ(version.out, "version 2.6.3_release\n");
    EXPECT_EQ(version.cmd.mode, vorn_run_mode::finished);
}

TEST(VornCommandLine, ConfigurationPathLosesEveryDoubleQuote) {
    struct path_case {
        std::string given;
        std::string kept;
    };
    // Every double quote is removed wherever it stands; single quotes and blanks, leading and
    // trailing ones too, are kept, so two quotes alone give an empty path.
    const path_case cases[] = {
        {"\"conf/router.xml\"", "conf/router.xml"},
        {"co\"nf/\"rou\"ter.xml", "conf/router.xml"},
        {"./conf/router.xml", "./conf/router.xml"},
        {"\"\"", ""},
        {"it's 'single'.xml", "it's 'single'.xml"},
        {" spaced name.xml ", " spaced name.xml "},
    };
    for (const auto& c : cases) EXPECT_EQ(parse({"-c", "--with-config", c.given}).cmd.config_file, c.kept) << c.given;
    EXPECT_EQ(parse({"-c"}).cmd.config_file, "");
}

TEST(VornCommandLine, RejectedArgumentsThrow) {
    for (const auto& args : std::vector<std::vector<std::string>> {
             {"--bogus"}, {"-c", "--with-config"}, {"-q"}, {"--help=1"}, {"--with-config", "a", "--with-config", "b"}}) {
        EXPECT_ANY_THROW(parse(args)) << args[0];
    }
}

TEST(VornMain, FailedStartNeverExitsWithZero) {
    struct status_case {
        int code;
        int status;
    };
    // Codes 1 to 255 pass through; the negative codes here and 256 and 512 become 1, because an
    // exit status keeps only the low 8 bits and theirs would read as 0; 257 is kept since its low
    // byte is 1.
    const status_case cases[] = {{7, 7}, {11, 11}, {23, 23}, {255, 255}, {-1, 1}, {-7, 1}, {256, 1}, {512, 1}, {257, 257}};
    for (const auto& c : cases) {
        const int status = start_failure_status(c.code);
        EXPECT_EQ(status, c.status) << c.code;
        EXPECT_NE(status & 0xff, 0) << c.code;
    }
}

// Blocks of 64 KiB and more get mappings of their own, given back when freed even while smaller
// blocks allocated between them stay (as the read buffers of destroyed connection handlers do).
TEST(VornMain, LargeBlocksAreGivenBackWhenFreed) {
    map_large_blocks_apart();
    // The second field of /proc/self/statm is the resident size in pages; times the page size,
    // divided by 1024, gives KiB.
    const auto resident_kib = [] {
        std::ifstream statm("/proc/self/statm");
        std::size_t size = 0, resident = 0;
        statm >> size >> resident;
        return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
    };
    // 65544 bytes is just above 64 KiB; 200 × 65544 = 13,108,800 bytes, about 12.5 MiB, hence the
    // 12 MiB floor below.
    constexpr std::size_t kBlocks = 200;  // 200 read buffers: 13 MiB
    std::vector<void*> large, small;
    const std::size_t before = resident_kib();
    for (std::size_t i = 0; i < kBlocks; ++i) {
        large.push_back(std::calloc(1, 65544));
        // Writing every byte makes the pages resident, so the measurement sees them.
        std::memset(large.back(), 1, 65544);
        // A small block after each large one keeps the large blocks from lying at the heap top,
        // where freeing alone could return them.
        small.push_back(std::malloc(64));
    }
    const std::size_t full = resident_kib();
    EXPECT_GE(full, before + 12 * 1024);
    for (void* block : large) std::free(block);
    // Measured while the small blocks are still held: under 2 MiB above the start means the large
    // blocks' memory went back to the system.
    EXPECT_LT(resident_kib(), before + 2 * 1024) << "before " << before << " KiB, full " << full << " KiB";
    for (void* block : small) std::free(block);
}

}  // namespace
}  // namespace vorn
