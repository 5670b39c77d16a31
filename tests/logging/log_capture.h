// Collects the records written to the process-wide logger while an instance lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <boost/log/core.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include "helper/boost_logger.h"

namespace vorn_test {

struct captured_record {
    severity_level level;
    std::string message;
};

// The sink is added on construction and removed on destruction, so only records logged during the
// instance's life are kept. Copying is deleted, because two instances would share and remove one
// sink.
class log_capture {
public:
    log_capture() : backend_(boost::make_shared<backend>()) {
        sink_ = boost::make_shared<sink_t>(backend_);
        boost::log::core::get()->add_sink(sink_);
    }
    ~log_capture() { boost::log::core::get()->remove_sink(sink_); }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // A copy is made under the lock, so the caller can go through it while other threads keep
    // logging.
    std::vector<captured_record> records() const {
        std::lock_guard<std::mutex> lock(backend_->mutex);
        return backend_->records;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : records()) out.push_back(r.message);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(backend_->mutex);
        backend_->records.clear();
    }

private:
    // synchronized_feeding makes the frontend serialize consume calls. The mutex also guards
    // records against records() and clear() on the test's thread.
    struct backend : boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
        void consume(const boost::log::record_view& rec) {
            captured_record r;
            // A record without a severity is stored as -1 cast to severity_level, and one without
            // a message gets an empty text.
            r.level = boost::log::extract_or_default<severity_level>("Severity", rec, static_cast<severity_level>(-1));
            r.message = boost::log::extract_or_default<std::string>("Message", rec, std::string());
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back(std::move(r));
        }
        mutable std::mutex mutex;
        std::vector<captured_record> records;
    };
    using sink_t = boost::log::sinks::synchronous_sink<backend>;

    boost::shared_ptr<backend> backend_;
    boost::shared_ptr<sink_t> sink_;
};

}  // namespace vorn_test
