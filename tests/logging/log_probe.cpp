// Small program run by the logger and environment-file tests, usually from a copy placed in
// a temp dir next to a "vorn.env" of the test's own.
//
//   log_probe env OP...        OP: get:KEY  prints "KEY|found|value" (found 0/1)
//                                  put:TEXT writes TEXT as the vorn.env beside the executable
//                                  exedir   prints vorn_exe_dir()
//   log_probe log LOGPATH TAG SEVERITY DAEMON OP...
//        runs the early ops, sets up the logger, then runs the others
//                              OP: early:LEVEL:TEXT   one record at LEVEL, before the set-up
//                              OP: rec:LEVEL:TEXT     one record at LEVEL (0..4)
//                                  thread:LEVEL:TEXT  one record from another thread
//                                  bulk:COUNT:BYTES   COUNT normal records of BYTES 'x' each
//                                  lazy               a debug record whose text has a side
//                                                     effect; prints "lazy=0" or "lazy=1"
//                                  path               prints "log_path=" and the log directory
//                                  nofile             no further descriptor can be opened
//                                  say:TEXT           prints TEXT on standard output
// An exception out of the set-up is printed as "exception: TEXT" on standard error (status 1).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "helper/boost_logger.h"
#include "shared/vorn_env.h"

namespace {

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// "LEVEL:TEXT" -> level and text.
void split_record(const std::string& arg, severity_level& level, std::string& text) {
    const auto colon = arg.find(':');
    level = static_cast<severity_level>(std::atoi(arg.substr(0, colon).c_str()));
    text = colon == std::string::npos ? std::string() : arg.substr(colon + 1);
}

int run_env(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
        const std::string op = argv[i];
        if (starts_with(op, "get:")) {
            const std::string key = op.substr(4);
            std::string value = "stale";
            const bool found = vorn::vorn_env_get(key, value);
            std::cout << key << "|" << found << "|" << value << "\n";
        } else if (starts_with(op, "put:")) {
            std::ofstream(vorn::vorn_exe_dir() + "/vorn.env", std::ios::binary | std::ios::trunc) << op.substr(4);
        } else if (op == "exedir") {
            std::cout << vorn::vorn_exe_dir() << "\n";
        } else {
            std::cerr << "unknown op " << op << "\n";
            return 2;
        }
    }
    return 0;
}

int lazy_counter = 0;
int bump() { return ++lazy_counter; }

int run_log(int argc, char** argv) {
    if (argc < 6) return 2;
    for (int i = 6; i < argc; ++i) {
        const std::string op = argv[i];
        if (!starts_with(op, "early:")) continue;
        severity_level level;
        std::string text;
        split_record(op.substr(6), level, text);
        VORN_LOG(level) << text;
    }
    try {
        boost_logger_helper::initialize(argv[2], argv[3], argv[4], std::string(argv[5]) == "1");
    } catch (const std::exception& e) {
        std::cerr << "exception: " << e.what() << std::endl;
        return 1;
    }
    for (int i = 6; i < argc; ++i) {
        const std::string op = argv[i];
        severity_level level;
        std::string text;
        if (starts_with(op, "early:")) {
            continue;
        } else if (starts_with(op, "rec:")) {
            split_record(op.substr(4), level, text);
            VORN_LOG(level) << text;
        } else if (starts_with(op, "thread:")) {
            split_record(op.substr(7), level, text);
            std::thread([&] { VORN_LOG(level) << text; }).join();
        } else if (starts_with(op, "bulk:")) {
            const auto colon = op.find(':', 5);
            const long count = std::atol(op.substr(5, colon - 5).c_str());
            const std::string line(static_cast<std::size_t>(std::atol(op.substr(colon + 1).c_str())), 'x');
            for (long n = 0; n < count; ++n) VORN_LOG(normal) << line;
        } else if (op == "lazy") {
            VORN_LOG(debug) << "lazy " << bump();
            std::cout << "lazy=" << lazy_counter << "\n";
        } else if (op == "path") {
            std::cout << "log_path=" << boost_logger_helper::log_path_ << "\n";
        } else if (op == "nofile") {
            // Every descriptor below the limit is taken, so the next open fails with EMFILE.
            rlimit lim{};
            ::getrlimit(RLIMIT_NOFILE, &lim);
            lim.rlim_cur = 64;
            ::setrlimit(RLIMIT_NOFILE, &lim);
            while (::dup(0) >= 0) {
            }
        } else if (starts_with(op, "say:")) {
            std::cout << op.substr(4) << std::endl;
        } else {
            std::cerr << "unknown op " << op << "\n";
            return 2;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "env") return run_env(argc, argv);
    if (mode == "log") return run_log(argc, argv);
    std::cerr << "usage: log_probe env OP... | log LOGPATH TAG SEVERITY DAEMON OP...\n";
    return 2;
}
