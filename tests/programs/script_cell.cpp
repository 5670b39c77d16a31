/*
 * Gives a cell under test its own temporary script directory holding the test's main.lua, set as
 * the cell's script path before the process is configured. severity_of reads the severity field
 * from the first log line holding some text.
 */
#include "programs/script_cell.h"

#include <utility>

namespace vorn::test {

namespace {

config_spec with_scripts(config_spec spec, const temp_dir& scripts) {
    spec.script_path = scripts.path() + "/";
    return spec;
}

}  // namespace

script_cell::script_cell(const std::string& main, config_spec spec)
    : scripts_("vorn-scripts"), process_("cell", with_scripts(std::move(spec), scripts_)) {
    write_text_file(scripts_.file("main.lua"), main);
}

std::string severity_of(const std::string& log, const std::string& text) {
    for (const std::string& line : lines_of(log)) {
        if (line.find(text) == std::string::npos) continue;
        // RecordID [time] [severity] [thread] ...
        const size_t open = line.find("] [");
        if (open == std::string::npos) return std::string();
        const size_t close = line.find(']', open + 3);
        return close == std::string::npos ? std::string() : line.substr(open + 3, close - open - 3);
    }
    return std::string();
}

}  // namespace vorn::test
