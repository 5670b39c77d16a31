// Helpers of the configuration tests: a private temporary directory with small files in it,
// and the captured log texts of one severity.
#pragma once

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "helper/boost_logger.h"
#include "support/log_capture.h"

namespace config_test {

class temp_dir {
public:
    temp_dir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vorn_config_XXXXXX";
        if (!::mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~temp_dir() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(path_, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return path_; }

    // Writes `content` to a file of that name in the directory and returns its path.
    std::string write(const std::string& name, const std::string& content) const {
        const std::string file = path_ + "/" + name;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) throw std::runtime_error("cannot write " + file);
        return file;
    }

private:
    std::string path_;
};

// Texts of the captured records of one severity, in order.
inline std::vector<std::string> texts_at(const vorn_test::log_capture& logs, severity_level level) {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
        if (r.level == level) out.push_back(r.text);
    }
    return out;
}

}  // namespace config_test
