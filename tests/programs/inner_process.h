// A cell or master under test with its own Redis, listening on a free loopback port and writing
// its log files into its own directory. The Redis runs from construction, so a test can seed it
// before start(). One test thread drives it; the destructor stops a process still running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "programs/program_fixture.h"
#include "support/process_runner.h"
#include "support/redis_server.h"

namespace vorn::test {

class inner_process {
public:
    // `program` is "cell" or "master"; the log path of `spec` is replaced by the runner's.
    inner_process(const std::string& program, config_spec spec);
    ~inner_process();
    inner_process(const inner_process&) = delete;
    inner_process& operator=(const inner_process&) = delete;

    // Starts the program on a free port and waits until it runs its signal loop (the listener is
    // started by then). A port taken meanwhile by someone else is tried again with another.
    // Throws when the program does not start.
    void start();

    std::uint16_t port() const { return static_cast<std::uint16_t>(spec_.listen_port); }
    // Every log file of the process, concatenated.
    std::string log() const;
    // Waits until the log holds `text` at least `count` times.
    bool wait_log(const std::string& text, size_t count = 1, milliseconds limit = milliseconds(5000));
    std::string program_name() const { return spec_.component_name; }

    vorn_test::redis_server redis;
    process_runner runner;

private:
    config_spec spec_;
};

}  // namespace vorn::test
