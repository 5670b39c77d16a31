/*
 * Looks up one key in the vorn.env file next to the executable. vorn_exe_dir resolves
 * /proc/self/exe to its directory, the file is opened again on each call, and find_value scans
 * every line so that a later matching line replaces an earlier one.
 */
#include "shared/vorn_env.h"

#include <unistd.h>

#include <fstream>
#include <vector>

namespace vorn {
namespace env_detail {

std::string trim(const std::string& s) {
    static const char kBlanks[] = " \t\r\n";
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string::npos) return std::string();
    const auto last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

bool find_value(std::istream& in, const std::string& key, std::string& out) {
    out.clear();
    bool found = false;
    std::string raw;
    // The loop does not stop at the first match; it reads to the end so the last matching line is
    // the value left in out.
    while (std::getline(in, raw)) {
        const std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // For "  port = 80 = x", eq is the first '=', so the key is "port" and the value "80 = x".
        if (trim(line.substr(0, eq)) != key) continue;
        out = trim(line.substr(eq + 1));
        found = true;
    }
    return found;
}

std::string read_exe_link(std::size_t max_bytes) {
    // readlink writes no terminator, so the string is built from the returned length n; a target
    // longer than max_bytes comes back cut to max_bytes.
    std::vector<char> buf(max_bytes + 1, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), max_bytes);
    if (n <= 0) return std::string();
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string exe_dir_of(const std::string& exe_path) {
    const auto slash = exe_path.rfind('/');
    if (slash == std::string::npos) return ".";
    // An executable directly under the root gives "/" rather than an empty directory, so the
    // result is never empty.
    if (slash == 0) return "/";
    return exe_path.substr(0, slash);
}

}  // namespace env_detail

std::string vorn_exe_dir() {
    return env_detail::exe_dir_of(env_detail::read_exe_link(4095));
}

bool vorn_env_get(const std::string& key, std::string& out) {
    out.clear();
    std::ifstream in(vorn_exe_dir() + "/vorn.env", std::ios::in | std::ios::binary);
    if (!in) return false;
    return env_detail::find_value(in, key, out);
}

}  // namespace vorn
