// vornctl: the operator console. Sends a signed console command to a master and prints its
// answers, or a straight console message to a cell. See vornctl --help.
#include <exception>
#include <iostream>

#include "vornctl/console_session.h"
#include "vornctl/vornctl_options.h"

int main(int argc, char** argv) {
    using namespace vorn::vornctl;
    options opts;
    if (const auto status = parse_command_line(argc, argv, opts, std::cout, std::cerr)) return *status;
    try {
        return console_session(opts, read_console_key(opts.config_file), std::cout, std::cerr).run();
    } catch (const std::exception& e) {
        std::cerr << "vornctl: " << e.what() << std::endl;
        return exit_error;
    }
}
