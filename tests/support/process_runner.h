// Runs a built program in a private temporary directory for process tests.
//
// The program is hard-linked (or, across file systems, copied) into a fresh directory: the
// programs look for "vorn.env" and write their start error log beside the executable, found
// through "/proc/self/exe", so each runner has its own. The program runs with that directory as
// working directory (unless told otherwise), standard input on /dev/null and standard output and
// error captured. Runners are independent of each other, so tests may run in parallel.
//
// Standard output and error go to files of the runner's own (outside the program's directory),
// not to pipes: a program that writes more than a pipe holds while the test is not collecting
// (a long load run, say) would otherwise block in its write, and with a synchronous log sink
// every thread that logs would wait behind it. out() and err() hold what the waits collected.
//
// A program that detaches (daemon mode: double fork) is started under a child subreaper: a
// forked helper that marks itself PR_SET_CHILD_SUBREAPER, so that the detached process becomes
// its child; the helper reaps every process that ends under it and reports pid and wait status.
//
// One test thread drives a runner; nothing here is thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/expected_within.h"

namespace vorn::test {

using std::chrono::milliseconds;

// A fresh private directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class temp_dir {
public:
    explicit temp_dir(const std::string& prefix = "vorn");
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Whole file as text; empty when it cannot be read.
std::string read_text_file(const std::string& path);
// Creates or replaces the file; throws when it cannot be written.
void write_text_file(const std::string& path, const std::string& text);
// Names of the directory's entries (not recursive), sorted; empty when it cannot be read.
std::vector<std::string> list_dir(const std::string& path);

// How a process ended.
struct exit_info {
    bool exited = false;     // ended through exit: `code` is valid
    int code = -1;           // exit status
    int signal = 0;          // terminating signal when it did not exit
    bool timed_out = false;  // still running at the time-out (then killed)

    static exit_info from_wait_status(int status);
};
std::ostream& operator<<(std::ostream& os, const exit_info& info);

class process_runner {
public:
    explicit process_runner(const std::string& program);
    // Kills (SIGKILL) whatever it started that still runs, then removes the directory.
    ~process_runner();
    process_runner(const process_runner&) = delete;
    process_runner& operator=(const process_runner&) = delete;

    const std::string& dir() const { return dir_.path(); }
    const std::string& exe() const { return exe_; }
    std::string file(const std::string& name) const { return dir_.file(name); }

    // Starts the program with `args`; working directory `cwd`, by default dir().
    void start(const std::vector<std::string>& args, const std::string& cwd = "");
    // start(), then wait().
    exit_info run(const std::vector<std::string>& args, milliseconds timeout = kExpectedWithin);
    pid_t pid() const { return pid_; }
    // True while the started program (or the subreaper helper) has not ended.
    bool running();
    void send_signal(int sig) const;
    // Collects output until `text` appears in standard output (or error) or the time-out.
    bool wait_stdout(const std::string& text, milliseconds timeout);
    bool wait_stderr(const std::string& text, milliseconds timeout);
    // Waits for the started process to end, collecting its output; kills it at the time-out.
    exit_info wait(milliseconds timeout = kExpectedWithin);
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    // Polls `done` (collecting output meanwhile) until it holds or the time-out passes.
    bool wait_for(const std::function<bool()>& done, milliseconds timeout);

    // Starts the program under a child subreaper (see above).
    void start_detached(const std::vector<std::string>& args, const std::string& cwd = "");
    // Processes that ended under the subreaper so far, in order, with their wait status.
    const std::vector<std::pair<pid_t, int>>& ended() const { return ended_; }
    // Waits until `count` processes have ended under the subreaper; false at the time-out.
    bool wait_ended(size_t count, milliseconds timeout);
    // Live processes whose parent is the subreaper.
    std::vector<pid_t> adopted() const;
    // Waits for `pid` to end under the subreaper; nothing at the time-out.
    std::optional<exit_info> wait_adopted_exit(pid_t pid, milliseconds timeout);

private:
    void spawn(const std::vector<std::string>& args, const std::string& cwd, bool detached);
    // Takes what the program has written since the last call; waits at most `slice` (for the
    // subreaper's report, or simply sleeps) when nothing new was there.
    void pump(milliseconds slice);
    void close_outputs();

    temp_dir dir_;
    temp_dir output_;  // the files standard output and error are written to
    std::string exe_;
    pid_t pid_ = -1;  // the started program, or the subreaper helper
    bool reaped_ = true;
    std::optional<int> wait_status_;  // wait status once reaped
    int out_fd_ = -1;     // read end of the standard output file
    int err_fd_ = -1;     // read end of the standard error file
    int report_fd_ = -1;  // the subreaper's pipe
    std::string out_;
    std::string err_;
    std::string report_;
    std::vector<std::pair<pid_t, int>> ended_;
};

}  // namespace vorn::test
