// The cell's Lua host in a running cell: start failures of the scripts, the entry points over
// the life of the process, script errors that the cell survives, and the scripts' update time in
// the tick report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "programs/program_fixture.h"
#include "programs/script_cell.h"
#include "support/process_runner.h"

namespace vorn::test {
namespace {

// The bound on every wait in this file: the start of the main script and the count of matching
// lines on standard output.
constexpr milliseconds kStartTimeout {5000};

// Makes the scripts' print lines reach the test as they are written.
constexpr const char* kLineBuffered = "io.stdout:setvbuf('line')\n";

// A cell in its own directory whose script path is the directory's "lua/" folder, holding
// `main` as main.lua (no main.lua when `main` is null).
class cell_with_scripts {
public:
    // The runner's directory is the cell's own, so each instance starts from an empty folder;
    // mkdir fails if "lua" already exists there, and that ends the test with an exception. With
    // `main` null the folder stays empty and the cell finds no main.lua.
    explicit cell_with_scripts(const char* main) {
        const std::string dir = runner.file("lua");
        if (::mkdir(dir.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + dir);
        if (main != nullptr) write_text_file(dir + "/main.lua", main);
        config_spec spec {"cellapp", "game", 1, 1, runner.file("logs")};
        spec.script_path = dir + "/";
        // redis is declared before runner, so it already exists when this constructor writes it
        // into the configuration, and it outlives the runner on destruction.
        write_text_file(runner.file("conf.xml"), config_xml(spec, redis));
    }

    // Runs the cell to its end, for the cases where the start itself fails and the exit status is
    // the result.
    exit_info run() { return runner.run({"--console", "--with-config", "conf.xml"}); }
    // Starts the cell and waits until its main script has run.
    bool start() {
        runner.start({"--console", "--with-config", "conf.xml"});
        return runner.wait_stderr("Run Script Finished", kStartTimeout);
    }
    // Waits until standard output holds `count` lines that contain `text`.
    bool wait_out_count(const std::string& text, size_t count) {
        // Counts matches across all of standard output so far, so extra lines never fail the wait;
        // it gives up after kStartTimeout.
        return runner.wait_for([&] { return count_of(runner.out(), text) >= count; }, kStartTimeout);
    }
    // SIGTERM, then the end of the process.
    exit_info stop() {
        // SIGTERM is the orderly stop: the tests below expect vorn_shutdown to run once and the
        // exit status to be 0.
        runner.send_signal(SIGTERM);
        return runner.wait();
    }

    vorn_test::redis_server redis;
    process_runner runner {program_path("cell")};
};

// Each case gets its own directory and cell. Every failure must show in four places: exit status
// 9, "start fail:9" on standard output, the init error on standard error and " ret=9 " in
// startup_error.log.
TEST(CellScripts, AMissingOrBrokenMainScriptFailsTheStartWithNine) {
    struct main_case {
        const char* what;
        const char* main;  // null: no main script
        const char* line;
    };
    // A missing file and a syntax error both fail at loading. A raised error fails at running;
    // level 0 keeps the message free of a position prefix, so it matches exactly.
    const main_case cases[] = {
        {"missing", nullptr, "Load File Error"},
        {"syntax error", "function vorn_init(", "Load File Error"},
        {"raises", "error('main script broke', 0)", "Run Script Error: main script broke"},
    };
    for (const main_case& c : cases) {
        cell_with_scripts cell(c.main);
        const exit_info info = cell.run();
        ASSERT_TRUE(info.exited) << c.what << ": " << info;
        EXPECT_EQ(info.code, 9) << c.what;
        EXPECT_TRUE(has_line(cell.runner.out(), "start fail:9")) << c.what << ": " << cell.runner.out();
        const std::string& err = cell.runner.err();
        EXPECT_NE(err.find(c.line), std::string::npos) << c.what << ": " << err;
        EXPECT_NE(err.find("world_lua_handler::init -- lua_runscript error!!!"), std::string::npos) << c.what;
        EXPECT_NE(read_text_file(cell.runner.file("startup_error.log")).find(" ret=9 "), std::string::npos) << c.what;
    }
}

TEST(CellScripts, VornInitDecidesTheStart) {
    struct init_case {
        const char* body;
        int status;
        const char* line;  // expected in the log, or ""
    };
    // 5 passes through as the exit status, and a raised error or a non-number result gives 10. 256
    // taken modulo 256 would read as 0 (success), so the cell must turn it into 1.
    const init_case cases[] = {
        {"return 5", 5, ""},
        {"error('init broke', 0)", 10, "world_lua_handler::init -- lua_pcall ERROR! return:2 msg: init broke"},
        {"return nil", 10, "world_lua_handler::init -- lua_pcall return type error"},
        // A failure code is never turned into a successful exit status.
        {"return 256", 1, ""},
    };
    for (const init_case& c : cases) {
        // The temporary string lives to the end of the full expression, which covers the
        // constructor's copy into main.lua.
        cell_with_scripts cell((std::string("function vorn_init(app) ") + c.body + " end").c_str());
        const exit_info info = cell.run();
        ASSERT_TRUE(info.exited) << c.body << ": " << info;
        EXPECT_EQ(info.code, c.status) << c.body;
        // With an empty line, find returns 0, so the check passes for any standard error.
        EXPECT_NE(cell.runner.err().find(c.line), std::string::npos) << c.body << ": " << cell.runner.err();
    }
}

TEST(CellScripts, EntryPointsOverTheLifeOfTheCell) {
    const std::string main = std::string(kLineBuffered) + R"(
        local inits, shutdowns = 0, 0
        function vorn_init(app)
            inits = inits + 1
            print('init ' .. inits .. ' ' .. type(app))
            return 0
        end
        function vorn_update(diff)
            print('update ' .. math.type(diff) .. ' ' .. diff)
        end
        function vorn_shutdown()
            shutdowns = shutdowns + 1
            print('shutdown ' .. shutdowns)
        end)";
    cell_with_scripts cell(main.c_str());
    ASSERT_TRUE(cell.start()) << cell.runner.err();
    // Five updates before the stop give enough ticks for the timing check below to mean something.
    ASSERT_TRUE(cell.wait_out_count("update integer", 5)) << cell.runner.out();
    const exit_info info = cell.stop();
    ASSERT_TRUE(info.exited) << info;
    EXPECT_EQ(info.code, 0) << cell.runner.err();

    const std::vector<std::string> lines = lines_of(cell.runner.out());
    // At least init, five updates and shutdown.
    ASSERT_GE(lines.size(), 7u) << cell.runner.out();
    EXPECT_EQ(lines.front(), "init 1 userdata");
    EXPECT_EQ(lines.back(), "shutdown 1");
    EXPECT_EQ(count_of(cell.runner.out(), "init "), 1u);
    EXPECT_EQ(count_of(cell.runner.out(), "shutdown "), 1u);
    // The ticks come about every 100 ms, each reporting the time since the one before.
    int64_t total = 0;
    // Every line between the first and the last must be an update; substr(15) skips the 15
    // characters of "update integer ".
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        ASSERT_EQ(lines[i].rfind("update integer ", 0), 0u) << lines[i];
        total += std::stoll(lines[i].substr(15));
    }
    // Ticks are the lines without init and shutdown. The bound leaves one tick out and lets each
    // of the others count for 80 of its roughly 100 ms; for example, 6 update lines need a total
    // of at least 400.
    const int64_t ticks = static_cast<int64_t>(lines.size()) - 2;
    EXPECT_GE(total, (ticks - 1) * 80) << cell.runner.out();
}

// With observation on, the tick report carries the time the scripts spent in vorn_update.
TEST(CellScripts, TheTickReportCarriesTheScriptsUpdateTime) {
    config_spec spec{"cellapp", "game", 1, 3};
    // An interval of 1 tick makes every tick write a report.
    spec.general_xml = "<channel_update_observe_interval_ticks>1</channel_update_observe_interval_ticks>";
    // vorn_update busy-waits 5000 µs on os.microTime, so each report's lua_update_us must be at
    // least 5000.
    script_cell cell(R"(
        function vorn_init(app) return 0 end
        function vorn_update(diff)
            local start = os.microTime()
            while os.microTime() - start < 5000 do end
        end)",
                     spec);
    cell.start();
    ASSERT_TRUE(cell.wait_log("[P06_TICK] seq:", 5)) << cell.log();
    size_t reports = 0;
    // Every report line must carry the field, not just some of them.
    for (const std::string& line : lines_of(cell.log())) {
        if (line.find("[P06_TICK] seq:") == std::string::npos) continue;
        ++reports;
        const std::string us = field_of(line, "lua_update_us");
        ASSERT_FALSE(us.empty()) << line;
        EXPECT_GE(std::stoull(us), 5000u) << line;
    }
    EXPECT_GE(reports, 5u);
}

TEST(CellScripts, ScriptErrorsAreLoggedAndTheCellKeepsRunning) {
    const std::string main = std::string(kLineBuffered) + R"(
        local ticks = 0
        function vorn_init(app) return 0 end
        function vorn_update(diff)
            ticks = ticks + 1
            print('tick ' .. ticks)
            error('tick failed ' .. ticks, 0)
        end
        function vorn_shutdown() error('shutdown failed', 0) end)";
    cell_with_scripts cell(main.c_str());
    ASSERT_TRUE(cell.start()) << cell.runner.err();
    // Each of these ticks raised an error after printing, yet the cell keeps ticking.
    ASSERT_TRUE(cell.wait_out_count("tick ", 3)) << cell.runner.out();
    EXPECT_TRUE(cell.runner.running());
    const exit_info info = cell.stop();
    ASSERT_TRUE(info.exited) << info;
    // The failing vorn_shutdown is logged but does not change the exit status.
    EXPECT_EQ(info.code, 0);
    const std::string& err = cell.runner.err();
    for (int i = 1; i <= 3; ++i) {
        EXPECT_NE(err.find("world_lua_handler::update -- lua_pcall ERROR! return:2 msg: tick failed " + std::to_string(i)),
                  std::string::npos)
            << err;
    }
    EXPECT_EQ(count_of(err, "调用vorn_shutdown失败 -- lua_pcall ERROR! return:2 msg: shutdown failed"), 1u) << err;
}

TEST(CellScripts, EnumerationTablesAndTheClock) {
    const std::string main = std::string(kLineBuffered) + R"(
        function vorn_init(app)
            print('types ' .. COMPONENT_TYPE.UNKNOWN_COMPONENT_TYPE .. COMPONENT_TYPE.MASTERAPP_TYPE ..
                  COMPONENT_TYPE.ROUTERAPP_TYPE .. COMPONENT_TYPE.CELLAPP_TYPE)
            print('modules ' .. COMPONENT_MODULE.MODULE_CELL_PLAYER .. ' ' .. COMPONENT_MODULE.MODULE_CELL_CROSSGVG)
            print('messages ' .. NETWORK_MESSAGE_TYPE.NETWORK_MESSAGE_TYPE_GAME .. ' ' ..
                  NETWORK_MESSAGE_TYPE.NETWORK_MESSAGE_TYPE_CONSOLE_STRAIGHT .. ' ' ..
                  tostring(NETWORK_MESSAGE_TYPE.NETWORK_MESSAGE_TYPE_GAME_ROUTER))
            print('tasks ' .. ASYNC_TASK_TYPE.TASK_TYPE_NOTIFY .. ' ' .. ASYNC_TASK_TYPE.TASK_TYPE_REQUEST_APP)
            print('clock ' .. math.type(os.microTime()) .. ' ' .. os.microTime())
            return 0
        end)";
    cell_with_scripts cell(main.c_str());
    // before and after bracket the script's clock reading, in wall-clock microseconds since the
    // epoch.
    const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    ASSERT_TRUE(cell.start()) << cell.runner.err();
    ASSERT_TRUE(cell.wait_out_count("clock ", 1)) << cell.runner.out();
    const auto after = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const exit_info info = cell.stop();
    ASSERT_TRUE(info.exited) << info;

    const std::string& out = cell.runner.out();
    // The four values are concatenated with no separator: 0, 1, 5 and 6.
    EXPECT_TRUE(has_line(out, "types 0156")) << out;
    EXPECT_TRUE(has_line(out, "modules 2 15")) << out;
    // NETWORK_MESSAGE_TYPE_GAME_ROUTER is nil. tostring is needed because concatenating nil would
    // raise an error.
    EXPECT_TRUE(has_line(out, "messages 2 6 nil")) << out;
    EXPECT_TRUE(has_line(out, "tasks 3 4")) << out;
    const size_t clock = out.find("clock integer ");
    ASSERT_NE(clock, std::string::npos) << out;
    // 14 is the length of "clock integer ".
    const long long t = std::stoll(out.substr(clock + 14));
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
}

// No script_path is set here, so the cell runs the scripts its configuration points to by default.
// A quiet run means nothing on standard output and no "ERROR!" on standard error.
TEST(CellScripts, TheSampleScriptsStartAndStopQuietly) {
    vorn_test::redis_server redis;
    process_runner runner {program_path("cell")};
    write_text_file(runner.file("conf.xml"), config_xml({"cellapp", "game", 1, 1, runner.file("logs")}, redis));
    runner.start({"--console", "--with-config", "conf.xml"});
    ASSERT_TRUE(runner.wait_stderr("Run Script Finished", kStartTimeout)) << runner.err();
    runner.send_signal(SIGTERM);
    const exit_info info = runner.wait();
    ASSERT_TRUE(info.exited) << info;
    EXPECT_EQ(info.code, 0) << runner.err();
    EXPECT_EQ(runner.out(), "");
    EXPECT_EQ(runner.err().find("ERROR!"), std::string::npos) << runner.err();
}

}  // namespace
}  // namespace vorn::test
