// Process entry of every program: main() returns vorn_main<App>(argc, argv).
//
// Command line: "help,h", "version,v", "console,c", "daemon,d", "with-config <file>". Help and
// version print and end with status 0; with neither "console" nor "daemon" the option list goes
// to standard error and the status is 0; "console" wins over "daemon". Every double quote is
// erased from the configuration path, which is otherwise passed on unchanged.
//
// Console mode blocks every signal while the application starts (its threads inherit the full
// mask), then waits for SIGINT, SIGQUIT, SIGTERM and SIGHUP. Daemon mode detaches, installs the
// crash handler, blocks SIGTERM and SIGHUP before the application is built and waits for those.
// SIGHUP triggers the debounced configuration reload (channel_update_handle_sighup); any other
// awaited signal stops the process with status 0.
// A failed start prints "start fail:<code>" (console mode), appends a start error log line, stops
// the application and ends with the code (1 when it is negative or a multiple of 256). An
// exception prints "exception: <text>" on standard error, is logged in the start error log with
// code 1 and ends the process with status 1.
#pragma once

#include <exception>
#include <iostream>
#include <string>

#include "server/app/serverapp.h"

namespace vorn {

enum class vorn_run_mode { finished, console, daemon };

struct vorn_command_line {
    vorn_run_mode mode = vorn_run_mode::finished;
    std::string config_file;  // quotes erased; empty when "with-config" was not given
};

// Parses the arguments. Help and version are printed on `out`, the option list for a missing
// mode on `err`; all three give `finished`. Throws on an argument the parser rejects.
vorn_command_line vorn_parse_command_line(int argc, char** argv, std::ostream& out, std::ostream& err);

// Detaches: SIGTTOU, SIGTTIN and SIGTSTP ignored; a double fork with a new session between, each
// parent (and a failed fork or session) ending with status 1; every descriptor closed and 0, 1, 2
// reopened on /dev/null; umask 022; SIGCHLD ignored; the crash handler installed. The working
// directory is kept. Returns only in the final child.
void init_daemon();

// init_daemon(), then SIGTERM and SIGHUP blocked in the calling (main) thread, so every thread
// created afterwards inherits that mask.
void vorn_enter_daemon_mode();

// Blocks of 64 KiB and more (every connection's read buffer among them) get a mapping of their
// own, given back to the system when freed. Otherwise glibc raises its mapping threshold as soon
// as one such block is freed and keeps the buffers of the connection handlers a pool destroys in
// its arenas for the life of the process. Called once, before the application is built.
void map_large_blocks_apart();

// Exit status of a start that returned `code` (not 0).
int start_failure_status(int code);

// Runs a built application: start, then the failure path or the signal loop and the stop.
// Returns the exit status. Main thread only.
int vorn_run_app(serverapp& app, const std::string& config_file, bool daemon);

// Reports an exception that escaped the process entry (`what` null: not a standard exception);
// returns the exit status 1.
int vorn_report_exception(const std::string& config_file, const char* what);

// The application as vorn_main owns it: its destructor, the first to run, ends the tick thread,
// so the tick never calls into a program whose part of the object is already destroyed, also
// when an exception unwinds vorn_main between the start and the stop.
template <class App>
class vorn_owned_app final : public App {
public:
    using App::App;
    ~vorn_owned_app() override { this->stop_tick(); }
};

template <class App>
int vorn_main(int argc, char** argv) {
    std::string config_file;
    try {
        map_large_blocks_apart();
        const vorn_command_line cmd = vorn_parse_command_line(argc, argv, std::cout, std::cerr);
        if (cmd.mode == vorn_run_mode::finished) return 0;
        config_file = cmd.config_file;
        const bool daemon = cmd.mode == vorn_run_mode::daemon;
        if (daemon) vorn_enter_daemon_mode();
        vorn_owned_app<App> app(config_file, daemon);
        return vorn_run_app(app, config_file, daemon);
    } catch (const std::exception& e) {
        return vorn_report_exception(config_file, e.what());
    } catch (...) {
        return vorn_report_exception(config_file, nullptr);
    }
}

}  // namespace vorn
