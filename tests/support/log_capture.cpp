/*
 * Captures Boost.Log records in memory for tests. Constructing a log_capture registers a
 * synchronous sink around a backend that stores each record's severity and message text, and
 * destruction removes that sink. Every query copies the stored list under the backend's mutex and
 * then filters or formats the copy, so queries may run while other threads log.
 */
#include "support/log_capture.h"

#include <mutex>
#include <sstream>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

namespace vorn_test {

namespace sinks = boost::log::sinks;

// concurrent_feeding lets the frontend call consume from several threads at once; the backend's
// own mutex guards the vector.
class log_capture_backend
    : public sinks::basic_sink_backend<sinks::concurrent_feeding> {
public:
    void consume(const boost::log::record_view& rec) {
        // A record without a severity_level "Severity" attribute keeps level normal, and one
        // without a string "Message" keeps empty text.
        log_record out{normal, std::string()};
        if (auto level = boost::log::extract<severity_level>("Severity", rec)) out.level = *level;
        if (auto text = boost::log::extract<std::string>("Message", rec)) out.text = *text;
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(std::move(out));
    }
    std::vector<log_record> records() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<log_record> records_;
};

using capture_sink = sinks::synchronous_sink<log_capture_backend>;

log_capture::log_capture() : backend_(boost::make_shared<log_capture_backend>()) {
    auto sink = boost::make_shared<capture_sink>(backend_);
    boost::log::core::get()->add_sink(sink);
    sink_ = sink;
}

log_capture::~log_capture() {
    // sink_ is held without its concrete type; the cast recovers the same sink object that was
    // added, so remove_sink finds it.
    boost::log::core::get()->remove_sink(boost::static_pointer_cast<capture_sink>(sink_));
}

std::vector<log_record> log_capture::records() const { return backend_->records(); }

std::vector<log_record> log_capture::matching(const std::string& needle) const {
    std::vector<log_record> out;
    // records() returns a copy, so moving elements out of it leaves the stored list untouched.
    for (log_record& r : backend_->records()) {
        if (r.text.find(needle) != std::string::npos) out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::string> log_capture::texts() const {
    std::vector<std::string> out;
    for (log_record& r : backend_->records()) out.push_back(std::move(r.text));
    return out;
}

std::vector<std::string> log_capture::leveled(const std::vector<log_record>& records) {
    std::vector<std::string> out;
    for (const log_record& r : records) {
        std::ostringstream line;
        line << r.level << '|' << r.text;
        out.push_back(line.str());
    }
    return out;
}

size_t log_capture::count_leveled(const std::string& needle) const {
    size_t n = 0;
    // Matches against the "level|text" form, so needle may include the level and the bar, not only
    // message text.
    for (const std::string& line : leveled(records())) n += line.find(needle) != std::string::npos;
    return n;
}

void log_capture::clear() { backend_->clear(); }

}  // namespace vorn_test
