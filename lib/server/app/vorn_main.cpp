/*
 * Runs a program from its arguments to its exit status: vorn_main parses the command line,
 * detaches through vorn_enter_daemon_mode in daemon mode, builds the application and hands it to
 * vorn_run_app. vorn_run_app calls serverapp::start, then either takes the failure path or waits
 * in run_signal_loop until a stop signal, and finally calls stop. Signal masks are always changed
 * in the main thread before start, so the threads the application creates inherit them.
 */
#include "server/app/vorn_main.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>

#include <boost/program_options.hpp>

#include "helper/boost_logger.h"
#include "server/config/channel_update_sighup.h"
#include "server/app/crash_dump.h"
#include "server/app/signal_loop.h"
#include "server/app/start_error_log.h"

namespace po = boost::program_options;

namespace vorn {

namespace {

// close_range closes every descriptor in one call; when it fails, each number below the sysconf
// open-files limit is closed in turn, and errors for numbers that are not open are ignored.
void close_all_descriptors() {
    if (::close_range(0, ~0U, 0) == 0) return;
    const long max_fd = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 0; fd < max_fd; ++fd) ::close(static_cast<int>(fd));
}

// Standard input, output and error on the null device, so that nothing written to them reaches
// a file or socket that later takes one of those numbers.
void reopen_standard_descriptors() {
    // Called right after close_all_descriptors, so open normally returns 0: dup2 then copies it
    // onto 1 and 2, and it stays open as standard input.
    const int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) return;
    for (int target = 0; target <= 2; ++target) {
        if (fd != target) ::dup2(fd, target);
    }
    if (fd > 2) ::close(fd);
}

}  // namespace

vorn_command_line vorn_parse_command_line(int argc, char** argv, std::ostream& out, std::ostream& err) {
    po::options_description general("General options");
    general.add_options()("help,h", "produce help message")("version,v", "print version string")(
        "console,c", "run as console application")("daemon,d", "run as daemon");
    po::options_description setting("Setting options");
    setting.add_options()("with-config", po::value<std::string>(), "set config file");
    po::options_description allowed("Allowed options");
    allowed.add(general).add(setting);

    po::variables_map vm;
    po::store(po::parse_command_line(argc, argv, allowed), vm);
    po::notify(vm);

    vorn_command_line cmd;
    if (vm.count("with-config") != 0) {
        cmd.config_file = vm["with-config"].as<std::string>();
        // Only the double quotes are removed, wherever they are: a value written as "a.conf" with
        // its quotes becomes a.conf.
        cmd.config_file.erase(std::remove(cmd.config_file.begin(), cmd.config_file.end(), '"'),
                              cmd.config_file.end());
    }
    // Only the first option present in the order help, version, console, daemon is acted on; every
    // branch but console and daemon leaves the mode at finished.
    if (vm.count("help") != 0) {
        out << allowed << std::endl;
    } else if (vm.count("version") != 0) {
        out << "version 2.6.3" << "_release" << std::endl;
    } else if (vm.count("console") != 0) {
        cmd.mode = vorn_run_mode::console;
    } else if (vm.count("daemon") != 0) {
        cmd.mode = vorn_run_mode::daemon;
    } else {
        err << allowed << std::endl;
    }
    return cmd;
}

void init_daemon() {
    ::signal(SIGTTOU, SIG_IGN);
    ::signal(SIGTTIN, SIG_IGN);
    ::signal(SIGTSTP, SIG_IGN);

    // The first fork makes a child that is not a group leader, so setsid can succeed; the second
    // leaves the session leader behind, so the daemon cannot regain a controlling terminal.
    if (::fork() != 0) ::_exit(1);
    if (::setsid() < 0) ::_exit(1);
    if (::fork() != 0) ::_exit(1);

    close_all_descriptors();
    reopen_standard_descriptors();
    ::umask(022);
    ::signal(SIGCHLD, SIG_IGN);
    install_crash_handler();
}

void vorn_enter_daemon_mode() {
    init_daemon();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void map_large_blocks_apart() {
    constexpr int kOwnMappingBytes = 64 * 1024;
    mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
}

int start_failure_status(int code) {
    // Exit statuses are taken modulo 256, so a multiple of 256 would look like success: 23 stays
    // 23, while 512 and -1 both become 1.
    if (code < 0 || code % 256 == 0) return 1;
    return code;
}

int vorn_run_app(serverapp& app, const std::string& config_file, bool daemon) {
    sigset_t previous;
    sigemptyset(&previous);
    // In daemon mode SIGTERM and SIGHUP were already blocked by vorn_enter_daemon_mode; here the
    // full mask is set for the start, and the mask in place before it is kept in previous.
    if (!daemon) {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    }

    const int code = app.start();
    if (code != serverapp::SUCCESS) {
        if (!daemon) std::cout << "start fail:" << code << std::endl;
        vorn_write_start_error_log(config_file, code,
                                   daemon ? "daemon: serverapp::start() failed" : "console: serverapp::start() failed");
        app.stop();
        return start_failure_status(code);
    }

    const sigset_t wait_set = stop_signal_set(daemon);
    if (!daemon) {
        // The main thread goes back to its mask from before the start with the four awaited
        // signals added, so they stay blocked and pending for the loop instead of being delivered.
        sigset_t mask = previous;
        for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&mask, sig);
        ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    }

    // Debounce state of the SIGHUP reload, owned by this loop.
    std::chrono::steady_clock::time_point last_reload {};
    bool has_last_reload = false;
    std::uint32_t merged_since_last_reload = 0;
    // The lambda captures the debounce state by reference; that state lives in this frame for as
    // long as run_signal_loop runs.
    const std::function<void()> on_sighup = [&] {
        channel_update_handle_sighup(config_file, last_reload, has_last_reload, merged_since_last_reload);
    };
    run_signal_loop(wait_set, on_sighup);

    VORN_LOG(normal) << "程序正常退出";
    // Reached once run_signal_loop returns, so the application is stopped only after the loop has
    // ended.
    app.stop();
    return 0;
}

int vorn_report_exception(const std::string& config_file, const char* what) {
    // what is null only from the catch (...) branch of vorn_main.
    if (what != nullptr) {
        std::cerr << "exception: " << what << std::endl;
        vorn_write_start_error_log(config_file, 1, what);
    } else {
        std::cerr << "exception: unknown" << std::endl;
        vorn_write_start_error_log(config_file, 1, "unknown exception (catch ...)");
    }
    return 1;
}

}  // namespace vorn
