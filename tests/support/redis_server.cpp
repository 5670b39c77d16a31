/*
 * Starts a real redis-server child for tests in a private temporary directory and reaches it
 * through hiredis. The constructor picks a port and tries launch then wait_ready up to five times,
 * killing the child between attempts. launch forks and execs the binary found on PATH with
 * persistence off and its logs in the directory; wait_ready polls with PING until any reply
 * arrives or the child exits. stop, start, pause and resume act on pid_ and paused_, where pid_ 0
 * means no server, and kill_now reaps the child and clears both. command opens a new connection
 * per call, so it still works after a restart.
 */
#include "support/redis_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include <hiredis/hiredis.h>

namespace vorn_test {

namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(5);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kPollStep = std::chrono::milliseconds(10);
constexpr int kStartAttempts = 5;

// Deleters let hiredis objects be freed on every return and on every throw.
struct context_deleter {
    void operator()(redisContext* c) const { redisFree(c); }
};
struct reply_deleter {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};
using context_ptr = std::unique_ptr<redisContext, context_deleter>;
using reply_ptr = std::unique_ptr<redisReply, reply_deleter>;

context_ptr open_context(const std::string& host, uint16_t port, long timeout_ms) {
    // The time-out in ms is split into a timeval: 2000 gives {2, 0}, 200 gives {0, 200000}; it
    // bounds the connect and, through redisSetTimeout, each later reply.
    const timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    context_ptr c(redisConnectWithTimeout(host.c_str(), port, tv));
    // A missing context and one whose err is set both become null.
    if (!c || c->err != 0 || redisSetTimeout(c.get(), tv) != REDIS_OK) return nullptr;
    return c;
}

std::string find_redis_server() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t begin = 0;
    // The <= bound lets the entry after the last ':' be tried; an empty entry yields
    // "/redis-server". Without PATH a short default list is searched.
    while (begin <= dirs.size()) {
        size_t end = dirs.find(':', begin);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(begin, end - begin) + "/redis-server";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        begin = end + 1;
    }
    throw std::runtime_error("redis-server not found in PATH");
}

std::string render(const redisReply* r) {
    // Nil and any other type become an empty string; an error reply anywhere inside an array
    // throws.
    switch (r->type) {
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
            return std::string(r->str, r->len);
        case REDIS_REPLY_INTEGER:
            return std::to_string(r->integer);
        case REDIS_REPLY_ARRAY: {
            std::string out;
            for (size_t i = 0; i < r->elements; ++i) {
                if (i > 0) out += '\n';
                out += render(r->element[i]);
            }
            return out;
        }
        case REDIS_REPLY_ERROR:
            throw std::runtime_error("redis error reply: " + std::string(r->str, r->len));
        default:
            return std::string();
    }
}

}  // namespace

uint16_t free_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket() failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel pick a free port, read back with getsockname; the socket is closed
    // before returning, so another socket can take the port, which is why the constructor and
    // start() retry.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        throw std::runtime_error("cannot bind a loopback port");
    }
    close(fd);
    return ntohs(addr.sin_port);
}

redis_server::redis_server(std::vector<std::string> extra_args, uint16_t port)
    : extra_args_(std::move(extra_args)) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn_redis_XXXXXX").string();
    // mkdtemp fills the X in place, so the string's own buffer is passed.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        // A given port is reused on every attempt; with port 0 each attempt takes a new one.
        port_ = port != 0 ? port : free_loopback_port();
        if (launch() && wait_ready()) return;
        // Does nothing when wait_ready already reaped an exited child and cleared pid_.
        kill_now();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw std::runtime_error("redis-server did not start (see its log in " + dir_ + ")");
}

redis_server::~redis_server() {
    kill_now();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

bool redis_server::launch() {
    const std::string binary = find_redis_server();
    // The empty string after --save turns snapshots off; extra_args_ come after the defaults.
    std::vector<std::string> args = {binary,       "--port",       std::to_string(port_),
                                     "--bind",     host_,          "--save",
                                     "",           "--appendonly", "no",
                                     "--dir",      dir_,           "--logfile",
                                     dir_ + "/redis.log", "--daemonize", "no"};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out_path = dir_ + "/stdout.log";
    // Read before fork so the child can detect that the parent died before PR_SET_PDEATHSIG took
    // effect, and then exit instead of running without a parent.
    const pid_t parent = getpid();

    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        // When the log cannot be opened, the child keeps the standard output and error it
        // inherited.
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            close(out);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    pid_ = child;
    paused_ = false;
    return true;
}

bool redis_server::wait_ready() {
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // An exited child is reaped here and pid_ cleared, so the attempt fails at once instead of
        // waiting the full five seconds.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = 0;
            return false;
        }
        if (context_ptr c = open_context(host_, port_, 200)) {
            // Any reply will do: a server that requires a password answers with an error.
            reply_ptr r(static_cast<redisReply*>(redisCommand(c.get(), "PING")));
            if (r) return true;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    return false;
}

void redis_server::kill_now() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // A blocking waitpid reaps the killed process, so no zombie stays behind.
    waitpid(pid_, &status, 0);
    pid_ = 0;
    paused_ = false;
}

void redis_server::stop() {
    if (pid_ == 0) return;
    // A stopped process does not act on SIGTERM until continued, so it is resumed first.
    if (paused_) resume();
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = 0;
            return;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    // Still running after five seconds: killed and reaped.
    kill_now();
}

void redis_server::start() {
    if (pid_ != 0) return;
    // The port may be briefly held by another socket: try again for a while.
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    // Runs at least once, with 50 ms between attempts, until the five-second deadline.
    do {
        if (launch() && wait_ready()) return;
        kill_now();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    throw std::runtime_error("redis-server did not restart on port " + std::to_string(port_));
}

void redis_server::pause() {
    if (pid_ != 0 && !paused_) {
        ::kill(pid_, SIGSTOP);
        paused_ = true;
    }
}

void redis_server::resume() {
    if (pid_ != 0 && paused_) {
        ::kill(pid_, SIGCONT);
        paused_ = false;
    }
}

std::string redis_server::command(const std::vector<std::string>& argv, unsigned db) const {
    context_ptr c = open_context(host_, port_, 2000);
    if (!c) throw std::runtime_error("cannot reach redis-server on port " + std::to_string(port_));
    if (db != 0) {
        reply_ptr r(static_cast<redisReply*>(redisCommand(c.get(), "SELECT %u", db)));
        if (!r) throw std::runtime_error("no reply to SELECT");
        // The reply is rendered only so that an error reply to SELECT throws.
        render(r.get());
    }
    std::vector<const char*> args;
    std::vector<size_t> lengths;
    // Pointers and lengths go separately, so arguments may hold spaces or NUL bytes.
    for (const std::string& a : argv) {
        args.push_back(a.data());
        lengths.push_back(a.size());
    }
    reply_ptr r(static_cast<redisReply*>(
        redisCommandArgv(c.get(), static_cast<int>(args.size()), args.data(), lengths.data())));
    if (!r) throw std::runtime_error("no reply from redis-server");
    return render(r.get());
}

}  // namespace vorn_test
