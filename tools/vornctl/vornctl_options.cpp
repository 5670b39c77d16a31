/*
 * Turns vornctl's command line into an options record and finds the console key.
 * parse_command_line runs boost.program_options over the visible switches plus a hidden positional
 * TEXT and prints the usage for --help. Otherwise fill checks the required values and converts
 * each one through parse_endpoint, parse_module and the shared unsigned-number parser. Boost's
 * errors and usage_error are caught in one handler and give exit_error.
 */
#include "vornctl/vornctl_options.h"

#include <strings.h>

#include <boost/program_options.hpp>
#include <boost/property_tree/exceptions.hpp>

#include "server/config/config_tree.h"
#include "server/config/server_config.h"
#include "server/inner/inner_message.h"
#include "shared/common.h"
#include "shared/define.h"

namespace po = boost::program_options;

namespace vorn {
namespace vornctl {

namespace {

const char* const kUsage =
    "Usage: vornctl --connect HOST:PORT --server-id ID [--module MODULE] [--straight]\n"
    "               [--with-config FILE] [--timeout SECONDS] TEXT\n"
    "\n"
    "Signs TEXT with the console key and sends it as a console command to the master at\n"
    "HOST:PORT, which runs it on the cells of server ID and MODULE (0 = every module) and\n"
    "answers; each answer is printed on a line of its own. vornctl stops at \"ok\", at \"failed\",\n"
    "2 s after the last result, or at the time-out. With --straight, TEXT goes to the scripts\n"
    "of the cell at HOST:PORT without an answer.\n"
    "\n"
    "Exit status: 0 \"ok\", or results without \"failed\", or a straight message sent;\n"
    "1 \"failed\"; 2 no answer in time, a connection error or a usage error.\n";

// Derived from std::runtime_error so the single std::exception handler in parse_command_line
// reports it like boost's own parse errors, followed by the usage.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "host:port", "[ipv6]:port".
void parse_endpoint(const std::string& text, options& opts) {
    std::string host;
    std::string port;
    // A leading bracket selects the IPv6 form: "[::1]:7000" gives close = 4, host "::1" and port
    // "7000". The character after ']' must be ':'; "[::1]:" then fails as a bad port.
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            throw usage_error("--connect: expected [ADDRESS]:PORT, got '" + text + "'");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // The last colon splits host from port. A colon still left in the host means an
        // unbracketed IPv6 address, which is refused rather than split.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) throw usage_error("--connect: expected HOST:PORT, got '" + text + "'");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string::npos)
            throw usage_error("--connect: write an IPv6 address in brackets, [ADDRESS]:PORT");
    }
    const std::optional<std::uint32_t> number = inner_message::parse_component_id(port);
    // ":7000" reports the missing host even though its port is valid. Port 0 and anything above
    // 65535 are refused before the narrowing cast.
    if (host.empty()) throw usage_error("--connect: no host in '" + text + "'");
    if (!number || *number == 0 || *number > 65535) throw usage_error("--connect: bad port '" + port + "'");
    opts.host = host;
    opts.port = static_cast<std::uint16_t>(*number);
}

// A module number (0 to 15) or a module name ("game", "player", ...; "null" is 0), in any case.
std::uint8_t parse_module(const std::string& text) {
    const std::optional<std::uint32_t> number = inner_message::parse_component_id(text);
    // A number at or above MODULE_END skips the name lookup and goes straight to the error.
    if (number && *number < MODULE_END) return static_cast<std::uint8_t>(*number);
    if (!number) {
        // An unknown name also gives MODULE_NULL: only that row's own name means 0.
        const COMPONENT_MODULE named = component_module_from_name(text.c_str());
        if (named != MODULE_NULL || ::strcasecmp(text.c_str(), COMPONENT_MODULE_EX(MODULE_NULL)) == 0)
            return static_cast<std::uint8_t>(named);
    }
    throw usage_error("--module: '" + text + "' is neither a module number (0 to 15) nor a module name");
}

void fill(const po::variables_map& vm, options& opts) {
    // All three required values are checked before any of them is parsed.
    if (vm.count("connect") == 0) throw usage_error("--connect is required");
    if (vm.count("server-id") == 0) throw usage_error("--server-id is required");
    if (vm.count("text") == 0) throw usage_error("TEXT is required");
    parse_endpoint(vm["connect"].as<std::string>(), opts);

    const std::string& id = vm["server-id"].as<std::string>();
    const std::optional<std::uint32_t> server_id = inner_message::parse_component_id(id);
    if (!server_id) throw usage_error("--server-id: '" + id + "' is not an unsigned 32-bit number");
    opts.server_id = *server_id;

    // bool_switch always stores a value (false when absent), so as<bool>() needs no count check.
    opts.straight = vm["straight"].as<bool>();
    if (vm.count("module") != 0) opts.module = parse_module(vm["module"].as<std::string>());
    // This runs after --module is read, so --straight with the default module 0 is refused.
    if (opts.straight && opts.module == MODULE_NULL)
        throw usage_error("--straight needs --module: the module of the cell addressed");

    if (vm.count("timeout") != 0) {
        const std::string& t = vm["timeout"].as<std::string>();
        const std::optional<std::uint32_t> seconds = inner_message::parse_component_id(t);
        // Whole seconds from 1 to kMaxWait (25), so "0" and "26" are refused. Without --timeout,
        // the default of kMaxWait stays.
        if (!seconds || *seconds == 0 || *seconds > static_cast<std::uint32_t>(kMaxWait.count()))
            throw usage_error("--timeout: give whole seconds from 1 to " + std::to_string(kMaxWait.count()));
        opts.timeout = std::chrono::seconds(*seconds);
    }
    if (vm.count("with-config") != 0) opts.config_file = vm["with-config"].as<std::string>();

    opts.text = vm["text"].as<std::string>();
    // An empty argument ("") still counts as present for vm.count, so it needs this separate test.
    if (opts.text.empty()) throw usage_error("TEXT is empty");
}

}  // namespace

std::optional<int> parse_command_line(int argc, char** argv, options& opts, std::ostream& out, std::ostream& err) {
    po::options_description visible("Options");
    visible.add_options()("help,h", "print this help and exit")(
        "connect", po::value<std::string>()->value_name("HOST:PORT"),
        "inner listener of the master (of the cell with --straight); [ADDRESS]:PORT for IPv6")(
        "server-id", po::value<std::string>()->value_name("ID"), "target server (group) id")(
        "module", po::value<std::string>()->value_name("MODULE"),
        "target module, number or name (game, player, ...); 0, the default, addresses every module")(
        "straight", po::bool_switch(), "send a straight message to a cell's scripts; nothing is answered")(
        "with-config", po::value<std::string>()->value_name("FILE"),
        "XML configuration whose serverapp.general.console_key is the key (default key without it)")(
        "timeout", po::value<std::string>()->value_name("SECONDS"), "longest wait for the answers, 1 to 25 (25)");
    po::options_description all;
    // "text" is only in `all`, so the help built from `visible` does not list it. The positional
    // description binds one bare argument to it, and boost rejects a second one.
    all.add(visible).add_options()("text", po::value<std::string>(), "");
    po::positional_options_description positional;
    positional.add("text", 1);

    try {
        po::variables_map vm;
        po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(), vm);
        po::notify(vm);
        // --help is handled before fill, so it works without the otherwise required switches.
        if (vm.count("help") != 0) {
            out << kUsage << '\n' << visible << std::endl;
            return exit_ok;
        }
        fill(vm, opts);
        return std::nullopt;
    } catch (const std::exception& e) {
        err << "vornctl: " << e.what() << "\n\n" << kUsage << '\n' << visible << std::endl;
        return exit_error;
    }
}

std::string read_console_key(const std::string& config_file) {
    // An empty path means no --with-config: the built-in default key is returned without reading
    // any file.
    if (config_file.empty()) return CONSOLE_MD5_KEY_DEFAULT;
    try {
        return server_config::console_key_from(config_tree::load(config_file));
    } catch (const boost::property_tree::ptree_error& e) {
        throw std::runtime_error(std::string("cannot read the configuration file: ") + e.what());
    }
}

}  // namespace vornctl
}  // namespace vorn
