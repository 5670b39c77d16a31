// scripts/run.sh as a newcomer runs it from a terminal: the sample cluster on the sample's fixed
// ports (so these tests run alone), with the install and the build skipped (SKIP_SETUP=1) and the
// programs of this build. The script runs from a copy of scripts/ and config/, so that its run/
// folder is the test's own, and it leads a process group of its own, as a terminal's command does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "programs/program_fixture.h"
#include "support/process_runner.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr milliseconds kUp{30000};    // until the cluster runs
constexpr milliseconds kDown{30000};  // until everything has ended

struct process {
    pid_t pid;
    std::string name;  // the command name of /proc/<pid>/stat
};

// The state letter of /proc/<pid>/stat and the parent's pid; state 0 when the process is gone.
std::pair<char, pid_t> state_and_parent(pid_t pid) {
    const std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 4 > stat.size()) return {0, 0};
    return {stat[name_end + 2], static_cast<pid_t>(std::atol(stat.c_str() + name_end + 4))};
}

// Running: neither gone nor a zombie waiting to be reaped.
bool alive(pid_t pid) {
    const char state = state_and_parent(pid).first;
    return state != 0 && state != 'Z' && state != 'X';
}

// The live processes whose parent is `parent`.
std::vector<process> children_of(pid_t parent) {
    std::vector<process> found;
    for (const std::string& entry : list_dir("/proc")) {
        if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(entry));
        if (state_and_parent(pid).second != parent || !alive(pid)) continue;
        const std::string stat = read_text_file("/proc/" + entry + "/stat");
        const size_t open = stat.find('(');
        found.push_back({pid, stat.substr(open + 1, stat.rfind(')') - open - 1)});
    }
    return found;
}

// One example of the README: a command after "$ " in a console block, and the lines it prints.
struct readme_example {
    std::string command;
    std::vector<std::string> output;
};

// The README's examples: the commands of its console blocks (the built tools, "build/tools/...",
// and a look into the logs).
std::vector<readme_example> readme_examples() {
    std::vector<readme_example> examples;
    bool in_console = false;
    for (const std::string& line : lines_of(read_text_file(std::string(VORN_SOURCE_DIR) + "/README.md"))) {
        if (line.rfind("```", 0) == 0) {
            in_console = line == "```console";
            continue;
        }
        if (!in_console) continue;
        if (line.rfind("$ ", 0) == 0) {
            examples.push_back({line.substr(2), {}});
        } else if (!examples.empty()) {
            examples.back().output.push_back(line);
        }
    }
    return examples;
}

bool reads_the_logs(const readme_example& example) { return example.command.rfind("build/", 0) != 0; }

// The command with the README's build/ replaced by this build's folder, as run.sh prints it.
std::string in_this_build(const std::string& command) {
    if (command.rfind("build/", 0) != 0) return command;
    return std::string(VORN_BINARY_DIR) + command.substr(command.find('/'));
}

// The lines without what differs from run to run (a status answer's counts, times and last
// sender; a log record's number, time and thread), sorted: the two cells of the sample answer in
// either order.
std::vector<std::string> comparable(const std::vector<std::string>& lines) {
    static const std::regex varying("\\b(uptime_ms|ticks|elapsed_ms|packets|game|last_sender)=[^ ]*");
    static const std::regex record_head("^[0-9]+ \\[[^\\]]*\\] \\[([a-z]+)\\] \\[[^\\]]*\\]");
    std::vector<std::string> out;
    for (const std::string& line : lines)
        out.push_back(std::regex_replace(std::regex_replace(line, varying, "$1="), record_head, "[$1]"));
    std::sort(out.begin(), out.end());
    return out;
}

class RunScript : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* dir : {"scripts", "config"})
            fs::copy(fs::path(VORN_SOURCE_DIR) / dir, fs::path(root_.path()) / dir, fs::copy_options::recursive);
    }

    void TearDown() override {
        if (!script_.running()) return;
        script_.send_signal(SIGTERM);
        script_.wait(kDown);
    }

    // Starts the script as a terminal would.
    void start_script() {
        script_.start({"SKIP_SETUP=1", std::string("BUILD_DIR=") + VORN_BINARY_DIR, "setsid", "bash",
                       root_.file("scripts/run.sh")},
                      root_.path());
    }

    // Starts the script and waits until it ends by itself.
    exit_info run_to_end() {
        start_script();
        return script_.wait(kUp);
    }

    // Starts the script, waits until it has printed the README's examples, and takes its
    // programs and Redis from its children.
    void start_cluster() {
        start_script();
        const std::vector<readme_example> examples = readme_examples();
        ASSERT_FALSE(examples.empty());
        ASSERT_TRUE(script_.wait_stdout("    " + in_this_build(examples.back().command) + "\n", kUp))
            << script_.out() << script_.err();
        ASSERT_TRUE(has_line(script_.out(), "    linked")) << script_.out();
        // Its other children come and go (the main loop's sleep).
        for (const process& p : children_of(script_.pid())) {
            if (p.name == "redis-server")
                redis_ = p.pid;
            else if (p.name == "master" || p.name == "cell" || p.name == "router")
                programs_.push_back(p);
        }
        ASSERT_NE(redis_, 0);
        std::vector<std::string> names;
        for (const process& p : programs_) names.push_back(p.name);
        std::sort(names.begin(), names.end());
        ASSERT_EQ(names, (std::vector<std::string>{"cell", "cell", "master", "router"}));
    }

    // Waits until the programs and Redis have all ended (false at the time-out), polling Redis
    // first, then each program; `outlived_redis` names each program seen running after Redis had
    // ended.
    bool wait_all_ended(std::set<std::string>& outlived_redis) {
        const auto give_up = std::chrono::steady_clock::now() + kDown;
        for (;;) {
            const bool redis_alive = alive(redis_);
            bool any_alive = redis_alive;
            for (const process& p : programs_) {
                if (!alive(p.pid)) continue;
                any_alive = true;
                if (!redis_alive) outlived_redis.insert(p.name + " " + std::to_string(p.pid));
            }
            if (!any_alive) return true;
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(1ms);
        }
    }

    temp_dir root_{"vorn_run"};
    process_runner script_{"/usr/bin/env"};
    std::vector<process> programs_;
    pid_t redis_ = 0;
};

// The script prints the README's examples as they stand; each runs against the cluster and prints
// what the README shows, and the straight message is found in the game cell's log.
TEST_F(RunScript, PrintsTheReadmeExamplesThatAnswerAsShown) {
    ASSERT_NO_FATAL_FAILURE(start_cluster());
    const std::vector<readme_example> examples = readme_examples();
    for (const readme_example& example : examples) {
        SCOPED_TRACE(example.command);
        EXPECT_TRUE(has_line(script_.out(), "    " + in_this_build(example.command))) << script_.out();
        exit_info info;
        std::string out, err;
        const auto answers_as_shown = [&] {
            process_runner tool("/usr/bin/env");
            tool.start(quoted_words(in_this_build(example.command)), root_.path());
            info = tool.wait(kUp);
            out = tool.out();
            err = tool.err();
            return comparable(lines_of(out)) == comparable(example.output);
        };
        // The log line of the straight message comes a moment after vornctl has sent it.
        if (reads_the_logs(example))
            script_.wait_for(answers_as_shown, kUp);
        else
            answers_as_shown();
        EXPECT_TRUE(info.exited && info.code == 0) << info << out << err;
        EXPECT_EQ(comparable(lines_of(out)), comparable(example.output)) << out << err;
    }
    // One sends the game cell a straight message, one finds it in that cell's log.
    const auto with_command = [&](const std::string& part) {
        return std::count_if(examples.begin(), examples.end(),
                             [&](const readme_example& e) { return e.command.find(part) != std::string::npos; });
    };
    EXPECT_EQ(with_command(" --straight hello"), 1);
    EXPECT_EQ(with_command("grep -rh 'straight message' run/logs/group1/logs_cellapp_game_1/"), 1);
}

// A terminal's Ctrl-C (SIGINT to the script's whole process group) and a hang-up (SIGHUP to the
// script) stop every program first, each with status 0, and Redis after them, with SIGTERM; the
// script then ends with 0.
TEST_F(RunScript, CtrlCAndHangUpStopTheProgramsThenRedis) {
    const struct {
        const char* what;
        int signal;
        bool whole_group;
    } cases[] = {{"Ctrl-C", SIGINT, true}, {"hang-up", SIGHUP, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        programs_.clear();
        ASSERT_NO_FATAL_FAILURE(start_cluster());
        ASSERT_EQ(::kill(c.whole_group ? -script_.pid() : script_.pid(), c.signal), 0);
        std::set<std::string> outlived_redis;
        EXPECT_TRUE(wait_all_ended(outlived_redis));
        EXPECT_TRUE(outlived_redis.empty()) << ::testing::PrintToString(outlived_redis);
        const exit_info info = script_.wait(kDown);
        EXPECT_TRUE(info.exited && info.code == 0) << info << script_.out() << script_.err();
        const std::vector<std::string> lines = lines_of(script_.out());
        const auto redis_line = std::find(lines.begin(), lines.end(), "    redis ended with status 0");
        EXPECT_NE(redis_line, lines.end()) << script_.out();
        for (const char* name : {"master", "cell_game", "cell_player", "router"}) {
            const auto line = std::find(lines.begin(), lines.end(), std::string("    ") + name + " ended with status 0");
            EXPECT_TRUE(line < redis_line) << name << "\n" << script_.out();
        }
        const std::string redis_out = read_text_file(root_.file("run/redis.out"));
        EXPECT_NE(redis_out.find("Received SIGTERM"), std::string::npos) << redis_out;
        EXPECT_EQ(redis_out.find("Received SIGINT"), std::string::npos) << redis_out;
    }
}

// A script killed outright leaves nothing running: its programs and Redis get SIGTERM from the
// kernel as their parent ends.
TEST_F(RunScript, KilledScriptLeavesNothingRunning) {
    ASSERT_NO_FATAL_FAILURE(start_cluster());
    script_.send_signal(SIGKILL);
    EXPECT_EQ(script_.wait(kDown).signal, SIGKILL);
    std::set<std::string> outlived_redis;
    EXPECT_TRUE(wait_all_ended(outlived_redis));
}

// Another Redis on the sample's Redis port: the script names the port, starts nothing and writes
// nothing to that Redis.
TEST_F(RunScript, AnotherRedisOnItsPortIsLeftAlone) {
    const vorn_test::redis_server other({}, 6390);
    other.command({"SET", "server:1", "theirs"});
    const exit_info info = run_to_end();
    EXPECT_TRUE(info.exited && info.code == 1) << info << script_.out() << script_.err();
    EXPECT_TRUE(has_line(script_.out(),
                         "127.0.0.1:6390 is already in use: the sample configuration (config/*.xml) has Redis there. "
                         "Stop what listens there, then run the script again."))
        << script_.out();
    EXPECT_TRUE(has_line(script_.out(), "nothing was started")) << script_.out();
    EXPECT_EQ(other.command({"GET", "server:1"}), "theirs");
    EXPECT_EQ(other.command({"EXISTS", "battle_set-List"}), "0");
    EXPECT_FALSE(fs::exists(root_.file("run")));
}

// A program's port taken: the script names the port and what the sample has there, and starts
// nothing.
TEST_F(RunScript, AProgramsPortTakenStopsItBeforeAnythingStarts) {
    const struct {
        std::uint16_t port;
        const char* what;
    } cases[] = {{9010, "(config/master.xml) has the master's inner listener"},
                 {9101, "(config/cell_game.xml) has the game cell's inner listener"},
                 {9102, "(config/cell_player.xml) has the player cell's inner listener"},
                 {9000, "(config/router.xml) has the router's player listener"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        const held_port taken(c.port);
        const exit_info info = run_to_end();
        EXPECT_TRUE(info.exited && info.code == 1) << info << script_.out() << script_.err();
        EXPECT_TRUE(has_line(script_.out(), "127.0.0.1:" + std::to_string(c.port) +
                                                " is already in use: the sample configuration " + c.what +
                                                " there. Stop what listens there, then run the script again."))
            << script_.out();
        EXPECT_EQ(script_.out().find("==> running"), std::string::npos) << script_.out();
        EXPECT_FALSE(fs::exists(root_.file("run")));
    }
}

// A program that ends while the others link (the player cell, on an allow-list entry that does not
// parse) ends the script with its name, its status and the last lines of its output, before
// anything is said to run.
TEST_F(RunScript, AProgramThatEndsWhileLinkingEndsTheScript) {
    const std::string conf = root_.file("config/cell_player.xml");
    std::string xml = read_text_file(conf);
    const std::string allow = "<inner_allow>127.0.0.0/8,::1/128</inner_allow>";
    ASSERT_NE(xml.find(allow), std::string::npos);
    xml.replace(xml.find(allow), allow.size(), "<inner_allow>127.0.0.0/8,no-such-network</inner_allow>");
    write_text_file(conf, xml);

    const exit_info info = run_to_end();
    EXPECT_TRUE(info.exited && info.code == 1) << info << script_.out() << script_.err();
    const std::vector<std::string> lines = lines_of(script_.out());
    const auto said =
        std::find(lines.begin(), lines.end(), "cell_player has ended with status 7; last lines of run/cell_player.out:");
    ASSERT_NE(said, lines.end()) << script_.out();
    std::vector<std::string> last = lines_of(read_text_file(root_.file("run/cell_player.out")));
    ASSERT_FALSE(last.empty());
    if (last.size() > 5) last.erase(last.begin(), last.end() - 5);
    EXPECT_EQ(std::vector<std::string>(said + 1, said + 1 + std::min<std::ptrdiff_t>(last.size(), lines.end() - said - 1)),
              last)
        << script_.out();
    EXPECT_EQ(script_.out().find("==> running"), std::string::npos) << script_.out();
}

}  // namespace
}  // namespace vorn::test
