// vornplay: a player from the command line. Connects to a router's player listener over TCP or
// WebSocket, logs in with a role id, sends each JSON command as a game frame and prints every
// reply ("login: ...", "reply from <sender>: <content>", "error: {"Code":n}") until the router
// has been silent for --wait seconds or closes the connection.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "server/inner/inner_message.h"
#include "shared/byte_buffer.h"
#include "shared/define.h"
#include "vornplay/player_connection.h"

namespace {

using vorn::vornplay::player_connection;

// A usage error exits with 2; any failure inside main's try block exits with 1.
constexpr int exit_ok = 0;
constexpr int exit_usage = 2;
constexpr int exit_error = 1;

const char* const kUsage =
    "usage: vornplay --connect HOST:PORT --role ROLE_ID [--websocket] [--wait SECONDS] JSON_COMMAND...\n"
    "  Logs in to a router as ROLE_ID, sends each JSON command (for instance '{\"Cmd\":\"Role.info\"}')\n"
    "  and prints every reply until the router is silent for SECONDS (default 2).\n";

struct options {
    std::string host;
    std::uint16_t port = 0;
    std::string role;
    bool websocket = false;
    int wait_seconds = 2;
    std::vector<std::string> commands;
};

// A switch that takes a value consumes the next argument only when one exists. Otherwise it falls
// through to the "--" test and parsing fails. Every other word is a JSON command; no commands at
// all is accepted.
bool parse(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--connect" && has_value) {
            const std::string value = argv[++i];
            const auto colon = value.rfind(':');
            if (colon == std::string::npos) return false;
            o.host = value.substr(0, colon);
            // strtol stops at the first non-digit, so the port text is read up to that point; 0,
            // negatives and values above 65535 are refused.
            const long port = std::strtol(value.c_str() + colon + 1, nullptr, 10);
            if (port <= 0 || port > 65535) return false;
            o.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--role" && has_value) {
            o.role = argv[++i];
        } else if (arg == "--wait" && has_value) {
            // atoi gives 0 for non-numeric text, so "--wait abc" is refused along with 0 and
            // negatives.
            o.wait_seconds = std::atoi(argv[++i]);
            if (o.wait_seconds <= 0) return false;
        } else if (arg == "--websocket") {
            o.websocket = true;
        } else if (arg.rfind("--", 0) == 0) {
            return false;
        } else {
            o.commands.push_back(arg);
        }
    }
    return !o.host.empty() && !o.role.empty();
}

// The field order here (two single bytes, each followed by a string, then a 16-bit field) is the
// layout that describe reads back from the login answer.
std::string login_payload(const std::string& role) {
    vorn::byte_buffer out(64 + role.size());
    out << static_cast<std::uint8_t>(vorn::NETWORK_MESSAGE_TYPE_LOGIN) << static_cast<std::uint8_t>(vorn::CLIENT_TYPE)
        << role << static_cast<std::uint8_t>(vorn::ROUTERAPP_TYPE) << std::string("0")
        << static_cast<std::uint16_t>(vorn::CMD_CLIENT_REGISTER);
    return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

std::string game_payload(const std::string& role, const std::string& content) {
    vorn::byte_buffer out(64 + role.size() + content.size());
    // Uses the same header as a login but with an empty destination; the JSON command follows as
    // one string.
    vorn::inner_message::write_routing_header(out, vorn::NETWORK_MESSAGE_TYPE_GAME, vorn::CLIENT_TYPE, role,
                                              vorn::ROUTERAPP_TYPE, "");
    vorn::inner_message::write_string(out, content);
    return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

// One line for a payload from the router.
std::string describe(const std::string& payload) {
    try {
        vorn::byte_buffer in(payload.size(), reinterpret_cast<const std::uint8_t*>(payload.data()));
        const auto type = in.read<std::uint8_t>();
        std::string source, destination, text;
        // The single bytes between the strings are read only to step past them.
        in.read<std::uint8_t>();
        in >> source;
        in.read<std::uint8_t>();
        in >> destination;
        if (type == vorn::NETWORK_MESSAGE_TYPE_LOGIN) {
            in.read<std::uint16_t>();
            in >> text;
            return "login: " + text;
        }
        if (type == vorn::NETWORK_MESSAGE_TYPE_GAME) {
            in >> text;
            // An empty sender, or one containing a NUL byte, is printed as plain "reply: ".
            return (source.empty() || source.find('\0') != std::string::npos ? "reply: " : "reply from " + source + ": ") +
                   text;
        }
        return "message of type " + std::to_string(type) + " (" + std::to_string(payload.size()) + " bytes)";
    } catch (const std::exception&) {
        return "unreadable message of " + std::to_string(payload.size()) + " bytes";
    }
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse(argc, argv, o)) {
        std::cerr << kUsage;
        return exit_usage;
    }
    try {
        // Each call yields a fresh 10-second deadline, so the connect, each send and the login
        // read get their own 10 seconds rather than sharing one budget.
        const auto deadline = [] { return player_connection::clock::now() + std::chrono::seconds(10); };
        player_connection connection;
        connection.connect(o.host, o.port, o.websocket, deadline());
        std::cout << "connected to " << o.host << ":" << o.port << (o.websocket ? " (WebSocket)" : "") << std::endl;
        connection.send_payload(login_payload(o.role), deadline());
        std::string payload;
        if (!connection.read_payload(payload, deadline())) throw std::runtime_error("no answer to the login");
        std::cout << describe(payload) << std::endl;
        // All commands are written before any reply is read; replies wait in the socket until the
        // loop below.
        for (const std::string& command : o.commands) {
            std::cout << "sending " << command << std::endl;
            connection.send_payload(game_payload(o.role, command), deadline());
        }
        // The deadline is renewed on every read, so the loop ends only after wait_seconds with no
        // payload. A router close throws, and the run ends with exit_error.
        while (connection.read_payload(payload,
                                       player_connection::clock::now() + std::chrono::seconds(o.wait_seconds)))
            std::cout << describe(payload) << std::endl;
        return exit_ok;
    } catch (const std::exception& e) {
        std::cerr << "vornplay: " << e.what() << std::endl;
        return exit_error;
    }
}
