/*
 * Tests the logging helper two ways: small helpers (severity names, slash handling, directory
 * creation) are called in-process, while set-up, record format, thresholds, rotation and the disk
 * guard are checked by running a probe copy through logger_process and parsing the log files it
 * leaves. The probe gets a "log" command with path, tag, severity and daemon flag, then ops such
 * as rec:LEVEL:TEXT, and its exit status, stdout and stderr come back in run_result. read_records
 * finds the files by name pattern, sorts them and turns each line into a record with parse_record,
 * so each test compares ids, severities, threads and message texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <regex>
#include <sstream>

#include "helper/boost_logger.h"
#include "logging/probe_process.h"

using vorn_test::fs::path;
using vorn_test::run_result;
using vorn_test::temp_dir;
namespace fs = vorn_test::fs;

namespace {

// Default rotated file name: eight digits, underscore, six digits, underscore, a five-digit
// counter, as in 20200101_000000_00041.log; tagged files carry a prefix and need their own
// pattern.
const std::regex kLogFileName(R"(\d{8}_\d{6}_\d{5}\.log)");
// Record head up to the thread id; the two empty bracket pairs and the message follow.
const std::regex kRecordHead(
    R"(^(\d+) \[(\d{2})\.(\d{2})\.(\d{4}) (\d{2}):(\d{2}):(\d{2})\.(\d{6})\] \[([^\]]+)\] \[([^\]]+)$)");
// The thread id's closing bracket, two empty bracket pairs and a space; the message starts right
// after. find takes the first occurrence, so a message holding brackets, such as "two [x]", is
// kept whole.
const char kEmptyPairs[] = "] [] [] ";

// One parsed log line; time holds only broken-down fields down to the second, so it can be handed
// to mktime.
struct record {
    unsigned long id = 0;
    std::tm time{};
    std::string severity;
    std::string thread;
    std::string message;
};

// Splits the line at kEmptyPairs, matches the part before it against kRecordHead and takes
// everything after as the message. A line without the separator or with a bad head adds a test
// failure and returns a default record (id 0, empty strings), so count checks still see one entry
// per line.
record parse_record(const std::string& line) {
    std::smatch m;
    record r;
    const auto pairs = line.find(kEmptyPairs);
    const std::string head = line.substr(0, pairs);
    if (pairs == std::string::npos || !std::regex_match(head, m, kRecordHead)) {
        ADD_FAILURE() << "not a log record: [" << line.substr(0, 200) << "]";
        return r;
    }
    r.id = std::stoul(m[1]);
    r.time.tm_mday = std::stoi(m[2]);
    // std::tm counts months from 0 and years from 1900: a month field of 07 becomes tm_mon 6.
    r.time.tm_mon = std::stoi(m[3]) - 1;
    r.time.tm_year = std::stoi(m[4]) - 1900;
    r.time.tm_hour = std::stoi(m[5]);
    r.time.tm_min = std::stoi(m[6]);
    r.time.tm_sec = std::stoi(m[7]);
    // -1 lets mktime decide whether daylight saving applies, so the stamp compares against time()
    // without an hour's shift.
    r.time.tm_isdst = -1;
    // Group 8, the microseconds, is not kept; group 9 is the severity and group 10 the thread id.
    r.severity = m[9];
    r.thread = m[10];
    // sizeof counts the terminating zero, hence the -1: the message begins 8 characters past the
    // separator's start.
    r.message = line.substr(pairs + sizeof(kEmptyPairs) - 1);
    return r;
}

// Log files in `dir` (by the file name pattern), in name order.
std::vector<path> log_files(const path& dir, const std::regex& name = kLogFileName) {
    std::vector<path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string fname = e.path().filename().string();
        // Only regular files whose whole name matches count, so notes.txt or a logs_cell1
        // subdirectory are skipped.
        if (e.is_regular_file() && std::regex_match(fname, name)) out.push_back(e.path());
    }
    // With the timestamp leading each name and the counter after it, name order lets tests index
    // files[0] as the first written file.
    std::sort(out.begin(), out.end());
    return out;
}

// Every record of the log files in `dir`, in file order.
std::vector<record> read_records(const path& dir) {
    std::vector<record> out;
    for (const auto& f : log_files(dir)) {
        // Each line of each file is parsed; an unparsable line still yields a record.
        for (const auto& line : vorn_test::split_lines(vorn_test::read_text(f))) out.push_back(parse_record(line));
    }
    return out;
}

// Reduces records to their message texts, the form most tests compare against an expected list.
std::vector<std::string> messages_of(const std::vector<record>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.message);
    return out;
}

// A probe copy in its own temp dir, where a test may put a vorn.env.
class logger_process {
public:
    // dir_ is declared before probe_, so the temp directory exists before install_probe copies the
    // probe into it.
    logger_process() : probe_(vorn_test::install_probe(dir_.path())) {}

    const path& dir() const { return dir_.path(); }
    // Default log location; a test may create it beforehand to seed old files.
    path log_dir() const { return dir_.path() / "logs"; }
    // Puts vorn.env beside the probe, where it reads the LOG_* settings; call it before run.
    void env(const std::string& text) { vorn_test::write_text(dir() / "vorn.env", text); }

    run_result run(const std::string& logpath, const std::string& severity, bool daemon,
                   const std::vector<std::string>& ops = {}, const std::string& tag = "") {
        // Argument order after "log": path, tag, severity, daemon flag as "1" or "0", then each op
        // in turn; an empty tag means no subdirectory or prefix.
        std::vector<std::string> args = {"log", logpath, tag, severity, daemon ? "1" : "0"};
        args.insert(args.end(), ops.begin(), ops.end());
        // The temp directory is the working directory of the probe.
        return vorn_test::run_process(probe_, args, dir());
    }
    // Set-up into log_dir(), daemon mode; the probe must succeed.
    run_result run_ok(const std::string& severity, const std::vector<std::string>& ops = {}) {
        run_result r = run(log_dir().string(), severity, true, ops);
        // EXPECT rather than ASSERT, so a failed run still returns its output for later checks.
        EXPECT_EQ(r.status, 0) << r.err;
        return r;
    }

private:
    temp_dir dir_;
    path probe_;
};

// Expected notice for a severity the set-up does not accept; tests find it on stderr and as the
// file's first record, at warning.
std::string fallback_line(const std::string& raw) {
    return "unknown serverapp.general.logserverity=\"" + raw + "\" -> fallback to \"normal\"";
}

}  // namespace

// Known levels print by name; any other value, including a negative one, prints as its number.
TEST(SeverityLevel, WrittenByName) {
    const std::pair<severity_level, const char*> cases[] = {
        {debug, "debug"}, {normal, "normal"}, {warning, "warning"}, {error, "error"},
        {critical, "critical"}, {static_cast<severity_level>(7), "7"}, {static_cast<severity_level>(-1), "-1"}};
    for (const auto& c : cases) {
        std::ostringstream os;
        os << c.first;
        EXPECT_EQ(os.str(), c.second);
    }
}

// Only the empty string and the exact lower-case names debug, normal, warning and error select
// their level; critical, other letter cases, a leading space and unknown text all give normal.
TEST(LoggerHelper, SeverityThresholdNames) {
    const std::pair<const char*, severity_level> cases[] = {
        {"", debug},       {"debug", debug},   {"normal", normal},  {"warning", warning},
        {"error", error},  {"critical", normal}, {"Warning", normal}, {"DEBUG", normal},
        {" debug", normal}, {"bogus", normal},
    };
    for (const auto& c : cases) EXPECT_EQ(boost_logger_helper::initSeverityLevel(c.first), c.second) << c.first;
}

// A slash is appended only when the text does not already end with one; an empty path becomes "/".
TEST(LoggerHelper, AddSlash) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "/"}, {"/", "/"}, {"/var/log", "/var/log/"}, {"/var/log/", "/var/log/"}, {"logs", "logs/"}};
    for (const auto& c : cases) EXPECT_EQ(boost_logger_helper::add_slash(c.first), c.second) << c.first;
}

TEST(LoggerHelper, BuildPath) {
    temp_dir dir;
    // An empty path reports false instead of throwing.
    EXPECT_FALSE(boost_logger_helper::build_path(""));
    EXPECT_TRUE(boost_logger_helper::build_path(dir.str()));

    const path nested = dir.path() / "a" / "b" / "c";
    EXPECT_TRUE(boost_logger_helper::build_path(nested.string()));
    EXPECT_TRUE(fs::is_directory(nested));
    // A trailing slash on an existing directory is still accepted.
    EXPECT_TRUE(boost_logger_helper::build_path(nested.string() + "/"));

    const path file = dir.path() / "plain";
    vorn_test::write_text(file, "x");
    // A regular file in the way, as the target or as a parent, makes build_path throw, and the
    // file is left as it was.
    EXPECT_ANY_THROW(boost_logger_helper::build_path(file.string()));
    EXPECT_ANY_THROW(boost_logger_helper::build_path((file / "sub").string()));
    EXPECT_TRUE(fs::is_regular_file(file));
}

// Eight records in one run check id numbering, severity names, messages with brackets or empty,
// and timestamps between the clock readings around the run.
TEST(LoggerFile, RecordFormat) {
    logger_process p;
    const std::time_t before = std::time(nullptr);
    // thread:2 logs at warning from another thread, rec:7 uses a level outside the named ones
    // (written as "7"), and "rec:1:" has an empty message.
    const auto r = p.run_ok("debug", {"rec:0:zero", "rec:1:one", "rec:2:two [x]", "rec:3:three", "rec:4:four",
                                      "thread:2:from another thread", "rec:7:odd level", "rec:1:"});
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(r.err, "");  // daemon mode: nothing on standard error

    const auto files = log_files(p.log_dir());
    ASSERT_EQ(files.size(), 1u);
    const auto records = read_records(p.log_dir());
    ASSERT_EQ(records.size(), 8u);

    const char* severities[] = {"debug", "normal", "warning", "error", "critical", "warning", "7", "normal"};
    const char* texts[] = {"zero", "one", "two [x]", "three", "four", "from another thread", "odd level", ""};
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Ids count from 1 in write order, across the thread switch.
        EXPECT_EQ(records[i].id, i + 1);
        EXPECT_EQ(records[i].severity, severities[i]);
        EXPECT_EQ(records[i].message, texts[i]);
        std::tm t = records[i].time;
        const std::time_t stamp = std::mktime(&t);
        // A second of slack on each side absorbs the dropped microseconds and clock readings
        // falling on different seconds.
        EXPECT_GE(stamp, before - 1);
        EXPECT_LE(stamp, after + 1);
    }
    for (std::size_t i = 1; i < records.size(); ++i) {
        // Only the sixth op ran on another thread, so only index 5 has a different thread id.
        if (i == 5) EXPECT_NE(records[i].thread, records[0].thread);
        else EXPECT_EQ(records[i].thread, records[0].thread);
    }
}

// Each case runs a fresh probe writing one record per level; written lists which texts reach the
// file. Rejected severities (critical, Warning) behave like normal and also produce the fallback
// notice.
TEST(LoggerFile, ThresholdAndFallback) {
    struct threshold_case {
        const char* severity;
        std::vector<std::string> written;  // of debug..critical, the ones that reach the file
        bool fallback;
    };
    const std::vector<std::string> all = {"d", "n", "w", "e", "c"};
    const threshold_case cases[] = {
        {"", all, false},
        {"debug", all, false},
        {"normal", {"n", "w", "e", "c"}, false},
        {"warning", {"w", "e", "c"}, false},
        {"error", {"e", "c"}, false},
        {"critical", {"n", "w", "e", "c"}, true},
        {"Warning", {"n", "w", "e", "c"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("severity [") + c.severity + "]");
        logger_process p;
        // lazy prints whether debug is enabled, and "lazy 1" reaches the file only when it is.
        const auto r = p.run_ok(c.severity, {"lazy", "rec:0:d", "rec:1:n", "rec:2:w", "rec:3:e", "rec:4:c"});
        // Debug is on exactly when all five levels get through.
        const bool debug_on = c.written.size() == all.size();
        EXPECT_EQ(r.out, debug_on ? "lazy=1\n" : "lazy=0\n");

        auto records = read_records(p.log_dir());
        if (c.fallback) {
            EXPECT_EQ(r.err, fallback_line(c.severity) + "\n");
            ASSERT_FALSE(records.empty());
            // The fallback notice is the first record, at warning, and is removed before comparing
            // the level records.
            EXPECT_EQ(records[0].severity, "warning");
            EXPECT_EQ(records[0].message, fallback_line(c.severity));
            records.erase(records.begin());
        } else {
            EXPECT_EQ(r.err, "");
        }
        std::vector<std::string> expected = c.written;
        // The lazy record precedes the five level records.
        if (debug_on) expected.insert(expected.begin(), "lazy 1");
        EXPECT_EQ(messages_of(records), expected);
    }
}

// In console mode every record at or above the threshold goes to stderr in a dated format and to
// the file; rec:1 (normal) is under warning and appears in neither.
TEST(LoggerFile, ConsoleModeWritesBothSinks) {
    logger_process p;
    const auto r = p.run(p.log_dir().string(), "warning", false, {"rec:1:hidden", "rec:2:shown w", "rec:3:shown e"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = vorn_test::split_lines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    // Console line: a date beginning with a four-digit year, a time with fractional seconds, ": ",
    // then the message.
    const std::regex console(R"(^\d{4}-.+ \d{2}:\d{2}:\d{2}\.\d+: (.*)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, console)) << lines[0];
    EXPECT_EQ(m[1], "shown w");
    ASSERT_TRUE(std::regex_match(lines[1], m, console)) << lines[1];
    EXPECT_EQ(m[1], "shown e");
    EXPECT_EQ(messages_of(read_records(p.log_dir())), (std::vector<std::string>{"shown w", "shown e"}));
}

// early: ops log before the set-up; those records must reach neither stream nor the file.
TEST(LoggerFile, RecordsBeforeTheSetUpGoNowhere) {
    // Console and daemon mode alike: no output of the early records, and not in the file.
    for (bool daemon : {false, true}) {
        logger_process p;
        const auto r = p.run(p.log_dir().string(), "debug", daemon,
                             {"early:3:too early e", "early:1:too early n", "rec:2:after"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "") << "daemon " << daemon;
        EXPECT_EQ(r.err.find("too early"), std::string::npos) << r.err;
        // The one console line is "after"; daemon mode writes nothing to stderr.
        EXPECT_EQ(vorn_test::split_lines(r.err).size(), daemon ? 0u : 1u) << r.err;
        EXPECT_EQ(messages_of(read_records(p.log_dir())), (std::vector<std::string>{"after"}));
    }
}

TEST(LoggerFile, FailingLogFileNeverThrowsIntoTheWriter) {
    logger_process p;
    // Out of descriptors, the file sink cannot open its first file: the record is lost, but
    // the writing thread goes on (a throw here would escape catch blocks and noexcept code).
    const run_result r = p.run(p.log_dir().string(), "debug", false,
                               {"nofile", "rec:2:lost record", "thread:3:lost too", "say:alive"});
    EXPECT_EQ(r.status, 0) << r.err;
    // say prints after the lost records, showing the process kept running.
    EXPECT_EQ(r.out, "alive\n");
    // The console sink still writes.
    EXPECT_NE(r.err.find("lost record"), std::string::npos) << r.err;
}

// An empty path puts the logs in the probe's own directory, reported with a trailing slash.
TEST(LoggerDir, EmptyPathUsesExecutableDirectory) {
    logger_process p;
    const auto r = p.run("", "debug", true, {"path", "rec:1:here"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "log_path=" + p.dir().string() + "/\n");
    // Only names matching the rotated pattern are read, so the probe and vorn.env in the same
    // directory are skipped.
    EXPECT_EQ(messages_of(read_records(p.dir())), std::vector<std::string>{"here"});
}

// A probe path longer than 254 characters makes the empty-path default fall back to /tmp/.
TEST(LoggerDir, OverlongExecutablePathFallsBackToTmp) {
    temp_dir dir;
    const path deep = dir.path() / std::string(200, 'd') / std::string(60, 'e');
    fs::create_directories(deep);
    const auto probe = vorn_test::install_probe(deep);
    // The 200- and 60-character components plus the temp prefix push the path past 254.
    ASSERT_GT(probe.string().size(), 254u);
    vorn_test::write_text(deep / "vorn.env", "LOG_DISK_GUARD=1\n");
    // No record is written, so nothing lands in /tmp.
    const auto r = vorn_test::run_process(probe, {"log", "", "", "debug", "1", "path"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "log_path=/tmp/\n");
    EXPECT_EQ(r.err, "");
}

// With or without a trailing slash, the missing nested path is created and reported with exactly
// one trailing slash.
TEST(LoggerDir, ExplicitPathCreatedWithParents) {
    for (const std::string suffix : {"", "/"}) {
        logger_process p;
        const path target = p.dir() / "a" / "b" / "c";
        const auto r = p.run(target.string() + suffix, "debug", true, {"path", "rec:1:deep"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "log_path=" + target.string() + "/\n");
        EXPECT_EQ(messages_of(read_records(target)), std::vector<std::string>{"deep"});
    }
}

// A tag adds a logs_<tag> subdirectory under the path and prefixes each file name with <tag>_.
TEST(LoggerDir, TagGivesSubdirectoryAndFilePrefix) {
    logger_process p;
    const auto r = p.run(p.log_dir().string(), "debug", true, {"path", "rec:1:tagged"}, "cell1");
    ASSERT_EQ(r.status, 0) << r.err;
    const path sub = p.log_dir() / "logs_cell1";
    EXPECT_EQ(r.out, "log_path=" + sub.string() + "/\n");
    const auto files = log_files(sub, std::regex(R"(cell1_\d{8}_\d{6}_\d{5}\.log)"));
    ASSERT_EQ(files.size(), 1u);
    // "] tagged\n" finds the message right after the record head.
    EXPECT_NE(vorn_test::read_text(files[0]).find("] tagged\n"), std::string::npos);
}

// A path blocked by a regular file, as the path itself or as its parent, ends the probe with
// status 1 and two stderr lines, leaves the file untouched and creates no .log anywhere.
TEST(LoggerDir, PathThatCannotBeADirectoryFailsTheSetUp) {
    logger_process p;
    const path file = p.dir() / "occupied";
    vorn_test::write_text(file, "not a directory");
    for (const path& bad : {file, file / "sub"}) {
        SCOPED_TRACE(bad.string());
        const auto r = p.run(bad.string(), "critical", false, {"rec:4:never"});
        EXPECT_EQ(r.status, 1);
        const auto lines = vorn_test::split_lines(r.err);
        ASSERT_EQ(lines.size(), 2u) << r.err;
        EXPECT_EQ(lines[0], "create log path failed: \"" + bad.string() + "\"");
        // rfind at position 0 returning 0 means the line begins with "exception: ".
        EXPECT_EQ(lines[1].rfind("exception: ", 0), 0u) << lines[1];
        EXPECT_EQ(vorn_test::read_text(file), "not a directory");
        for (const auto& e : fs::recursive_directory_iterator(p.dir()))
            EXPECT_NE(e.path().extension(), ".log") << e.path();
    }
}

// Each vorn.env goes to a fresh probe; an out-of-range or malformed value yields one warning
// record with its raw text appended, nothing on stderr. Leading zeros pass; a sign, suffix, inner
// space, empty value or overlong number does not.
TEST(LoggerEnv, LimitWarnings) {
    const std::string rot = "LOG_ROTATION_SIZE_MB 非法（合法 8–256），回落 16: ";
    const std::string arc = "LOG_ARCHIVE_MAX_SIZE_MB 非法（合法 64–65536），回落 1024: ";
    const std::string fre = "LOG_MIN_FREE_SPACE_MB 非法（合法 64–65536），回落 1024: ";
    const std::string grd = "LOG_DISK_GUARD 非法（只接受 1/0），按 1（启用）处理: ";
    const std::string off =
        "LOG_DISK_GUARD=0 ⇒ 日志归档磁盘护栏已关闭，归档将无限增长（回到 V2.6.3-P04 之前的状态）";
    // With the guard off, only the guard notice appears: bad archive and free-space values are not
    // reported.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {}},
        {"LOG_ROTATION_SIZE_MB=8\n", {}},
        {"LOG_ROTATION_SIZE_MB=256\n", {}},
        {"LOG_ROTATION_SIZE_MB=0016\n", {}},
        {"LOG_ROTATION_SIZE_MB=7\n", {rot + "7"}},
        {"LOG_ROTATION_SIZE_MB=257\n", {rot + "257"}},
        {"LOG_ROTATION_SIZE_MB=16k\n", {rot + "16k"}},
        {"LOG_ROTATION_SIZE_MB=+16\n", {rot + "+16"}},
        {"LOG_ROTATION_SIZE_MB=-1\n", {rot + "-1"}},
        {"LOG_ROTATION_SIZE_MB=\n", {rot}},
        {"LOG_ROTATION_SIZE_MB=1 6\n", {rot + "1 6"}},
        {"LOG_ROTATION_SIZE_MB=99999999999999999999999999\n", {rot + "99999999999999999999999999"}},
        {"LOG_DISK_GUARD=1\n", {}},
        {"LOG_DISK_GUARD=0\nLOG_ARCHIVE_MAX_SIZE_MB=bad\nLOG_MIN_FREE_SPACE_MB=1\n", {off}},
        {"LOG_DISK_GUARD=yes\n", {grd + "yes"}},
        {"LOG_DISK_GUARD=\n", {grd}},
        {"LOG_ARCHIVE_MAX_SIZE_MB=65536\nLOG_MIN_FREE_SPACE_MB=64\n", {}},
        {"LOG_ARCHIVE_MAX_SIZE_MB=65537\n", {arc + "65537"}},
        {"LOG_ARCHIVE_MAX_SIZE_MB=63\n", {arc + "63"}},
        {"LOG_MIN_FREE_SPACE_MB=65537\n", {fre + "65537"}},
        {"log_rotation_size_mb=7\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("vorn.env [" + c.first + "]");
        logger_process p;
        p.env(c.first);
        const auto r = p.run_ok("debug");
        EXPECT_EQ(r.err, "");
        const auto records = read_records(p.log_dir());
        EXPECT_EQ(messages_of(records), c.second);
        // Every one of these notices is logged at warning.
        for (const auto& rec : records) EXPECT_EQ(rec.severity, "warning");
    }
}

// The env lists the keys in reverse, yet the warnings come out guard, rotation, archive, free
// space, after the severity fallback and before the first op's record; consecutive ids show none
// is lost.
TEST(LoggerEnv, WarningsComeInFixedOrder) {
    logger_process p;
    p.env("LOG_MIN_FREE_SPACE_MB=1\nLOG_ARCHIVE_MAX_SIZE_MB=2\nLOG_ROTATION_SIZE_MB=3\nLOG_DISK_GUARD=4\n");
    const auto r = p.run_ok("critical", {"rec:1:after"});
    EXPECT_EQ(r.err, fallback_line("critical") + "\n");
    const auto records = read_records(p.log_dir());
    const std::vector<std::string> expected = {
        fallback_line("critical"),
        "LOG_DISK_GUARD 非法（只接受 1/0），按 1（启用）处理: 4",
        "LOG_ROTATION_SIZE_MB 非法（合法 8–256），回落 16: 3",
        "LOG_ARCHIVE_MAX_SIZE_MB 非法（合法 64–65536），回落 1024: 2",
        "LOG_MIN_FREE_SPACE_MB 非法（合法 64–65536），回落 1024: 1",
        "after",
    };
    EXPECT_EQ(messages_of(records), expected);
    ASSERT_EQ(records.size(), expected.size());
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].id, i + 1);
}

namespace {
// 9 MiB of records of 64 KiB each (with their headers a little more).
const std::vector<std::string> kNineMiB = {"bulk:144:65536"};
}  // namespace

// 144 records of 64 KiB make 9 MiB: rotating at 8 MiB gives two files, while 16 MiB (the fallback
// for 7, or 0016) keeps one.
TEST(LoggerRotation, BySize) {
    struct rotation_case {
        const char* env;
        std::size_t files;
    };
    const rotation_case cases[] = {
        {"LOG_ROTATION_SIZE_MB=8\n", 2},
        {"LOG_ROTATION_SIZE_MB=7\n", 1},   // falls back to 16
        {"LOG_ROTATION_SIZE_MB=0016\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        logger_process p;
        p.env(c.env);
        p.run_ok("debug", kNineMiB);
        const auto files = log_files(p.log_dir());
        ASSERT_EQ(files.size(), c.files);
        std::uintmax_t total = 0;
        for (const auto& f : files) {
            // Each file stays at 8 MiB, with 2 MiB slack in the single-file case, which holds all
            // 9 MiB plus headers.
            EXPECT_LE(fs::file_size(f), 8u * 1048576u + (c.files == 1 ? 2u * 1048576u : 0u)) << f;
            total += fs::file_size(f);
        }
        EXPECT_GT(total, 9u * 1048576u);
        if (c.files == 2) {
            // The first file ends within about one record (70000 bytes) of 8 MiB, so it rotated on
            // size.
            EXPECT_GT(fs::file_size(files[0]), 8u * 1048576u - 70000u);
            // substr(16) skips the 16-character date and time prefix, leaving counter and
            // extension; counting starts at 00000.
            EXPECT_EQ(files[0].filename().string().substr(16), "00000.log");
            EXPECT_EQ(files[1].filename().string().substr(16), "00001.log");
        }
        const auto records = read_records(p.log_dir());
        // The =7 case adds one warning record for the invalid value.
        ASSERT_EQ(records.size(), 144u + (std::string(c.env).find("=7") != std::string::npos ? 1u : 0u));
        // The last id equals the count, so ids run without gaps across the rotation.
        EXPECT_EQ(records.back().id, records.size());
    }
}

// The new counter is one past the highest existing one (41 gives 42), not past the number of
// files, and old files keep their content.
TEST(LoggerRotation, CounterContinuesAfterExistingFiles) {
    logger_process p;
    fs::create_directories(p.log_dir());
    vorn_test::write_text(p.log_dir() / "20200101_000000_00041.log", "old\n");
    vorn_test::write_text(p.log_dir() / "20200101_000000_00007.log", "old\n");
    p.run_ok("debug", {"rec:1:new"});
    const auto files = log_files(p.log_dir());
    ASSERT_EQ(files.size(), 3u);
    // The seeded names sort first, so the new file is last.
    EXPECT_EQ(files[2].filename().string().substr(16), "00042.log");
    EXPECT_EQ(vorn_test::read_text(files[0]), "old\n");
    EXPECT_EQ(vorn_test::read_text(files[1]), "old\n");
}

// Guard on with a 64 MiB archive cap: 60 MiB of old log plus 9 MiB of new records exceed it, and
// the old rotated log goes; notes.txt, not a log name, stays. Guard off keeps both.
TEST(LoggerDiskGuard, OldestFileDeletedOnlyWithGuardOn) {
    struct guard_case {
        const char* env;
        bool old_file_kept;
    };
    const guard_case cases[] = {
        {"LOG_ROTATION_SIZE_MB=8\nLOG_ARCHIVE_MAX_SIZE_MB=64\nLOG_MIN_FREE_SPACE_MB=64\n", false},
        {"LOG_ROTATION_SIZE_MB=8\nLOG_DISK_GUARD=0\nLOG_ARCHIVE_MAX_SIZE_MB=64\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        logger_process p;
        p.env(c.env);
        fs::create_directories(p.log_dir());
        // Sparse files: counted by size, costing no disk space.
        const path old_log = p.log_dir() / "20200101_000000_00001.log";
        const path other = p.log_dir() / "notes.txt";
        vorn_test::write_text(old_log, "old\n");
        fs::resize_file(old_log, 60u * 1048576u);
        vorn_test::write_text(other, "keep\n");
        fs::resize_file(other, 60u * 1048576u);

        p.run_ok("debug", kNineMiB);
        EXPECT_EQ(fs::exists(old_log), c.old_file_kept);
        EXPECT_TRUE(fs::exists(other));
        // Two new files remain, plus the old one when it is kept.
        EXPECT_EQ(log_files(p.log_dir()).size(), c.old_file_kept ? 3u : 2u);
    }
}
