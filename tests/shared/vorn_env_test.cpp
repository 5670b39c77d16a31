/*
 * Tests reading key=value settings from vorn.env beside the executable. The pure helpers trim,
 * find_value and exe_dir_of are checked on plain strings and streams. The file-based path runs in
 * a separate probe process copied into a temporary directory, because the file is looked up next
 * to the running program. The probe prints one key|found|value line per lookup.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "logging/probe_process.h"
#include "shared/vorn_env.h"

using namespace vorn;
using vorn_test::temp_dir;

TEST(EnvTrim, StripsOnlySpaceTabCrLf) {
    // Only space, tab, CR and LF are stripped, from both ends; vertical tab and form feed stay.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\r\n", ""},
        {"abc", "abc"},
        {" \tabc \r\n", "abc"},
        {"a b", "a b"},
        {"\va\f", "\va\f"},        // vertical tab and form feed are not blanks
        {" \v x \f ", "\v x \f"},
    };
    for (const auto& c : cases) EXPECT_EQ(env_detail::trim(c.first), c.second) << "input [" << c.first << "]";
}

// One line-format case: the file text, the key looked for, whether it is found, and the expected
// value.
struct lookup_case {
    const char* name;
    std::string file;
    std::string key;
    bool found;
    std::string value;
};

TEST(EnvLookup, LineFormatTable) {
    // Keys and values are trimmed, and everything after the first '=' is the value. Lines starting
    // with '#' and lines without '=' are skipped, and the last matching line wins.
    const lookup_case cases[] = {
        {"blanks around key, '=' and value", "  LOG_DISK_GUARD = 0  \n", "LOG_DISK_GUARD", true, "0"},
        {"tabs around key and value", "\tLOG_DISK_GUARD\t=\t1\t\n", "LOG_DISK_GUARD", true, "1"},
        {"comment after blanks ignored", "   # LOG_DISK_GUARD=0\n", "LOG_DISK_GUARD", false, ""},
        {"comment line ignored", "#LOG_DISK_GUARD=0\n", "LOG_DISK_GUARD", false, ""},
        {"'#' key variant not matched", "#LOG_DISK_GUARD=0\n", "#LOG_DISK_GUARD", false, ""},
        {"key without '=' ignored", "LOG_DISK_GUARD\n", "LOG_DISK_GUARD", false, ""},
        {"further '=' stay in value", "START_ERROR_FILE=a=b\n", "START_ERROR_FILE", true, "a=b"},
        {"no inline comments", "START_ERROR_DIR=/x #note more\n", "START_ERROR_DIR", true, "/x #note more"},
        {"last line wins", "START_ERROR_DIR=/a\nSTART_ERROR_DIR=/b\n", "START_ERROR_DIR", true, "/b"},
        {"case matters", "start_error_dir=/a\n", "START_ERROR_DIR", false, ""},
        {"crlf line ends", "A=1\r\nSTART_ERROR_DIR=/c\r\nB=2\r\n", "START_ERROR_DIR", true, "/c"},
        {"line starting with '=' is the empty key", "=v\n", "", true, "v"},
        {"line starting with '=' matches no other key", "=v\n", "v", false, ""},
        {"empty value is found", "LOG_ROTATION_SIZE_MB=\n", "LOG_ROTATION_SIZE_MB", true, ""},
        {"last line without line feed", "A=1\nB=2", "B", true, "2"},
        {"empty file", "", "A", false, ""},
        {"blank lines skipped", "\n\n  \nA=1\n\n", "A", true, "1"},
        {"vertical tab is part of the key", "\vA=1\n", "A", false, ""},
        {"quotes are kept", "A=\"x y\"\n", "A", true, "\"x y\""},
        {"no match keeps looking", "A=1\nB=2\nA=3\n", "A", true, "3"},
        {"NUL byte inside value", std::string("A=x\0y\n", 6), "A", true, std::string("x\0y", 3)},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.file);
        // out starts as "stale" to show that a miss sets it to empty rather than leaving it
        // unchanged.
        std::string out = "stale";
        EXPECT_EQ(env_detail::find_value(in, c.key, out), c.found) << c.name;
        EXPECT_EQ(out, c.value) << c.name;
    }
}

TEST(EnvExeDir, CutBeforeLastSlash) {
    // The directory is everything before the last slash, "/" when that slash is the first
    // character, and "." when there is no slash.
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/local/bin/cell", "/usr/local/bin"},
        {"/cell", "/"},
        {"cell", "."},
        {"", "."},
        {"/a/b/", "/a/b"},
        {"//x", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(env_detail::exe_dir_of(c.first), c.second) << c.first;
}

TEST(EnvExeDir, ThisProgram) {
    const std::string dir = vorn_exe_dir();
    // The directory of the executable link read here, up to 4095 characters, must equal
    // vorn_exe_dir().
    const std::string link = env_detail::read_exe_link(4095);
    ASSERT_FALSE(link.empty());
    EXPECT_EQ(link.substr(0, link.rfind('/')), dir);
    EXPECT_TRUE(vorn_test::fs::is_directory(dir));
}

// The real file beside a copy of the probe program.
TEST(EnvFile, ReadBesideExecutable) {
    temp_dir dir;
    const auto probe = vorn_test::install_probe(dir.path());
    vorn_test::write_text(dir.path() / "vorn.env",
                          "# log limits\r\nLOG_DISK_GUARD = 0\r\nSTART_ERROR_FILE=a=b\r\n");
    const auto r = vorn_test::run_process(
        probe, {"env", "exedir", "get:LOG_DISK_GUARD", "get:START_ERROR_FILE", "get:START_ERROR_DIR"},
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // CRLF endings and blanks are stripped, the '#' line is skipped, and the absent key prints 0
    // with an empty value.
    EXPECT_EQ(r.out, dir.str() + "\n" +
                         "LOG_DISK_GUARD|1|0\n"
                         "START_ERROR_FILE|1|a=b\n"
                         "START_ERROR_DIR|0|\n");
}

TEST(EnvFile, MissingFileGivesFalseAndEmpty) {
    temp_dir dir;
    const auto probe = vorn_test::install_probe(dir.path());
    const auto r = vorn_test::run_process(probe, {"env", "get:LOG_DISK_GUARD"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "LOG_DISK_GUARD|0|\n");
}

TEST(EnvFile, UnreadableFileGivesFalse) {
    temp_dir dir;
    const auto probe = vorn_test::install_probe(dir.path());
    vorn_test::fs::create_directory(dir.path() / "vorn.env");  // a directory cannot be read as lines
    const auto r = vorn_test::run_process(probe, {"env", "get:A"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // A file that cannot be read is treated like a missing one.
    EXPECT_EQ(r.out, "A|0|\n");
}

TEST(EnvFile, EditBetweenLookupsIsSeen) {
    temp_dir dir;
    const auto probe = vorn_test::install_probe(dir.path());
    vorn_test::write_text(dir.path() / "vorn.env", "LOG_ROTATION_SIZE_MB=8\n");
    // The put step rewrites the file between the two gets, and the second get sees 32, so the file
    // is read anew on each lookup.
    const auto r = vorn_test::run_process(
        probe, {"env", "get:LOG_ROTATION_SIZE_MB", "put:LOG_ROTATION_SIZE_MB=32\n", "get:LOG_ROTATION_SIZE_MB"},
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "LOG_ROTATION_SIZE_MB|1|8\nLOG_ROTATION_SIZE_MB|1|32\n");
}
