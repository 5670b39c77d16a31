// Collects the records written through VORN_LOG while it exists (every severity), for tests
// that check log lines. Records from any thread are collected; the accessors may be called
// from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "helper/boost_logger.h"

namespace vorn_test {

class log_capture_backend;

struct log_record {
    severity_level level;
    std::string text;
};

class log_capture {
public:
    log_capture();
    ~log_capture();
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::vector<log_record> records() const;
    // The text of every record, in order.
    std::vector<std::string> texts() const;
    // Records whose text contains `needle`.
    std::vector<log_record> matching(const std::string& needle) const;
    size_t count(const std::string& needle) const { return matching(needle).size(); }
    // Records whose "<severity>|<text>" (see leveled) contains `needle`, e.g. "error|[Packet]".
    size_t count_leveled(const std::string& needle) const;
    void clear();

    // Each record as "<severity>|<text>", the severity by name, in order.
    static std::vector<std::string> leveled(const std::vector<log_record>& records);

private:
    boost::shared_ptr<log_capture_backend> backend_;
    boost::shared_ptr<void> sink_;
};

}  // namespace vorn_test
