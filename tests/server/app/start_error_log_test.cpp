/*
 * Checks the helpers behind the start-up error record: which file names and directories are
 * accepted for it, how a relative configuration path is made absolute, the executable's path and
 * name, and the layout of one record line with its length cap. Each test feeds one helper a table
 * or a few direct inputs; only the directory and path tests touch the file system or the working
 * directory.
 */
#include "server/app/start_error_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/process_runner.h"

namespace vorn {
namespace {

using test::temp_dir;

// Empty when the working directory cannot be read into 4096 bytes; AbsoluteConfigPath then stops
// at its assertion.
std::string cwd() {
    char buf[4096];
    return getcwd(buf, sizeof(buf)) != nullptr ? buf : "";
}

TEST(StartErrorLog, FileNameValidity) {
    struct name_case {
        std::string name;
        bool valid;
    };
    // Per the table, a name is 1 to 128 bytes of letters, digits, '-', '_' and '.', and not '.' or
    // '..' alone; '...' passes, while slashes, blanks, control bytes, non-ASCII bytes and other
    // punctuation fail.
    const name_case cases[] = {
        {"startup_error.log", true},
        {"A-z_0.9", true},
        {"x", true},
        {std::string(128, 'n'), true},
        {std::string(129, 'n'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"...", true},
        {"a/b", false},
        {"/abs", false},
        {"with space", false},
        {"tab\tname", false},
        {"uml\xc3\xa4ut", false},
        {"semi;colon", false},
    };
    for (const auto& c : cases) EXPECT_EQ(vorn_valid_start_error_file(c.name), c.valid) << '"' << c.name << '"';
}

TEST(StartErrorLog, DirectoryValidity) {
    temp_dir dir("sel");
    const std::string file = dir.file("plain");
    test::write_text_file(file, "x");
    // Accepted only as an existing, absolute, writable directory; a trailing slash is fine.
    EXPECT_TRUE(vorn_valid_start_error_dir(dir.path()));
    EXPECT_TRUE(vorn_valid_start_error_dir(dir.path() + "/"));
    EXPECT_FALSE(vorn_valid_start_error_dir(""));
    EXPECT_FALSE(vorn_valid_start_error_dir("relative/dir"));
    EXPECT_FALSE(vorn_valid_start_error_dir("."));
    EXPECT_FALSE(vorn_valid_start_error_dir(file));
    EXPECT_FALSE(vorn_valid_start_error_dir(dir.file("missing")));
    // Root ignores permission bits, so the read-only case is checked only for other users.
    if (geteuid() != 0) {
        const std::string locked = dir.file("locked");
        // Mode 0500 gives the owner read and search but no write.
        ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
        EXPECT_FALSE(vorn_valid_start_error_dir(locked));
    }
}

TEST(StartErrorLog, AbsoluteConfigPath) {
    const std::string here = cwd();
    ASSERT_FALSE(here.empty());
    struct path_case {
        std::string in;
        std::string out;
    };
    // A relative path just gets the working directory and a slash in front, with one leading './'
    // dropped; later '.' and '..' parts stay as written and an empty path stays empty.
    const path_case cases[] = {
        {"", ""},
        {"/etc/router.xml", "/etc/router.xml"},
        {"./conf/router.xml", here + "/conf/router.xml"},
        {"conf/router.xml", here + "/conf/router.xml"},
        {"../router.xml", here + "/../router.xml"},
        {"././a.xml", here + "/./a.xml"},
        {"conf/./x/../a.xml", here + "/conf/./x/../a.xml"},
    };
    for (const auto& c : cases) EXPECT_EQ(vorn_absolute_config_path(c.in), c.out) << c.in;
}

TEST(StartErrorLog, ExecutableNameAndPath) {
    const std::string path = vorn_exe_path();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    EXPECT_EQ(vorn_exe_name(), path.substr(path.rfind('/') + 1));
    // Holds only when the tests run from the binary of this name.
    EXPECT_EQ(vorn_exe_name(), "server_app_tests");
}

TEST(StartErrorLog, LineFormat) {
    std::tm t {};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 5;
    EXPECT_EQ(vorn_format_start_error_line(t, "router", 7, "console: serverapp::start() failed", "/srv/conf/router.xml"),
              "2024-01-02 03:04:05 router ret=7 reason=console: serverapp::start() failed config=/srv/conf/router.xml\n");
    EXPECT_EQ(vorn_format_start_error_line(t, "cell", -1, nullptr, "/c.xml"),
              "2024-01-02 03:04:05 cell ret=-1 reason= config=/c.xml\n");
    // Line breaks of the reason become blanks: the record stays on one line.
    EXPECT_EQ(vorn_format_start_error_line(t, "", 1, "bad\r\nthing\n", "/c.xml"),
              "2024-01-02 03:04:05  ret=1 reason=bad  thing  config=/c.xml\n");
}

TEST(StartErrorLog, LongLineIsCutTo8191Bytes) {
    std::tm t {};
    t.tm_year = 99;
    t.tm_mday = 1;
    // This head is 44 bytes, so fits is 8191 - 44 - 1 = 8146 bytes of path and the line feed is
    // byte 8191.
    const std::string head = "1999-01-01 00:00:00 p ret=1 reason=r config=";
    // Exactly 8191 bytes with the line feed: kept whole.
    const std::string fits(8191 - head.size() - 1, 'c');
    EXPECT_EQ(vorn_format_start_error_line(t, "p", 1, "r", fits), head + fits + "\n");
    // One more byte: cut to 8191 bytes, without the line feed.
    const std::string longer = fits + "c";
    // Head and path now fill 8191 bytes by themselves, so the cut drops only the line feed.
    const std::string line = vorn_format_start_error_line(t, "p", 1, "r", longer);
    EXPECT_EQ(line.size(), 8191u);
    EXPECT_EQ(line, head + longer);
    const std::string huge(20000, 'h');
    // A 20000-byte reason pushes the config part and the line feed past the cap.
    const std::string cut = vorn_format_start_error_line(t, "p", 1, huge.c_str(), "/x");
    EXPECT_EQ(cut.size(), 8191u);
    EXPECT_NE(cut.back(), '\n');
}

}  // namespace
}  // namespace vorn
