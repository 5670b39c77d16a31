/*
 * Runs a cell or master under test from its runner's directory, rewriting conf.xml from the spec
 * and the object's own Redis before every start attempt. It reads back the log files the program
 * writes under the runner's "logs" directory. port() only means something after start(), and the
 * destructor sends SIGTERM to a process that is still running and then reaps it.
 */
#include "programs/inner_process.h"

#include <csignal>
#include <stdexcept>
#include <utility>

namespace vorn::test {

namespace {
constexpr milliseconds kStartTimeout{10000};
}  // namespace

inner_process::inner_process(const std::string& program, config_spec spec)
    : runner(program_path(program)), spec_(std::move(spec)) {
    spec_.logpath = runner.file("logs");
}

inner_process::~inner_process() {
    if (runner.running()) {
        runner.send_signal(SIGTERM);
        runner.wait();
    }
}

void inner_process::start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
        spec_.listen_port = vorn_test::free_loopback_port();
        write_text_file(runner.file("conf.xml"), config_xml(spec_, redis));
        runner.start({"--console", "--with-config", "conf.xml"});
        if (runner.wait_for([&] { return !runner.running() || in_signal_wait(runner.pid()); }, kStartTimeout) &&
            runner.running())
            return;
        // Only an exit with code 11 leads to another attempt on a fresh port. running() is checked
        // first, so a live process is never waited on; that case and any other exit end the loop
        // and throw.
        if (runner.running() || runner.wait().code != 11) break;
    }
    throw std::runtime_error(program_name() + " did not start: " + runner.err());
}

std::string inner_process::log() const {
    std::string text;
    for (const std::string& file : files_with_suffix(runner.file("logs"), ".log")) text += read_text_file(file);
    return text;
}

bool inner_process::wait_log(const std::string& text, size_t count, milliseconds limit) {
    return runner.wait_for([&] { return count_of(log(), text) >= count; }, limit);
}

}  // namespace vorn::test
