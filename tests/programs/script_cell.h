// A cell under test running a main script that the test writes (in a directory of its own,
// which is the cell's script path), with what the process tests need to read its log.
// One test thread drives it; the destructor stops the cell.
#pragma once

#include <cstddef>
#include <string>

#include "programs/program_fixture.h"
#include "support/process_runner.h"

namespace vorn::test {

// How long the process tests wait for what a running cell does: generous, for a loaded machine.
constexpr milliseconds kCellWait = kExpectedWithin;

class script_cell {
public:
    // `main` becomes main.lua; the script path of `spec` is replaced. Nothing runs yet.
    script_cell(const std::string& main, config_spec spec);

    // Starts the cell and waits until it listens (its scripts have run vorn_init by then).
    void start() { process_.start(); }

    std::uint16_t port() const { return process_.port(); }
    pid_t pid() const { return process_.runner.pid(); }
    std::string log() const { return process_.log(); }
    bool wait_log(const std::string& text, size_t count = 1, milliseconds limit = kCellWait) {
        return process_.wait_log(text, count, limit);
    }
    bool running() { return process_.runner.running(); }
    // A file beside the scripts, for scripts that wait on the test.
    std::string file(const std::string& name) const { return scripts_.file(name); }

private:
    temp_dir scripts_;
    inner_process process_;
};

// The severity written in the log line that holds `text` ("normal", "warning", ...); empty when
// no line holds it.
std::string severity_of(const std::string& log, const std::string& text);

}  // namespace vorn::test
