// Fuzz input written as a configuration file: a temporary file holding the bytes, removed when
// the object goes. Logging is switched off, so the parse and reload lines cost nothing.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/log/core.hpp>

namespace vorn_fuzz {

// Stops the run (the fuzzer records the input) when a property does not hold.
inline void check(bool ok) {
    if (!ok) std::abort();
}

class config_file_input {
public:
    config_file_input(const uint8_t* data, size_t size) {
        boost::log::core::get()->set_logging_enabled(false);
        char path[] = "/tmp/vorn_config_fuzz_XXXXXX";
        const int fd = ::mkstemp(path);
        check(fd >= 0);
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd, data + done, size - done);
            check(n > 0);
            done += static_cast<size_t>(n);
        }
        ::close(fd);
        path_ = path;
    }
    ~config_file_input() { ::unlink(path_.c_str()); }
    config_file_input(const config_file_input&) = delete;
    config_file_input& operator=(const config_file_input&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace vorn_fuzz
