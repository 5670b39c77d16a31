// The environment file "vorn.env" beside the executable: KEY=VALUE lines read on demand.
//
// Lines are trimmed of space, tab, CR and LF; empty lines, lines starting with '#' and lines
// without '=' are skipped. The key is the trimmed text before the first '=', the value the
// trimmed text after it (further '=' and '#' belong to the value). Keys match byte for byte;
// the last matching line wins. The file is opened anew on every lookup (no cache), so any
// thread may call these functions; none of them writes a log line.
#pragma once

#include <cstddef>
#include <istream>
#include <string>

namespace vorn {

// Directory of the running executable ("/proc/self/exe" cut before its last '/');
// "/" for an executable in the root directory, "." when the link cannot be read.
std::string vorn_exe_dir();

// Empties `out`; when a line of "<exe dir>/vorn.env" carries `key`, stores the value of the
// last such line in `out` and returns true. A missing file or key gives false.
bool vorn_env_get(const std::string& key, std::string& out);

namespace env_detail {

// `s` without leading and trailing space, tab, carriage return and line feed.
std::string trim(const std::string& s);

// The lookup of vorn_env_get over any stream of lines.
bool find_value(std::istream& in, const std::string& key, std::string& out);

// Target of "/proc/self/exe", reading at most `max_bytes` bytes; empty when it cannot be read.
std::string read_exe_link(std::size_t max_bytes);

// The directory part of an executable path, by the rule of vorn_exe_dir.
std::string exe_dir_of(const std::string& exe_path);

}  // namespace env_detail
}  // namespace vorn
