/*
 * Builds the XML config and paths the server programs under test run with, and reads back what
 * they leave: log files, /proc entries and text fields. program_process owns one program's runner
 * and spec. Its start() records the Redis it is given, writes conf.xml through config_xml and
 * launches. write_config() and rewrite_config() therefore need start() to have run first, and that
 * Redis must outlive the object. held_port keeps a loopback port bound and listening while it
 * lives, and run_on_taken_port uses it to run a program against a port in use.
 */
#include "programs/program_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "support/process_runner.h"

namespace vorn::test {

namespace fs = std::filesystem;

std::vector<std::string> program_names() { return {"router", "cell", "master"}; }

std::string program_path(const std::string& name) {
    // Example: "cell" gives VORN_BINARY_DIR followed by /server/cell/cell.
    return std::string(VORN_BINARY_DIR) + "/server/" + name + "/" + name;
}

std::string component_name_of(const std::string& program) { return program + "app"; }

std::string config_xml(const config_spec& spec) {
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        << "<serverapp>\n"
        << "  <general>\n"
        << "    <component_name>" << spec.component_name << "</component_name>\n"
        << "    <component_module>" << spec.module << "</component_module>\n"
        << "    <component_id>" << spec.component_id << "</component_id>\n"
        << "    <group_id>" << spec.group_id << "</group_id>\n";
    // Without a logpath the element is left out; program_process and run_on_taken_port always set
    // one to the runner's logs directory.
    if (!spec.logpath.empty()) xml << "    <logpath>" << spec.logpath << "</logpath>\n";
    xml << "    <logserverity>normal</logserverity>\n"
        << spec.general_xml << "  </general>\n"
        << "  <script>\n"
        << "    <path>" << spec.script_path << "</path>\n"
        << "  </script>\n";
    // The back_stage section is written only when backstage_addr is set, and api_addr is then
    // written even if empty.
    if (!spec.backstage_addr.empty()) {
        xml << "  <back_stage>\n"
            << "    <addr>" << spec.backstage_addr << "</addr>\n"
            << "    <api_addr>" << spec.backstage_api_addr << "</api_addr>\n"
            << "  </back_stage>\n";
    }
    xml << "  <work_handler_pool>\n"
        << "    <read_buffer_size>65544</read_buffer_size>\n"
        << "    <inner_read_buffer_size>409004</inner_read_buffer_size>\n";
    // Zero means not given: session_timeout here and keepalive_timeout below are written only when
    // non-zero.
    if (spec.session_timeout != 0) xml << "    <session_timeout>" << spec.session_timeout << "</session_timeout>\n";
    xml << spec.pool_xml << "  </work_handler_pool>\n"
        << "  <server>\n"
        << "    <listen_ip>127.0.0.1</listen_ip>\n"
        << "    <port>" << spec.listen_port << "</port>\n"
        << "    <ssl>" << (spec.ssl ? 1 : 0) << "</ssl>\n"
        << "  </server>\n"
        << "  <master>\n"
        << "    <ip>" << spec.master_ip << "</ip>\n"
        << "    <port>" << spec.master_port << "</port>\n";
    if (spec.keepalive_timeout != 0) xml << "    <keepalive_timeout>" << spec.keepalive_timeout << "</keepalive_timeout>\n";
    xml << "  </master>\n";
    // A negative period leaves the whole player_load_balance section out; zero is still written.
    if (spec.broadcast_period_seconds >= 0) {
        xml << "  <player_load_balance>\n"
            << "    <broadcast_period_seconds>" << spec.broadcast_period_seconds << "</broadcast_period_seconds>\n"
            << "  </player_load_balance>\n";
    }
    // Either field being set writes the section; config_xml(spec, redis) always fills both.
    if (!spec.redis_ip.empty() || spec.redis_port != 0) {
        xml << "  <redis>\n"
            << "    <ip>" << spec.redis_ip << "</ip>\n"
            << "    <port>" << spec.redis_port << "</port>\n"
            << "  </redis>\n";
    }
    xml << "</serverapp>\n";
    return xml.str();
}

// The spec is taken by value, so the caller's copy keeps its own Redis fields. A router's
// battle_set data is seeded into that Redis each time its config is built, and repeated SADD and
// SET calls leave the same data.
std::string config_xml(config_spec spec, const vorn_test::redis_server& redis) {
    spec.redis_ip = redis.host();
    spec.redis_port = redis.port();
    if (spec.component_name == component_name_of("router")) seed_router_data(redis);
    return config_xml(spec);
}

void seed_router_data(const vorn_test::redis_server& redis) {
    redis.command({"SADD", "battle_set-List", "pve", "arena"});
    redis.command({"SET", "battle_set:pve", R"({"IsCross":0})"});
    redis.command({"SET", "battle_set:arena", R"({"IsCross":1})"});
}

// The log path is forced into the runner's directory whatever the spec held, so log() and
// wait_log() find the files.
program_process::program_process(const std::string& program, config_spec spec)
    : runner(program_path(program)), spec_(std::move(spec)) {
    spec_.logpath = runner.file("logs");
}

program_process::~program_process() { stop(); }

// After the wait the process is reaped, so running() is false; a process already gone is left
// alone.
void program_process::stop() {
    if (runner.running()) {
        runner.send_signal(SIGTERM);
        runner.wait();
    }
}

// Same as stop(), but SIGKILL cannot be caught, so the program gets no chance to shut down.
void program_process::kill() {
    if (runner.running()) {
        runner.send_signal(SIGKILL);
        runner.wait();
    }
}

// The Redis is kept by pointer for later config writes. A random free port gets up to three
// attempts, and a given port gets one.
void program_process::start(const vorn_test::redis_server& redis, std::uint16_t port) {
    redis_ = &redis;
    for (int attempt = 0; attempt < 3; ++attempt) {
        spec_.listen_port = port != 0 ? port : vorn_test::free_loopback_port();
        write_config();
        runner.start({"--console", "--with-config", "conf.xml"});
        // Success means the program is still running and blocked waiting for a signal within
        // kExpectedWithin.
        if (runner.wait_for([&] { return !runner.running() || in_signal_wait(runner.pid()); }, kExpectedWithin) &&
            runner.running())
            return;
        // Only exit code 11 on a random port earns another attempt. A fixed port, a program still
        // running at the time-out, or any other exit throws with the program's standard error.
        if (port != 0 || runner.running() || runner.wait().code != 11) break;
    }
    throw std::runtime_error(program_name() + " did not start: " + runner.err());
}

// Only conf.xml is rewritten; a running program is not restarted.
void program_process::rewrite_config(const std::string& general_xml) {
    spec_.general_xml = general_xml;
    write_config();
}

void program_process::write_config() { write_text_file(runner.file("conf.xml"), config_xml(spec_, *redis_)); }

std::string program_process::log() const {
    std::string text;
    for (const std::string& file : files_with_suffix(runner.file("logs"), ".log")) text += read_text_file(file);
    return text;
}

bool program_process::wait_log(const std::string& text, size_t count, milliseconds limit) {
    return runner.wait_for([&] { return count_of(log(), text) >= count; }, limit);
}

// Port 0 lets the kernel choose; getsockname reads back the port actually bound, so port_ is never
// 0 after construction.
held_port::held_port(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not held by the programs a test starts
    if (fd_ < 0) throw std::runtime_error("socket failed");
    const int on = 1;  // a port the last user left in TIME_WAIT can be had
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot hold the loopback port " + std::to_string(port));
    }
    port_ = ntohs(addr.sin_port);
}

held_port::~held_port() { ::close(fd_); }

// The port stays held for the whole call. The program runs until it exits or kExpectedWithin
// passes, and its exit info, standard output and all log files come back together.
taken_port_run run_on_taken_port(const std::string& program, config_spec spec) {
    const held_port taken;
    vorn_test::redis_server redis;
    process_runner runner(program_path(program));
    spec.logpath = runner.file("logs");
    spec.listen_port = taken.port();
    write_text_file(runner.file("conf.xml"), config_xml(spec, redis));
    taken_port_run run;
    run.info = runner.run({"--console", "--with-config", "conf.xml"}, kExpectedWithin);
    run.out = runner.out();
    for (const std::string& file : files_with_suffix(runner.file("logs"), ".log")) run.log += read_text_file(file);
    return run;
}

// Any filesystem error, a missing directory included, ends the walk and keeps what was found so
// far. Example: ".log" matches "a.log" but not "a.log.1".
std::vector<std::string> files_with_suffix(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string path = it->path().string();
        if (it->is_regular_file(ec) && path.size() >= suffix.size() &&
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
            found.push_back(path);
        }
    }
    // Sorting gives concatenated logs a stable order from call to call.
    std::sort(found.begin(), found.end());
    return found;
}

// rfind at 0 is a prefix test. Example: field "State" with the line "State:\tS (sleeping)" gives
// "S (sleeping)"; a missing field gives an empty string.
std::string proc_status_field(pid_t pid, const std::string& field) {
    std::istringstream in(read_text_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) != 0) continue;
        std::string value = line.substr(field.size() + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        return value;
    }
    return std::string();
}

// Returns one blocked-signal mask per thread, each read from that thread's own status file.
std::vector<uint64_t> thread_signal_masks(pid_t pid) {
    std::vector<uint64_t> masks;
    const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    std::vector<std::string> tids = list_dir(task_dir);
    // Main thread first.
    const std::string main_tid = std::to_string(pid);
    // The main thread's tid equals the pid; stable_partition moves it to the front and keeps the
    // others in list_dir order.
    std::stable_partition(tids.begin(), tids.end(), [&](const std::string& t) { return t == main_tid; });
    for (const auto& tid : tids) {
        std::istringstream in(read_text_file(task_dir + "/" + tid + "/status"));
        std::string line;
        while (std::getline(in, line)) {
            // 7 is the length of "SigBlk:"; stoull skips the tab before the hex digits.
            if (line.rfind("SigBlk:", 0) == 0) masks.push_back(std::stoull(line.substr(7), nullptr, 16));
        }
    }
    return masks;
}

std::string proc_link(pid_t pid, const std::string& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/" + link, ec);
    // A missing process or link gives an empty string instead of throwing.
    return ec ? std::string() : target.string();
}

// A last line without a newline is still returned, and a trailing newline adds no empty line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The value runs to the next space or the end. Example: "app id:7 name:x" with name "id" finds "
// id:" at 3 and returns "7"; no match gives an empty string.
std::string field_of(const std::string& line, const std::string& name) {
    const std::string label = " " + name + ":";
    const size_t at = line.find(label);
    if (at == std::string::npos) return std::string();
    const size_t begin = at + label.size();
    return line.substr(begin, line.find(' ', begin) - begin);
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Search resumes after each match, so matches never overlap: "aaaa" holds "aa" twice.
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
    return n;
}

// Splits on spaces and tabs, and single quotes group words: "a 'b c' d" gives a, b c and d. A
// quote counts only at the start of a word.
std::vector<std::string> quoted_words(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    while ((at = line.find_first_not_of(" \t", at)) != std::string::npos) {
        const bool quoted = line[at] == '\'';
        const size_t end = quoted ? line.find('\'', at + 1) : line.find_first_of(" \t", at);
        if (quoted && end == std::string::npos) throw std::runtime_error("unterminated quote in: " + line);
        words.push_back(quoted ? line.substr(at + 1, end - at - 1) : line.substr(at, end - at));
        // npos after an unquoted last word ends the loop; otherwise the delimiter or closing quote
        // is skipped.
        at = end == std::string::npos ? end : end + 1;
    }
    return words;
}

// Only a whole line counts; a substring of a line does not.
bool has_line(const std::string& text, const std::string& line) {
    const auto lines = lines_of(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// start() takes a main thread blocked in sigtimedwait as the sign that the program reached its
// signal loop.
bool in_signal_wait(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    if (read_text_file(proc + "/wchan").rfind("do_sigtimedwait", 0) == 0) return true;
#if defined(__x86_64__)
    // When the wait channel does not name the wait, the first field of the syscall file is
    // compared instead.
    return read_text_file(proc + "/syscall").rfind("128 ", 0) == 0;  // rt_sigtimedwait
#else
    // Here only the wait channel decides, so a start() that misses it runs out its time-out and
    // throws.
    return false;
#endif
}

// Each thread has one entry under task, so the entries are counted.
size_t thread_count(pid_t pid) { return list_dir("/proc/" + std::to_string(pid) + "/task").size(); }

}  // namespace vorn::test
