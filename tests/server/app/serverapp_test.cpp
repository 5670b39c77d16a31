// The application base: start-up step order and codes, the tick thread, the stop sequence and
// the log directory. Each start runs in a forked child (the stop flag and the logger are
// process-wide), which reports what happened through a file.
#include "server/app/serverapp.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "server/app/vorn_main.h"
#include "support/process_runner.h"

namespace vorn {
namespace {

using test::read_text_file;
using test::temp_dir;
using test::write_text_file;

// Records the steps it is asked to run; each step's result is configurable.
class probe_app : public serverapp {
public:
    probe_app(const std::string& config, int begin_code, int end_code)
        : serverapp(config, false), begin_code_(begin_code), end_code_(end_code) {}

    int initializeBegin() override {
        note("begin");
        return begin_code_ != 0 ? begin_code_ : serverapp::initializeBegin();
    }
    int initializing() override {
        note("initializing");
        return serverapp::initializing();
    }
    int initializeEnd() override {
        note("end");
        return end_code_;
    }
    int initializeServerNetwork() override {
        note("network");
        return SUCCESS;
    }
    void update(int64_t diff) override {
        if (std::this_thread::get_id() == main_thread_) note("update-on-main");
        ++updates_;
        serverapp::update(diff);
    }
    void on_stop() override {
        note("on_stop");
        serverapp::on_stop();
    }

    std::string trace() {
        std::lock_guard<std::mutex> lock(mutex_);
        return trace_;
    }
    int updates() const { return updates_; }

private:
    void note(const char* step) {
        std::lock_guard<std::mutex> lock(mutex_);
        trace_ += trace_.empty() ? "" : ",";
        trace_ += step;
    }

    int begin_code_;
    int end_code_;
    std::mutex mutex_;
    std::string trace_;
    std::atomic<int> updates_ {0};
    std::thread::id main_thread_ = std::this_thread::get_id();
};

std::string config_for(const std::string& logpath) {
    return "<serverapp><general><component_name>cellapp</component_name><component_module>game</component_module>"
           "<component_id>3</component_id><group_id>2</group_id><logpath>" +
           logpath +
           "</logpath></general><work_handler_pool><read_buffer_size>65544</read_buffer_size>"
           "<inner_read_buffer_size>409004</inner_read_buffer_size></work_handler_pool></serverapp>";
}

// Runs `body` in a forked child in `dir`; what it returns is written to dir/result.
std::string in_child(const temp_dir& dir, const std::function<std::string()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::string result;
        if (chdir(dir.path().c_str()) == 0) result = body();
        std::ofstream(dir.file("result")) << result;
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return read_text_file(dir.file("result"));
}

TEST(ServerApp, StepsRunInOrderUntilTheFirstFailure) {
    struct step_case {
        const char* what;
        bool valid_config;
        int begin_code;
        int end_code;
        std::string expected;  // start code, then the steps run, then the stop's steps
    };
    const step_case cases[] = {
        {"configuration error", false, 0, 0, "7||on_stop"},
        {"initializeBegin fails", true, -1, 0, "-1|begin|on_stop"},
        {"initializeEnd fails", true, 0, 11, "11|begin,network,initializing,end|on_stop"},
        {"success", true, 0, 0, "0|begin,network,initializing,end|on_stop"},
    };
    for (const auto& c : cases) {
        temp_dir dir("app");
        if (c.valid_config) write_text_file(dir.file("conf.xml"), config_for(dir.file("logs")));
        const std::string result = in_child(dir, [&] {
            probe_app app("conf.xml", c.begin_code, c.end_code);
            const int code = app.start();
            const std::string started = app.trace();
            app.stop();
            std::string stopped = app.trace().substr(started.size());
            if (!stopped.empty() && stopped[0] == ',') stopped.erase(0, 1);
            return std::to_string(code) + "|" + started + "|" + stopped;
        });
        EXPECT_EQ(result, c.expected) << c.what;
        // The logger is set up only after the configuration step succeeded.
        EXPECT_EQ(!test::list_dir(dir.file("logs")).empty(), c.valid_config) << c.what;
    }
}

TEST(ServerApp, TickThreadUpdatesAboutEveryPeriodAndStopsTwice) {
    temp_dir dir("app");
    write_text_file(dir.file("conf.xml"), config_for(dir.file("logs")));
    const std::string result = in_child(dir, [] {
        probe_app app("conf.xml", 0, 0);
        const auto begin = std::chrono::steady_clock::now();
        if (app.start() != 0) return std::string("start failed");
        std::this_thread::sleep_for(std::chrono::milliseconds(450));
        app.stop();
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
        const int updates = app.updates();
        app.stop();
        // The stop flag is never cleared: a tick loop started after a stop ends at once.
        probe_app again("conf.xml", 0, 0);
        again.on_main();
        return std::to_string(updates) + "|" + app.trace() + "|" + std::to_string(again.updates()) + "|" +
               std::to_string(serverapp::stopping()) + "|" + std::to_string(elapsed);
    });
    // Passes at about 0, 100, 200, 300 and 400 ms; the stop waits for the pass under way. A
    // loaded machine only makes passes rarer, never more frequent.
    std::vector<std::string> fields;
    std::istringstream in(result);
    for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
    ASSERT_EQ(fields.size(), 5u) << result;
    EXPECT_GE(std::stoi(fields[0]), 2) << result;
    EXPECT_LE(std::stoi(fields[0]), std::stoi(fields[4]) / 100 + 2) << result;
    // update never ran on the main thread; on_stop ran once per stop().
    EXPECT_EQ(fields[1], "begin,network,initializing,end,on_stop,on_stop") << result;
    EXPECT_EQ(fields[2], "0");
    EXPECT_EQ(fields[3], "1");

    const auto logs = test::list_dir(dir.file("logs/group2/logs_cellapp_game_3"));
    ASSERT_EQ(logs.size(), 1u);
    const std::string log = read_text_file(dir.file("logs/group2/logs_cellapp_game_3/" + logs[0]));
    size_t stops = 0;
    for (size_t pos = log.find("程序开始退出"); pos != std::string::npos; pos = log.find("程序开始退出", pos + 1)) ++stops;
    // Two stop() calls and two destructors.
    EXPECT_EQ(stops, 4u) << log;
}

// Set when the tick loop of a late_failure_app has returned, and by its destructor to whether
// the tick was still running then (1) or not (0).
std::atomic<bool> g_tick_ended {false};
std::atomic<int> g_tick_running_at_destruction {-1};

// Starts, then fails with an exception before the process entry can stop it.
class late_failure_app : public serverapp {
public:
    late_failure_app(const std::string& config, bool daemon) : serverapp(config, daemon) {}
    ~late_failure_app() override { g_tick_running_at_destruction = g_tick_ended ? 0 : 1; }

    int initializeEnd() override { return SUCCESS; }
    int initializeServerNetwork() override { return SUCCESS; }
    void update(int64_t /*diff*/) override { ++updates_; }
    void on_main() override {
        serverapp::on_main();
        g_tick_ended = true;
    }
    using serverapp::start;
    int start() override {
        if (serverapp::start() != SUCCESS) return -1;
        for (int i = 0; i < 3000 && updates_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        throw std::runtime_error("failed after the start");
    }

private:
    std::atomic<int> updates_ {0};
};

TEST(ServerApp, TheTickEndsBeforeTheProgramPartOfTheApplicationIsDestroyed) {
    temp_dir dir("app");
    write_text_file(dir.file("conf.xml"), config_for(dir.file("logs")));
    const std::string result = in_child(dir, [] {
        std::string args[] = {"cell", "-c", "--with-config", "conf.xml"};
        char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
        const int status = vorn_main<late_failure_app>(4, argv);
        return std::to_string(status) + "|" + std::to_string(g_tick_running_at_destruction.load());
    });
    // The exception ends the process entry with status 1; the tick had ended before the
    // program's destructor ran.
    EXPECT_EQ(result, "1|0");
}

TEST(ServerApp, LogDirectoryByComponent) {
    struct dir_case {
        COMPONENT_TYPE type;
        COMPONENT_MODULE module;
        uint32_t group;
        uint32_t id;
        std::string expected;
    };
    const dir_case cases[] = {
        {ROUTERAPP_TYPE, MODULE_NULL, 3, 7, "/data/logs/group3/logs_routerapp_7"},
        {CELLAPP_TYPE, MODULE_CELL_BATTLE, 2, 11, "/data/logs/group2/logs_cellapp_battle_11"},
        {CELLAPP_TYPE, MODULE_CELL_CROSSFACTION, 1, 4, "/data/logs/cross1/logs_cellapp_cross_faction_4"},
        {CELLAPP_TYPE, MODULE_CELL_CROSSEVENT, 1, 4, "/data/logs/group1/logs_cellapp_cross_event_4"},
        {CELLAPP_TYPE, MODULE_CELL_CROSSGVG, 1, 4, "/data/logs/cross1/logs_cellapp_null_4"},
        {CELLAPP_TYPE, static_cast<COMPONENT_MODULE>(99), 1, 4, "/data/logs/group1/logs_cellapp_null_4"},
        {MASTERAPP_TYPE, MODULE_NULL, 5, 6, "/data/logs/logs_masterapp"},
        {GATEWAYAPP_TYPE, MODULE_NULL, 5, 6, "/data/logs/logs_gatewayapp_6"},
        {CONSOLE_TYPE, MODULE_NULL, 5, 6, ""},
        {CLIENT_TYPE, MODULE_NULL, 5, 6, ""},
        {UNKNOWN_COMPONENT_TYPE, MODULE_NULL, 5, 6, ""},
        {ROUTERAPP_TYPE, MODULE_NULL, 4294967295u, 4294967295u,
         "/data/logs/group4294967295/logs_routerapp_4294967295"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serverapp::log_directory(c.type, c.module, c.group, c.id, "/data/logs"), c.expected) << c.expected;
    }
    // A long log path is cut to 259 characters.
    const std::string longpath = "/" + std::string(300, 'l');
    EXPECT_EQ(serverapp::log_directory(MASTERAPP_TYPE, MODULE_NULL, 0, 0, longpath), longpath.substr(0, 259));
}

}  // namespace
}  // namespace vorn
