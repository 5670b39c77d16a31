// A real redis-server for tests and benchmarks.
//
// The constructor starts `redis-server` on a free port of 127.0.0.1 (or the one given), in its
// own temporary directory, with no persistence (--save "" --appendonly no), and returns once it
// answers PING (any reply); it throws std::runtime_error when the server cannot be started
// within a few seconds.
// The destructor kills the server and removes the directory.
//
// stop()/start() stop and start it again on the same port (data is lost); pause()/resume()
// freeze and thaw the process (SIGSTOP/SIGCONT) to model a stalled server.
// command() runs one command on a fresh connection, for seeding and checking data.
//
// Use from one thread. The server is also killed if the thread that started it exits
// (PR_SET_PDEATHSIG), so a crashed test leaves no server behind: start it from the test's
// main thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorn_test {

class redis_server {
public:
    // `extra_args` are appended to the server's command line (e.g. {"--requirepass", "x"});
    // `port` 0 takes a free port.
    explicit redis_server(std::vector<std::string> extra_args = {}, uint16_t port = 0);
    ~redis_server();
    redis_server(const redis_server&) = delete;
    redis_server& operator=(const redis_server&) = delete;

    const std::string& host() const { return host_; }
    uint16_t port() const { return port_; }
    // The server's process id; 0 while stopped.
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ != 0; }
    // The temporary directory the server runs in.
    const std::string& dir() const { return dir_; }

    // Ends the server (SIGTERM, SIGKILL after 5 s) and waits for it; nothing when stopped.
    void stop();
    // Starts it again on the same port and waits for PING; throws on failure. Nothing when
    // running.
    void start();
    void restart() {
        stop();
        start();
    }
    void pause();
    void resume();

    // Runs one command (each element one argument, binary-safe) on database `db` over a new
    // connection. Returns the reply as text: strings and status as they are, integers in
    // decimal, nil as "", arrays as their elements joined by '\n'. Throws std::runtime_error
    // on an error reply or when the server cannot be reached.
    std::string command(const std::vector<std::string>& argv, unsigned db = 0) const;

private:
    bool launch();
    bool wait_ready();
    void kill_now();

    std::string host_ = "127.0.0.1";
    uint16_t port_ = 0;
    pid_t pid_ = 0;
    bool paused_ = false;
    std::string dir_;
    std::vector<std::string> extra_args_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_loopback_port();

}  // namespace vorn_test
