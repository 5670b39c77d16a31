// Shared pieces of the process tests: where the built programs are, a minimal configuration,
// a program on a free port and what /proc tells about a running program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/expected_within.h"
#include "support/process_runner.h"
#include "support/redis_server.h"

namespace vorn::test {

// The three programs: "router", "cell", "master".
std::vector<std::string> program_names();

// Path of a built program ("router", "cell" or "master").
std::string program_path(const std::string& name);

struct config_spec {
    config_spec(std::string name, std::string module_name = "null", unsigned group = 1, unsigned id = 1,
                std::string log_path = "")
        : component_name(std::move(name)),
          module(std::move(module_name)),
          group_id(group),
          component_id(id),
          logpath(std::move(log_path)) {}

    std::string component_name;  // "routerapp", "cellapp", "masterapp", ...
    std::string module;
    unsigned group_id;
    unsigned component_id;
    std::string logpath;  // "" leaves the key out
    // serverapp.script.path: by default the sample cell scripts of the source tree.
    std::string script_path = std::string(VORN_SOURCE_DIR) + "/scripts/lua/";
    // serverapp.back_stage.addr and api_addr, the operations backend; "" leaves the section out.
    std::string backstage_addr;
    std::string backstage_api_addr;
    std::string redis_ip;     // "" and port 0 leave the redis section out
    unsigned redis_port = 0;
    unsigned listen_port = 0;      // serverapp.server.port: 0 lets the kernel choose
    unsigned session_timeout = 0;  // serverapp.work_handler_pool.session_timeout; 0 leaves it out
    std::string general_xml;       // further elements of serverapp.general, written as they stand
    std::string pool_xml;          // further elements of serverapp.work_handler_pool, likewise
    bool ssl = false;              // serverapp.server.ssl
    // serverapp.master: the master's address and port, and the seconds between two checks of
    // the master link (0 leaves the key out).
    std::string master_ip = "127.0.0.1";
    unsigned master_port = 1;
    unsigned keepalive_timeout = 0;
    // serverapp.player_load_balance.broadcast_period_seconds; -1 leaves it out.
    int broadcast_period_seconds = -1;
};

// A configuration file text for `spec`, listening on loopback only.
std::string config_xml(const config_spec& spec);
// The same, with the program's Redis at `redis`; for a router, `redis` also gets the data a
// router needs to start (seed_router_data).
std::string config_xml(config_spec spec, const vorn_test::redis_server& redis);

// The battle rules a router with Redis reads at start (database 0): "battle_set-List" holds
// "pve" (served by the server's own battle cells) and "arena" (cross-server).
void seed_router_data(const vorn_test::redis_server& redis);

// A program listening on a free loopback port with the Redis it is started with, writing its log
// files into its own directory; stopped (SIGTERM) when destroyed.
class program_process {
public:
    // `program` is "router", "cell" or "master"; the log path of `spec` is set to the process's own.
    program_process(const std::string& program, config_spec spec);
    ~program_process();
    program_process(const program_process&) = delete;
    program_process& operator=(const program_process&) = delete;

    // Starts the program in console mode with `redis` on `port`, or on a free port when 0, and
    // waits until it runs its signal loop (its listener and its links started by then). A free
    // port taken meanwhile by someone else is tried again with another. Throws when the program
    // does not start.
    void start(const vorn_test::redis_server& redis, std::uint16_t port = 0);
    // Rewrites the configuration file with `general_xml` as the further general elements, the
    // port and Redis kept (for a reload). Only after start.
    void rewrite_config(const std::string& general_xml);
    // SIGTERM and the end of the program, when it still runs.
    void stop();
    // SIGKILL and the end of the program, when it still runs.
    void kill();
    // Starts the program again (after stop or kill) on its port with its Redis. Only after start.
    void restart() { start(*redis_, port()); }

    std::uint16_t port() const { return static_cast<std::uint16_t>(spec_.listen_port); }
    // Every log file of the process, concatenated.
    std::string log() const;
    // Waits until the log holds `text` at least `count` times.
    bool wait_log(const std::string& text, size_t count = 1, milliseconds limit = kExpectedWithin);
    std::string program_name() const { return spec_.component_name; }

    process_runner runner;

private:
    void write_config();

    const vorn_test::redis_server* redis_ = nullptr;
    config_spec spec_;
};

// A cell or master with its own Redis.
class inner_process : public program_process {
public:
    using program_process::program_process;
    ~inner_process() { stop(); }  // before its Redis goes
    void start(std::uint16_t port = 0) { program_process::start(redis, port); }

    vorn_test::redis_server redis;
};

// A socket listening on 127.0.0.1:`port` (a free port when 0) until destroyed; throws when the
// port cannot be had.
class held_port {
public:
    explicit held_port(std::uint16_t port = 0);
    ~held_port();
    held_port(const held_port&) = delete;
    held_port& operator=(const held_port&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// What a program did when started with `spec` (and a Redis of its own) on a loopback port that
// another socket already listens on.
struct taken_port_run {
    exit_info info;
    std::string out;  // its standard output
    std::string log;  // its log files, concatenated
};
taken_port_run run_on_taken_port(const std::string& program, config_spec spec);

// Component name configured for a program in the tests ("router" -> "routerapp").
std::string component_name_of(const std::string& program);

// Files under `dir` (recursive) whose name ends with `suffix`, sorted.
std::vector<std::string> files_with_suffix(const std::string& dir, const std::string& suffix);

// Blocked-signal masks of every thread of `pid`, main thread first (bit n-1 = signal n).
std::vector<uint64_t> thread_signal_masks(pid_t pid);

// One field of /proc/<pid>/status ("Umask", "SigBlk", ...) without its name; empty when absent.
std::string proc_status_field(pid_t pid, const std::string& field);

// Target of /proc/<pid>/<link> ("cwd", "fd/0", ...); empty when unreadable.
std::string proc_link(pid_t pid, const std::string& link);

// Lines of a text.
std::vector<std::string> lines_of(const std::string& text);

// The value of the first field " <name>:<value>" of a report line (up to the next space);
// empty when the line has none.
std::string field_of(const std::string& line, const std::string& name);

// How often `what` occurs in `text` (occurrences that do not overlap).
size_t count_of(const std::string& text, const std::string& what);

// The words of a command line as a shell or redis-cli splits it: blank-separated, a word in single
// quotes taken as it stands. Throws on an unterminated quote.
std::vector<std::string> quoted_words(const std::string& line);

// True when `text` holds `line` as one whole line.
bool has_line(const std::string& text, const std::string& line);

// True while the main thread of `pid` waits in sigwait: the program has started and runs its
// signal loop (read from /proc: the wait channel, or the system call on x86-64).
bool in_signal_wait(pid_t pid);

// Number of threads of `pid` (0 when it is gone).
size_t thread_count(pid_t pid);

}  // namespace vorn::test
