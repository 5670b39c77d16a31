// Start error log: one line appended for every failed start of a process.
//
// The line goes to <dir>/<file>, where "vorn.env" beside the executable may choose the directory
// (START_ERROR_DIR) and the file name (START_ERROR_FILE); by default it is "startup_error.log" in
// the executable's directory. Each line reads
//   "YYYY-MM-DD hh:mm:ss <program> ret=<code> reason=<reason> config=<absolute config path>\n"
// and is written with one appending write of at most 8191 bytes, so lines of processes sharing
// the file never interleave. Everything here runs on the main thread of the process entry.
#pragma once

#include <ctime>
#include <string>

namespace vorn {

// Appends one line for a failed start. Does nothing when `config_file` is empty (the environment
// file is then not read either). `reason` may be null. Never reports a failure: an unwritable
// directory or file simply leaves no line.
void vorn_write_start_error_log(const std::string& config_file, int code, const char* reason);

// The line for a failed start: "<time> <program> ret=<code> reason=<reason> config=<config_path>\n"
// with carriage returns and line feeds of the reason (null: empty) turned into blanks; cut to
// 8191 bytes (a cut line lacks its final line feed).
std::string vorn_format_start_error_line(const std::tm& local_time, const std::string& program, int code,
                                         const char* reason, const std::string& config_path);

// Fills the directory (empty: the executable's directory) and the file name of the start error
// log from "vorn.env"; an invalid non-empty value is logged as a warning and replaced by the
// default.
void vorn_load_vorn_env(std::string& out_dir, std::string& out_file);

// Absolute path of an existing directory that this process may write to.
bool vorn_valid_start_error_dir(const std::string& dir);

// A bare file name of 1 to 128 characters from [A-Za-z0-9._-], neither "." nor "..".
bool vorn_valid_start_error_file(const std::string& name);

// The path made absolute against the working directory; an empty or absolute path, or any path
// when the working directory cannot be read, comes back unchanged. One leading "./" is dropped;
// nothing else is normalised.
std::string vorn_absolute_config_path(const std::string& config_file);

// Target of "/proc/self/exe" (at most 4095 bytes); empty when it cannot be read.
std::string vorn_exe_path();

// Last component of vorn_exe_path() (the whole text when it holds no '/').
std::string vorn_exe_name();

}  // namespace vorn
