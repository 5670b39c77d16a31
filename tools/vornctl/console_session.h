// One run of vornctl: signs the text with the console key, sends it, and for a command prints
// the master's answers as they arrive. Main thread only.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "network/io_buffer.h"
#include "vornctl/console_connection.h"
#include "vornctl/vornctl_options.h"

namespace vorn {
namespace vornctl {

// After a result, the wait for the next answer ends this long after it.
constexpr std::chrono::seconds kQuietAfterResult{2};

class console_session {
public:
    // `key` is the console key; it is never written to `out` or `err`.
    console_session(const options& opts, std::string key, std::ostream& out, std::ostream& err);

    // Connects, sends and, for a command, waits for the answers: each answer goes to `out` on
    // a line of its own; it ends at "ok" (exit_ok), at "failed" (exit_failed),
    // kQuietAfterResult after the last result (exit_ok), or at the time-out (exit_ok after a
    // result, exit_error with a line on `err` without one). A straight message ends with
    // exit_ok once written. A text too long for a frame gives exit_error with a line on `err`
    // before anything is sent. Throws std::runtime_error on a connection error (answers
    // printed before it stay printed).
    int run();

private:
    int await_answers(console_connection& conn, console_connection::clock::time_point give_up);
    // The answer text of a master's console answer; nothing for any other frame.
    std::optional<std::string> answer_of(network::io_buffer& payload, const std::string& peer);

    options opts_;
    std::string key_;
    std::ostream& out_;
    std::ostream& err_;
};

}  // namespace vornctl
}  // namespace vorn
