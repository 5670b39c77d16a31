// What one run of vornctl does: its command line, and the console key read from the XML
// configuration it names. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace vorn {
namespace vornctl {

// Exit statuses.
enum exit_status : int {
    exit_ok = 0,      // "ok", results without "failed", or a straight message written
    exit_failed = 1,  // "failed"
    exit_error = 2,   // no answer in time, a connection, configuration or usage error
};

// Longest wait for a command's answers, and the default of --timeout.
constexpr std::chrono::seconds kMaxWait{25};

struct options {
    std::string host;  // as given: a name, dotted IPv4 or IPv6 (without brackets)
    std::uint16_t port = 0;
    std::uint32_t server_id = 0;  // target server (group) id
    std::uint8_t module = 0;      // target module; 0 addresses every module of a command
    bool straight = false;        // a straight message to a cell instead of a command
    std::string config_file;      // empty: the default key
    std::chrono::seconds timeout = kMaxWait;
    std::string text;  // the command or message text
};

// Parses the command line. --help prints the usage on `out` and gives exit_ok; a usage error
// prints "vornctl: <reason>" and the usage on `err` and gives exit_error. Otherwise fills `opts` and gives
// nothing.
std::optional<int> parse_command_line(int argc, char** argv, options& opts, std::ostream& out, std::ostream& err);

// The console key of the configuration file (serverapp.general.console_key, or the default
// when the element is missing or empty); the default key for an empty path. Throws
// std::runtime_error naming the file when it cannot be read or is not well-formed XML. The
// key itself is never part of a message.
std::string read_console_key(const std::string& config_file);

}  // namespace vornctl
}  // namespace vorn
