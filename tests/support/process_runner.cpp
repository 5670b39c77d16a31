/*
 * Runs a program linked into a private temp_dir and collects what it writes, for process tests.
 * spawn prepares argv, the output files and, for a detached start, a report pipe before fork; the
 * child either execs the program directly or becomes a subreaper helper that forks the program and
 * writes one exit_record per process it reaps. pump moves new bytes from the output files and the
 * report pipe into out_, err_ and report_, and turns whole records into ended_. wait_for polls a
 * condition while calling pump, and every wait method is built on it. running(), wait() and the
 * destructor share pid_, reaped_ and wait_status_, so that a status reaped by one is seen by the
 * others.
 */
#include "support/process_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vorn::test {

namespace fs = std::filesystem;

namespace {

using clock = std::chrono::steady_clock;

// Appends strerror(errno), so it must be called right after the failing call, before anything else
// can change errno.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Raw record written by the helper and copied back byte for byte by pump; both sides run the same
// binary after fork, so the layout matches.
struct exit_record {
    int32_t pid;
    int32_t status;
};

// Parent pid of `pid` from /proc, -1 when it is gone.
pid_t parent_of(pid_t pid) {
    // The command name in stat is in parentheses and may itself hold ')' or spaces, so parsing
    // starts after the last ')', where state and then ppid follow: "123 (a b) S 45 ..." gives 45.
    const std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    // A vanished process gives an empty text from read_text_file and ends here.
    if (close == std::string::npos) return -1;
    std::istringstream in(stat.substr(close + 1));
    std::string state;
    pid_t ppid = -1;
    in >> state >> ppid;
    return ppid;
}

}  // namespace

temp_dir::temp_dir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp rewrites the six X in place, so the
    // template goes into a writable NUL-terminated buffer.
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "_XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) fail("mkdtemp " + templ);
    path_ = buf.data();
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // Directories made read-only by a test would stop the removal.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Adds owner rwx without replacing the other bits; every error lands in ec, so nothing is
        // thrown from the destructor.
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

// Streams the whole file in binary mode; a missing or unreadable file gives an empty string, which
// parent_of reads as a process that is gone.
std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Checked after the write, so both a failed open and a failed write throw.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    // An unreadable directory gives an empty list; an error part way through stops the loop and
    // keeps the names read so far.
    for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    // Sorted so callers do not depend on the directory's own order.
    std::sort(names.begin(), names.end());
    return names;
}

// A status that neither exited nor was signalled keeps the defaults: exited false, code -1, signal
// 0.
exit_info exit_info::from_wait_status(int status) {
    exit_info info;
    if (WIFEXITED(status)) {
        info.exited = true;
        info.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        info.signal = WTERMSIG(status);
    }
    return info;
}

std::ostream& operator<<(std::ostream& os, const exit_info& info) {
    // Checked first because wait() returns a time-out with exited false and signal 0, which would
    // otherwise print as "signal 0".
    if (info.timed_out) return os << "timed out";
    if (info.exited) return os << "exit " << info.code;
    return os << "signal " << info.signal;
}

process_runner::process_runner(const std::string& program) : dir_("vorn_proc"), output_("vorn_out") {
    exe_ = dir_.file(fs::path(program).filename().string());
    // link fails across file systems; the fallback copies the file and sets owner rwx plus group
    // read and execute so it can still run.
    if (::link(program.c_str(), exe_.c_str()) != 0) {
        std::error_code ec;
        fs::copy_file(program, exe_, ec);
        if (ec) throw std::runtime_error("cannot copy " + program + ": " + ec.message());
        fs::permissions(exe_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, ec);
    }
}

process_runner::~process_runner() {
    if (pid_ > 0 && !reaped_) {
        // Adopted processes are killed before the helper: once the helper is gone they get a new
        // parent and adopted() could no longer find them.
        for (pid_t child : adopted()) ::kill(child, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        // Retries only on EINTR so the killed process is reaped and leaves no zombie.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    close_outputs();
}

void process_runner::close_outputs() {
    // Setting -1 makes the call repeatable and makes pump skip the descriptor.
    for (int* fd : {&out_fd_, &err_fd_, &report_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void process_runner::start(const std::vector<std::string>& args, const std::string& cwd) { spawn(args, cwd, false); }

void process_runner::start_detached(const std::vector<std::string>& args, const std::string& cwd) {
    spawn(args, cwd, true);
}

exit_info process_runner::run(const std::vector<std::string>& args, milliseconds timeout) {
    start(args);
    return wait(timeout);
}

void process_runner::spawn(const std::vector<std::string>& args, const std::string& cwd, bool detached) {
    // A subreaper helper ends just after the last process under it.
    if (running() && !wait_for([&] { return !running(); }, milliseconds(2000))) {
        throw std::logic_error("process_runner: a program is still running");
    }
    // Output and reports of the previous run are dropped, so out(), err() and ended() only ever
    // hold one run.
    close_outputs();
    out_.clear();
    err_.clear();
    report_.clear();
    ended_.clear();
    wait_status_.reset();

    // Everything the children need is prepared before fork: after it only system calls are made.
    std::vector<std::string> argv_text;
    // argv[0] is the linked copy in dir(), not the path given to the constructor.
    argv_text.push_back(exe_);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string workdir = cwd.empty() ? dir() : cwd;

    // Each start writes fresh files; the read ends are opened before the program can write.
    const auto open_output = [&](const char* name, int fds[2]) {
        const std::string path = output_.file(name);
        // O_APPEND keeps every writer at the end of the shared file; the separate read descriptor
        // has its own offset, so pump continues where it left off.
        fds[1] = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        if (fds[1] < 0) fail("open " + path);
        fds[0] = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fds[0] < 0) fail("open " + path);
    };
    int out_file[2];
    int err_file[2];
    open_output("stdout", out_file);
    open_output("stderr", err_file);
    int report_pipe[2] = {-1, -1};
    // Only a detached start has a report pipe; otherwise both ends stay -1.
    if (detached && ::pipe2(report_pipe, O_CLOEXEC) != 0) fail("pipe");
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) fail("open /dev/null");

    auto exec_program = [&]() {
        ::dup2(null_fd, 0);
        ::dup2(out_file[1], 1);
        ::dup2(err_file[1], 2);
        // A forked child inherits the parent's signal mask, and execv keeps it, so it is cleared
        // for the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Exit code 126 marks a failed chdir and 127 a failed execv.
        if (::chdir(workdir.c_str()) != 0) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    };

    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        // Without detach this child becomes the program, so pid_ is the program itself.
        if (!detached) exec_program();
        ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        // The helper is a subreaper before it forks, so processes that detach below it are
        // reparented to it and it sees their end.
        const pid_t launcher = ::fork();
        // 125 tells a failed second fork apart from 126 and 127.
        if (launcher < 0) ::_exit(125);
        if (launcher == 0) exec_program();
        ::close(out_file[1]);
        ::close(err_file[1]);
        // Reaps any child until waitpid fails with something other than EINTR, writing one record
        // per process; a short or failed write also ends the loop, and the helper's exit is what
        // running() and wait() then see.
        for (;;) {
            int status = 0;
            const pid_t ended = ::waitpid(-1, &status, 0);
            if (ended < 0) {
                if (errno == EINTR) continue;
                break;
            }
            const exit_record rec {ended, status};
            if (::write(report_pipe[1], &rec, sizeof(rec)) != static_cast<ssize_t>(sizeof(rec))) break;
        }
        ::_exit(0);
    }

    pid_ = pid;
    reaped_ = false;
    ::close(null_fd);
    ::close(out_file[1]);
    ::close(err_file[1]);
    // The parent keeps only the read ends; its write copies were closed just above.
    out_fd_ = out_file[0];
    err_fd_ = err_file[0];
    if (detached) {
        ::close(report_pipe[1]);
        report_fd_ = report_pipe[0];
        ::fcntl(report_fd_, F_SETFL, ::fcntl(report_fd_, F_GETFL) | O_NONBLOCK);
    }
}

void process_runner::pump(milliseconds slice) {
    // Appends what has been written to the file since the last read; true when something came.
    const auto take = [](int& fd, std::string& sink) {
        bool got_any = false;
        char buf[65536];
        // A read of 0 on a regular file only means nothing new yet, so the descriptor stays open
        // for the next call.
        while (fd >= 0) {
            const ssize_t got = ::read(fd, buf, sizeof(buf));
            if (got > 0) {
                sink.append(buf, static_cast<size_t>(got));
                got_any = true;
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            break;
        }
        return got_any;
    };
    // Bitwise or, not ||, so both files are read on every call.
    const bool output = take(out_fd_, out_) | take(err_fd_, err_);
    if (report_fd_ >= 0) {
        struct pollfd report = {report_fd_, POLLIN, 0};
        // When output arrived the poll does not wait; otherwise it waits up to slice for a report,
        // which bounds the delay of each call.
        if (::poll(&report, 1, output ? 0 : static_cast<int>(slice.count())) > 0) {
            char buf[4096];
            for (;;) {
                const ssize_t got = ::read(report_fd_, buf, sizeof(buf));
                if (got > 0) {
                    report_.append(buf, static_cast<size_t>(got));
                    continue;
                }
                // End of file means no process holds the write end any more; the descriptor is
                // closed and not polled again.
                if (got == 0) {
                    ::close(report_fd_);
                    report_fd_ = -1;
                }
                break;
            }
        }
    } else if (!output) {
        std::this_thread::sleep_for(slice);
    }
    // A record split across reads stays in report_ until its remaining bytes arrive.
    while (report_.size() >= sizeof(exit_record)) {
        exit_record rec {};
        std::memcpy(&rec, report_.data(), sizeof(rec));
        report_.erase(0, sizeof(rec));
        ended_.emplace_back(rec.pid, rec.status);
    }
}

bool process_runner::wait_for(const std::function<bool()>& done, milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        const auto now = clock::now();
        if (now >= deadline) return false;
        // Each step waits at most 20 ms, or the time left plus 1 ms so the last step reaches the
        // deadline: 7 ms left gives an 8 ms slice.
        pump(std::min(milliseconds(20), std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1)));
    }
}

bool process_runner::running() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    // waitpid returns 0 while the child runs; an error also counts as running.
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    reaped_ = true;
    // Stored so a later wait() still returns the status reaped here.
    wait_status_ = status;
    return false;
}

void process_runner::send_signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
}

bool process_runner::wait_stdout(const std::string& text, milliseconds timeout) {
    return wait_for([&] { return out_.find(text) != std::string::npos; }, timeout);
}

bool process_runner::wait_stderr(const std::string& text, milliseconds timeout) {
    return wait_for([&] { return err_.find(text) != std::string::npos; }, timeout);
}

exit_info process_runner::wait(milliseconds timeout) {
    exit_info info;
    // timed_out stays set when nothing was started, at a time-out, or when an earlier wait()
    // killed the process without storing a status.
    info.timed_out = true;
    if (pid_ <= 0) return info;
    if (!reaped_) {
        int status = 0;
        // Reaping inside the condition lets wait_for keep collecting output while it waits.
        const bool ended = wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
        if (!ended) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
            return info;
        }
        reaped_ = true;
        wait_status_ = status;
    }
    if (!wait_status_) return info;
    // What the program wrote before it ended is in the files; take it.
    pump(milliseconds(0));
    return exit_info::from_wait_status(*wait_status_);
}

bool process_runner::wait_ended(size_t count, milliseconds timeout) {
    return wait_for([&] { return ended_.size() >= count; }, timeout);
}

std::vector<pid_t> process_runner::adopted() const {
    std::vector<pid_t> children;
    if (pid_ <= 0) return children;
    for (const std::string& name : list_dir("/proc")) {
        // Only all-digit entries of /proc are processes; a process that ends between listing and
        // reading its stat is not matched.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (parent_of(pid) == pid_) children.push_back(pid);
    }
    return children;
}

std::optional<exit_info> process_runner::wait_adopted_exit(pid_t pid, milliseconds timeout) {
    std::optional<exit_info> result;
    wait_for(
        [&] {
            // Searches ended_ from the start, so the first record for a reused pid wins; result
            // stays empty at the time-out.
            for (const auto& [ended, status] : ended_) {
                if (ended == pid) {
                    result = exit_info::from_wait_status(status);
                    return true;
                }
            }
            return false;
        },
        timeout);
    return result;
}

}  // namespace vorn::test
