// The command line of the three programs, run as real processes.
#include <gtest/gtest.h>

#include "programs/program_fixture.h"
#include "support/process_runner.h"

namespace vorn::test {
namespace {

class CommandLine : public ::testing::TestWithParam<std::string> {
protected:
    process_runner runner {program_path(GetParam())};
};

TEST_P(CommandLine, HelpPrintsTheOptionListAndEndsWithZero) {
    // Help wins over the mode options: nothing is started and nothing detaches.
    for (const auto& args : std::vector<std::vector<std::string>> {{"--help"}, {"-h"}, {"--help", "--daemon"},
                                                                   {"-c", "-h", "--with-config", "none.xml"}}) {
        const exit_info info = runner.run(args);
        ASSERT_TRUE(info.exited) << info;
        EXPECT_EQ(info.code, 0);
        for (const char* text : {"Allowed options", "General options", "Setting options", "-h [ --help ]",
                                 "produce help message", "-v [ --version ]", "print version string",
                                 "-c [ --console ]", "run as console application", "-d [ --daemon ]",
                                 "run as daemon", "--with-config arg", "set config file"}) {
            EXPECT_NE(runner.out().find(text), std::string::npos) << text << " in\n" << runner.out();
        }
        EXPECT_EQ(runner.err(), "");
    }
    EXPECT_TRUE(files_with_suffix(runner.dir(), ".log").empty());
}

TEST_P(CommandLine, VersionText) {
    for (const auto& args : std::vector<std::vector<std::string>> {{"--version"}, {"-v"}, {"-v", "-c"}}) {
        const exit_info info = runner.run(args);
        ASSERT_TRUE(info.exited) << info;
        EXPECT_EQ(info.code, 0);
        EXPECT_EQ(runner.out(), "version 2.6.3_release\n");
        EXPECT_EQ(runner.err(), "");
    }
}

TEST_P(CommandLine, NoModePrintsTheOptionListOnStandardError) {
    write_text_file(runner.file("conf.xml"), config_xml({component_name_of(GetParam())}));
    for (const auto& args : std::vector<std::vector<std::string>> {{}, {"--with-config", "conf.xml"}}) {
        const exit_info info = runner.run(args);
        ASSERT_TRUE(info.exited) << info;
        EXPECT_EQ(info.code, 0);
        EXPECT_EQ(runner.out(), "");
        EXPECT_NE(runner.err().find("Allowed options"), std::string::npos) << runner.err();
        EXPECT_NE(runner.err().find("--with-config arg"), std::string::npos) << runner.err();
    }
    // No application was built: no log and no start error line.
    EXPECT_TRUE(files_with_suffix(runner.dir(), ".log").empty());
}

TEST_P(CommandLine, RejectedArgumentEndsWithStatusOne) {
    for (const auto& args : std::vector<std::vector<std::string>> {
             {"--bogus"}, {"-c", "--with-config"}, {"-x"}, {"--version=3"}}) {
        const exit_info info = runner.run(args);
        ASSERT_TRUE(info.exited) << info;
        EXPECT_EQ(info.code, 1) << args[0];
        EXPECT_EQ(runner.err().rfind("exception: ", 0), 0u) << runner.err();
        EXPECT_EQ(runner.out(), "");
    }
    // A command-line error knows no configuration path: no start error log line.
    EXPECT_TRUE(files_with_suffix(runner.dir(), ".log").empty());
}

TEST_P(CommandLine, ConsoleWinsOverDaemon) {
    // In console mode a failed start prints its code and the launched process itself ends with
    // it; a daemon would have detached and ended with 1 at once.
    for (const auto& args : std::vector<std::vector<std::string>> {{"-c", "-d", "--with-config", "missing.xml"},
                                                                   {"--daemon", "--console", "--with-config", "missing.xml"}}) {
        const exit_info info = runner.run(args);
        ASSERT_TRUE(info.exited) << info;
        EXPECT_EQ(info.code, 7);
        EXPECT_TRUE(has_line(runner.out(), "start fail:7")) << runner.out();
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, CommandLine, ::testing::ValuesIn(program_names()));

}  // namespace
}  // namespace vorn::test
