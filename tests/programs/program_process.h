// A program of the process tests running on a free loopback port, with its Redis, writing its
// log files into its own directory; and the router cluster the player-side process tests use.
// One test thread drives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "programs/program_fixture.h"
#include "support/process_runner.h"
#include "support/redis_server.h"

namespace vorn::test {

class program_process {
public:
    // `program` is "router", "cell" or "master"; the spec's log path is set to the process's own.
    program_process(const std::string& program, config_spec spec);
    // Ends the program with SIGTERM when it still runs.
    ~program_process();
    program_process(const program_process&) = delete;
    program_process& operator=(const program_process&) = delete;

    // Starts the program with `redis` on a free port and waits until it runs its signal loop
    // (its listener is started by then). A port taken meanwhile by someone else is tried again
    // with another. Throws std::runtime_error when it does not start.
    void start(const vorn_test::redis_server& redis);

    std::uint16_t port() const { return static_cast<std::uint16_t>(spec_.listen_port); }
    config_spec& spec() { return spec_; }
    // Every log file of the process, concatenated.
    std::string log() const;
    // Waits until the log holds `text` at least `count` times.
    bool wait_log(const std::string& text, size_t count = 1, milliseconds limit = milliseconds(5000));
    std::string program_name() const { return spec_.component_name; }

    process_runner runner;

private:
    config_spec spec_;
};

// What a program did when started with `spec` (and a Redis of its own) on a loopback port that
// another socket already listens on.
struct taken_port_run {
    exit_info info;
    std::string out;  // its standard output
    std::string log;  // its log files, concatenated
};
taken_port_run run_on_taken_port(const std::string& program, config_spec spec);

// Redis, a master, a player cell (when asked), further cells and routers of group 1, each a real
// program on its own loopback port, every one naming the master. Started in that order. The
// player cell runs test scripts that print the content of every game message it gets as
// "game:<content>" on its standard output, unless it is given scripts of its own. Routers with
// Redis find the battle rules of seed_router_data there.
class router_cluster {
public:
    // A further cell: its module name, id and main script.
    struct cell_option {
        std::string module;
        unsigned id = 0;
        std::string script;
    };
    struct options {
        std::size_t routers = 1;
        bool player_cell = true;
        // The player cell's main script; "" for the printing one.
        std::string player_cell_script;
        std::vector<cell_option> cells;
        // Routers listen over TLS with a certificate made for the test (its paths put in Redis).
        bool tls = false;
        unsigned session_timeout = 0;
        // Further elements of serverapp.general of the cells and the routers.
        std::string general_xml;
    };

    explicit router_cluster(const options& o);
    router_cluster() : router_cluster(options()) {}

    vorn_test::redis_server redis;
    program_process& master() { return *master_; }
    program_process& cell() { return *cell_; }
    // The further cells, in the order of the options.
    program_process& other_cell(std::size_t i) { return *cells_.at(i); }
    program_process& router(std::size_t i = 0) { return *routers_.at(i); }

private:
    temp_dir files_;
    std::unique_ptr<program_process> master_;
    std::unique_ptr<program_process> cell_;
    std::vector<std::unique_ptr<program_process>> cells_;
    std::vector<std::unique_ptr<program_process>> routers_;
};

}  // namespace vorn::test
