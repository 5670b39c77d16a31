// A start that fails: exit status, "start fail:" line and the start error log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <regex>

#include "programs/program_fixture.h"
#include "support/process_runner.h"

namespace vorn::test {
namespace {

// One start error log line, without its line feed.
std::string line_pattern(const std::string& program, int code, const std::string& reason, const std::string& config) {
    // Escapes every regex metacharacter so the program, reason and path match literally, e.g.
    // "serverapp::start()" becomes "serverapp::start\(\)".
    auto quote = [](const std::string& s) { return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); };
    // The leading digits match any timestamp of that shape, so the line matches whenever the test
    // runs.
    return R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )" + quote(program) + " ret=" + std::to_string(code) +
           " reason=" + quote(reason) + " config=" + quote(config);
}

// Runs once per name from program_names(), and each test gets a fresh runner for that program.
class StartFailure : public ::testing::TestWithParam<std::string> {
protected:
    std::string program() const { return GetParam(); }
    std::string error_log() const { return read_text_file(runner.file("startup_error.log")); }

    process_runner runner {program_path(GetParam())};
};

TEST_P(StartFailure, BadConfigurationEndsWithServerConfigError) {
    struct config_case {
        const char* what;
        const char* file;
        const char* text;  // null: the file is not created
    };
    const config_case cases[] = {
        {"missing file", "missing.xml", nullptr},
        {"malformed XML", "broken.xml", "<serverapp><general><component_name>routerapp</general>"},
        {"empty file", "empty.xml", ""},
        {"no component name", "noname.xml", "<serverapp><general><component_id>1</component_id></general></serverapp>"},
    };
    // All cases share one runner and so one error log, which gains a line per case; the patterns
    // are joined in the same order.
    std::string expected;
    for (const auto& c : cases) {
        // Only the missing-file case skips this; the empty-file case writes an empty file.
        if (c.text != nullptr) write_text_file(runner.file(c.file), c.text);
        // The config is named relatively, yet the expected line below holds the full path
        // runner.file(c.file).
        const exit_info info = runner.run({"--console", "--with-config", c.file});
        ASSERT_TRUE(info.exited) << c.what << ": " << info;
        EXPECT_EQ(info.code, 7) << c.what;
        EXPECT_TRUE(has_line(runner.out(), "start fail:7")) << c.what << ": " << runner.out();
        // Records written before the logger exists go nowhere: the code is all that is printed.
        EXPECT_EQ(runner.out(), "start fail:7\n") << c.what;
        EXPECT_EQ(runner.err(), "") << c.what;
        expected += line_pattern(program(), 7, "console: serverapp::start() failed", runner.file(c.file)) + "\n";
    }
    // One line per failed start, appended.
    EXPECT_TRUE(std::regex_match(error_log(), std::regex(expected))) << error_log();
}

TEST_P(StartFailure, NoConfigurationPathWritesNoLine) {
    // "-c" with no config path still fails with code 7.
    const exit_info info = runner.run({"-c"});
    ASSERT_TRUE(info.exited) << info;
    EXPECT_EQ(info.code, 7);
    EXPECT_TRUE(has_line(runner.out(), "start fail:7")) << runner.out();
    // The directory holds exactly the program, so no error log or other file was created.
    EXPECT_TRUE(list_dir(runner.dir()) == std::vector<std::string> {program()}) << "only the program in its dir";
}

TEST_P(StartFailure, QuotesAreErasedAndRelativePathsStayRelative) {
    const std::string sub = runner.file("work");
    // The later launch runs from this directory, so "./conf.xml" resolves inside it.
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    // The quotes are placed so that erasing every one of them leaves ../missing.xml.
    const exit_info info = runner.run({"-c", "--with-config", "\"../mi\"ss\"ing.xml\""});
    ASSERT_TRUE(info.exited) << info;
    EXPECT_EQ(info.code, 7);
    // Made absolute against the working directory for the log line only; "../" stays.
    EXPECT_TRUE(std::regex_match(
        error_log(), std::regex(line_pattern(program(), 7, "console: serverapp::start() failed", runner.dir() + "/../missing.xml") + "\n")))
        << error_log();

    // The same relative path resolves against the working directory of the launch.
    vorn_test::redis_server redis;
    // Gives this program a working config inside the launch directory, so the start can get past
    // config loading.
    write_text_file(sub + "/conf.xml", config_xml({component_name_of(program()), "null", 1, 1, sub + "/logs"}, redis));
    runner.start({"-c", "--with-config", "\"./conf.xml\""}, sub);
    // Signals are blocked before the start: one sent now waits for the signal loop.
    ASSERT_TRUE(runner.wait_stderr("boost logger initialized.", kExpectedWithin)) << runner.err();
    runner.send_signal(SIGTERM);
    const exit_info stopped = runner.wait();
    ASSERT_TRUE(stopped.exited) << stopped;
    // A SIGTERM stop exits with code 0, unlike the failed starts above.
    EXPECT_EQ(stopped.code, 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, StartFailure, ::testing::ValuesIn(program_names()));

// Where the start error log goes, as "vorn.env" beside the executable says.
TEST(StartErrorLogLocation, EnvironmentFileChoosesDirectoryAndName) {
    // elsewhere is a valid other directory; plain_file is a regular file for the case that names a
    // file as the directory.
    temp_dir elsewhere("sel_dir");
    const std::string plain_file = elsewhere.file("plain");
    write_text_file(plain_file, "");
    struct location_case {
        const char* what;
        std::string env;           // text of vorn.env; empty: no file
        std::string expected_path;  // "" : beside the executable, "startup_error.log"
        std::string name = "startup_error.log";
    };
    // Bad values fall back to the default place and name; names of 128 characters are taken, 129
    // are not.
    const location_case cases[] = {
        {"no environment file", "", ""},
        {"valid directory and name", "START_ERROR_DIR=" + elsewhere.path() + "\nSTART_ERROR_FILE=my-errors.log\n",
         elsewhere.path(), "my-errors.log"},
        {"trimmed, last line wins", "  START_ERROR_DIR = /nonexistent \nSTART_ERROR_DIR=" + elsewhere.path() + "  \r\n",
         elsewhere.path()},
        {"relative directory", "START_ERROR_DIR=relative/dir\n", ""},
        {"directory is a file", "START_ERROR_DIR=" + plain_file + "\n", ""},
        {"empty values", "START_ERROR_DIR=\nSTART_ERROR_FILE=\n", ""},
        {"name with a slash", "START_ERROR_FILE=a/b.log\n", ""},
        {"name ..", "START_ERROR_FILE=..\n", ""},
        {"name of 129 characters", "START_ERROR_FILE=" + std::string(129, 'n') + "\n", ""},
        {"name of 128 characters", "START_ERROR_FILE=" + std::string(128, 'n') + "\n", "", std::string(128, 'n')},
        {"commented out", "# START_ERROR_FILE=x.log\n", ""},
    };
    // A new runner per case gives each a fresh directory; only elsewhere is shared across cases.
    for (const auto& c : cases) {
        process_runner runner(program_path("router"));
        if (!c.env.empty()) write_text_file(runner.file("vorn.env"), c.env);
        const std::string dir = c.expected_path.empty() ? runner.dir() : c.expected_path;
        const std::string target = dir + "/" + c.name;
        // The log is appended to, so a line left in elsewhere by an earlier case would stop
        // regex_match from seeing one line.
        std::remove(target.c_str());

        const exit_info info = runner.run({"-c", "--with-config", "missing.xml"});
        ASSERT_TRUE(info.exited) << c.what << ": " << info;
        EXPECT_EQ(info.code, 7) << c.what;
        EXPECT_TRUE(std::regex_match(read_text_file(target),
                                     std::regex(line_pattern("router", 7, "console: serverapp::start() failed",
                                                             runner.file("missing.xml")) +
                                                "\n")))
            << c.what << ": " << target;
        // When the log goes elsewhere or under another name, the default file beside the
        // executable must hold nothing.
        if (!c.expected_path.empty() || c.name != "startup_error.log") {
            EXPECT_EQ(read_text_file(runner.file("startup_error.log")), "") << c.what;
        }
        // Clears elsewhere for the next case that writes there.
        std::remove(target.c_str());
    }
}

TEST(StartErrorLogLocation, OverlongLineIsCut) {
    process_runner runner(program_path("cell"));
    // A 9000-character config path makes the log line longer than the limit.
    const std::string path(9000, 'p');
    const exit_info info = runner.run({"-c", "--with-config", path});
    ASSERT_TRUE(info.exited) << info;
    EXPECT_EQ(info.code, 7);
    const std::string log = read_text_file(runner.file("startup_error.log"));
    // The line is cut to 8191 bytes and its line feed is lost with the rest.
    EXPECT_EQ(log.size(), 8191u);
    EXPECT_NE(log.back(), '\n');
}

}  // namespace
}  // namespace vorn::test
