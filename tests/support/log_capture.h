// Collects the records of the process-wide logger while an instance lives.
//
// The constructor adds a sink to the logging core, the destructor removes it. Records from
// every thread are kept; members may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helper/boost_logger.h"

namespace vorn::test {

struct log_line {
    severity_level level;
    std::string text;
};

class log_capture {
public:
    log_capture();
    ~log_capture();
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::vector<log_line> lines() const;
    // Lines whose text contains `fragment`.
    std::vector<log_line> matching(const std::string& fragment) const;
    size_t count(const std::string& fragment) const { return matching(fragment).size(); }

private:
    struct state;
    std::shared_ptr<state> state_;
};

}  // namespace vorn::test
