// Captures the records written to the process logger while an instance lives, so tests can
// check the exact lines a component writes. Thread-safe.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "helper/boost_logger.h"

namespace vorn_test {

struct log_record {
    severity_level level;
    std::string text;
};

class log_capture {
public:
    log_capture() : sink_(boost::make_shared<sink_t>(boost::make_shared<backend>(this))) {
        boost::log::core::get()->add_sink(sink_);
    }
    ~log_capture() {
        boost::log::core::get()->remove_sink(sink_);
        sink_->flush();
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::vector<log_record> records() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    // Records whose text contains needle.
    std::size_t count(const std::string& needle) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [&](const log_record& r) {
            return r.text.find(needle) != std::string::npos;
        }));
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_.size();
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.clear();
    }

private:
    class backend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
    public:
        explicit backend(log_capture* owner) : owner_(owner) {}
        void consume(const boost::log::record_view& rec) {
            log_record r{normal, {}};
            if (auto level = boost::log::extract<severity_level>("Severity", rec)) r.level = *level;
            if (auto text = boost::log::extract<std::string>("Message", rec)) r.text = *text;
            std::lock_guard<std::mutex> lock(owner_->mutex_);
            owner_->records_.push_back(std::move(r));
        }

    private:
        log_capture* owner_;
    };
    using sink_t = boost::log::sinks::synchronous_sink<backend>;

    mutable std::mutex mutex_;
    std::vector<log_record> records_;
    boost::shared_ptr<sink_t> sink_;
};

}  // namespace vorn_test
