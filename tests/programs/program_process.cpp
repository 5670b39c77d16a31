/*
 * Starts the test programs and reads their logs, runs one program against a port already held, and
 * builds the router cluster. A program_process writes its configuration into its runner's
 * directory, starts the program and polls /proc until it waits in sigwait. router_cluster starts
 * the master first so that each cell and router can be given its port, and all of them share one
 * Redis.
 */
#include "programs/program_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>

#include "shared/redis_keys.h"
#include "support/test_certificate.h"

namespace vorn::test {

namespace {

constexpr milliseconds kStartTimeout{10000};

// The player cell's scripts: each game message's content is printed as "game:<content>".
constexpr const char* kPlayerCellScript = R"(io.stdout:setvbuf('line')
function vorn_init(app) return 0 end
function vorn_update(diff) end
function vorn_update_channel(packet)
    if packet:getPacketType() == NETWORK_MESSAGE_TYPE.NETWORK_MESSAGE_TYPE_GAME then
        print("game:" .. packet:readString())
    end
end
function vorn_call_function(command) return "" end
function vorn_shutdown() end
)";

}  // namespace

program_process::program_process(const std::string& program, config_spec spec)
    : runner(program_path(program)), spec_(std::move(spec)) {
    // The log directory sits inside the runner's own directory, so log() and wait_log() read only
    // this process's files.
    spec_.logpath = runner.file("logs");
}

program_process::~program_process() {
    // A program that has already ended is neither signalled nor waited for again.
    if (runner.running()) {
        runner.send_signal(SIGTERM);
        runner.wait();
    }
}

// Each attempt picks a new free port and rewrites conf.xml before starting. An exit with code 11
// is tried again, up to three attempts in all. Any other exit, or a program still running when the
// timeout ends, stops the loop and throws.
void program_process::start(const vorn_test::redis_server& redis) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        spec_.listen_port = vorn_test::free_loopback_port();
        write_text_file(runner.file("conf.xml"), config_xml(spec_, redis));
        runner.start({"--console", "--with-config", "conf.xml"});
        // The predicate is true both when the program exits and when it reaches sigwait. The
        // running() check after it tells a started program from one that ended.
        if (runner.wait_for([&] { return !runner.running() || in_signal_wait(runner.pid()); }, kStartTimeout) &&
            runner.running())
            return;
        if (runner.running() || runner.wait().code != 11) break;
    }
    throw std::runtime_error(program_name() + " did not start: " + runner.err());
}

std::string program_process::log() const {
    std::string text;
    for (const std::string& file : files_with_suffix(runner.file("logs"), ".log")) text += read_text_file(file);
    return text;
}

bool program_process::wait_log(const std::string& text, size_t count, milliseconds limit) {
    // Every poll reads all the log files again and counts non-overlapping matches.
    return runner.wait_for([&] { return count_of(log(), text) >= count; }, limit);
}

taken_port_run run_on_taken_port(const std::string& program, config_spec spec) {
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    if (taken < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // Binding to port 0 lets the kernel choose a free port, and getsockname then reads it back.
    // The listen call makes the port actually occupied for the program.
    if (::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(taken, 1) != 0 ||
        ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(taken);
        throw std::runtime_error("cannot hold a loopback port");
    }
    vorn_test::redis_server redis;
    process_runner runner(program_path(program));
    spec.logpath = runner.file("logs");
    spec.listen_port = ntohs(addr.sin_port);
    write_text_file(runner.file("conf.xml"), config_xml(spec, redis));
    taken_port_run run;
    run.info = runner.run({"--console", "--with-config", "conf.xml"}, milliseconds(20000));
    ::close(taken);
    run.out = runner.out();
    for (const std::string& file : files_with_suffix(runner.file("logs"), ".log")) run.log += read_text_file(file);
    return run;
}

router_cluster::router_cluster(const options& o) : files_("vorn_cluster") {
    // The master gets id 0 and must run first: each cell and router below takes its port as
    // master_port.
    master_ = std::make_unique<program_process>("master", config_spec{component_name_of("master"), "null", 1, 0});
    master_->start(redis);
    // A cell of group 1 whose script path holds `script` as its main script.
    const auto start_cell = [&](const std::string& module, unsigned id, const std::string& script) {
        config_spec spec{component_name_of("cell"), module, 1, id};
        spec.master_port = master_->port();
        spec.general_xml = o.general_xml;
        // Each cell gets its own script directory named after its id, for example lua_3/ for the
        // player cell, with the script written there as main.lua.
        spec.script_path = files_.file("lua_" + std::to_string(id) + "/");
        std::filesystem::create_directories(spec.script_path);
        write_text_file(spec.script_path + "main.lua", script);
        auto cell = std::make_unique<program_process>("cell", spec);
        cell->start(redis);
        return cell;
    };
    if (o.player_cell)
        cell_ = start_cell("player", 3, o.player_cell_script.empty() ? kPlayerCellScript : o.player_cell_script);
    for (const cell_option& c : o.cells) cells_.push_back(start_cell(c.module, c.id, c.script));
    // The certificate paths go into Redis before any router starts, so routers started with ssl
    // can find them.
    if (o.tls) {
        const vorn_test::test_certificate certificate = vorn_test::make_test_certificate(files_.path());
        redis.command({"SET", redis_key::SSL_CRT_FILE, "{\"Path\":\"" + certificate.crt + "\"}"});
        redis.command({"SET", redis_key::SSL_CRT_KEY_FILE, "{\"Path\":\"" + certificate.key + "\"}"});
    }
    for (std::size_t i = 0; i < o.routers; ++i) {
        // Router ids begin at 7: with routers = 2 they are 7 and 8.
        config_spec spec{component_name_of("router"), "null", 1, static_cast<unsigned>(7 + i)};
        spec.master_port = master_->port();
        spec.session_timeout = o.session_timeout;
        spec.ssl = o.tls;
        spec.general_xml = o.general_xml;
        routers_.push_back(std::make_unique<program_process>("router", spec));
        routers_.back()->start(redis);
    }
}

}  // namespace vorn::test
