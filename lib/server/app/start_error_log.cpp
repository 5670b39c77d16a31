/*
 * Records failed starts of a process, one line per failure, in a text file.
 * vorn_write_start_error_log gets the directory and file name from vorn.env through
 * vorn_load_vorn_env, which checks them with the two validators. It then builds the line with
 * vorn_format_start_error_line from the local time, the executable name and the absolute config
 * path, and appends it with a single write. The executable path and name helpers read
 * /proc/self/exe.
 */
#include "server/app/start_error_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "helper/boost_logger.h"
#include "shared/vorn_env.h"

namespace vorn {

namespace {

constexpr const char* kDefaultStartErrorFile = "startup_error.log";
constexpr size_t kMaxStartErrorFileName = 128;
constexpr size_t kLineBufferSize = 8192;

// Leaving out '/' keeps a chosen name inside the chosen directory; "." and ".." are rejected
// separately.
bool start_error_file_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

}  // namespace

// Requires an absolute path, an existing directory and write permission as access() checks it,
// that is, with the real user and group IDs.
bool vorn_valid_start_error_dir(const std::string& dir) {
    if (dir.empty() || dir[0] != '/') return false;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return ::access(dir.c_str(), W_OK) == 0;
}

bool vorn_valid_start_error_file(const std::string& name) {
    if (name.empty() || name.size() > kMaxStartErrorFileName) return false;
    if (name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), start_error_file_char);
}

// The defaults are set first, so a missing, empty or rejected value keeps them.
void vorn_load_vorn_env(std::string& out_dir, std::string& out_file) {
    out_dir.clear();
    out_file = kDefaultStartErrorFile;

    std::string value;
    if (vorn_env_get("START_ERROR_DIR", value) && !value.empty()) {
        if (vorn_valid_start_error_dir(value)) {
            out_dir = value;
        } else {
            VORN_LOG(warning) << "vorn.env: START_ERROR_DIR 不合法（须绝对路径＋已存在＋可写），回落 <exe_dir>: " << value;
        }
    }
    if (vorn_env_get("START_ERROR_FILE", value) && !value.empty()) {
        if (vorn_valid_start_error_file(value)) {
            out_file = value;
        } else {
            VORN_LOG(warning)
                << "vorn.env: START_ERROR_FILE 不合法（须裸文件名 [A-Za-z0-9._-]，禁 / 与 . ..，≤128），取默认名: "
                << value;
        }
    }
}

std::string vorn_absolute_config_path(const std::string& config_file) {
    // Example: with working directory "/srv", "./conf/a.cfg" gives "/srv/conf/a.cfg" and
    // "../a.cfg" gives "/srv/../a.cfg".
    if (config_file.empty() || config_file[0] == '/') return config_file;
    char cwd[4096];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) return config_file;
    std::string rest = config_file;
    if (rest.compare(0, 2, "./") == 0) rest.erase(0, 2);
    return std::string(cwd) + "/" + rest;
}

std::string vorn_exe_path() {
    char buf[4096];
    // readlink writes no terminating NUL, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

std::string vorn_exe_name() {
    const std::string path = vorn_exe_path();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string vorn_format_start_error_line(const std::tm& local_time, const std::string& program, int code,
                                         const char* reason, const std::string& config_path) {
    char stamp[64];
    std::snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d:%02d", local_time.tm_year + 1900,
                  local_time.tm_mon + 1, local_time.tm_mday, local_time.tm_hour, local_time.tm_min, local_time.tm_sec);

    std::string why = reason != nullptr ? reason : "";
    // Blanking line breaks keeps every record on a single line of the log.
    std::replace(why.begin(), why.end(), '\r', ' ');
    std::replace(why.begin(), why.end(), '\n', ' ');

    char line[kLineBufferSize];
    const int n = std::snprintf(line, sizeof(line), "%s %s ret=%d reason=%s config=%s\n", stamp, program.c_str(), code,
                                why.c_str(), config_path.c_str());
    if (n <= 0) return std::string();
    // snprintf returns the length the full text would have had. For 9000 the string keeps 8191
    // bytes, which is the buffer's content without its terminator.
    return std::string(line, std::min(static_cast<size_t>(n), kLineBufferSize - 1));
}

void vorn_write_start_error_log(const std::string& config_file, int code, const char* reason) {
    if (config_file.empty()) return;

    std::string dir;
    std::string file;
    vorn_load_vorn_env(dir, file);
    // vorn_exe_dir decides the directory when vorn.env names none.
    if (dir.empty()) dir = vorn_exe_dir();
    const std::string path = dir + "/" + file;

    const std::time_t now = std::time(nullptr);
    std::tm local_time {};
    ::localtime_r(&now, &local_time);
    const std::string line =
        vorn_format_start_error_line(local_time, vorn_exe_name(), code, reason, vorn_absolute_config_path(config_file));
    if (line.empty()) return;

    // O_APPEND makes each write land at the current end of the file, even when other processes
    // append too.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // A short or failed write is neither retried nor reported.
    const ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
}

}  // namespace vorn
