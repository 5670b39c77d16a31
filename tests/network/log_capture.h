// Collects the process logger's records while it lives, for tests that check log lines.
#pragma once

#include "helper/boost_logger.h"

#include <boost/log/core.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/smart_ptr/make_shared.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vorn {
namespace test {

class log_capture {
public:
    log_capture() : backend_(boost::make_shared<backend>()), sink_(boost::make_shared<sink_t>(backend_)) {
        boost::log::core::get()->add_sink(sink_);
    }
    ~log_capture() { boost::log::core::get()->remove_sink(sink_); }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // Records whose message contains text.
    std::vector<std::pair<severity_level, std::string>> matching(const std::string& text) const {
        std::lock_guard<std::mutex> lock(backend_->mutex);
        std::vector<std::pair<severity_level, std::string>> out;
        for (const auto& r : backend_->records)
            if (r.second.find(text) != std::string::npos) out.push_back(r);
        return out;
    }
    std::size_t count(const std::string& text) const { return matching(text).size(); }

private:
    struct backend : boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
        void consume(const boost::log::record_view& rec) {
            const auto level = boost::log::extract_or_default<severity_level>("Severity", rec, normal);
            const auto text = rec[boost::log::expressions::smessage];
            std::lock_guard<std::mutex> lock(mutex);
            records.emplace_back(level, text ? *text : std::string());
        }
        mutable std::mutex mutex;
        std::vector<std::pair<severity_level, std::string>> records;
    };
    using sink_t = boost::log::sinks::synchronous_sink<backend>;

    boost::shared_ptr<backend> backend_;
    boost::shared_ptr<sink_t> sink_;
};

}  // namespace test
}  // namespace vorn
