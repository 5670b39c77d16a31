#include "support/log_capture.h"

#include <mutex>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

namespace vorn::test {

namespace {

class capture_backend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
public:
    explicit capture_backend(std::function<void(log_line)> on_line) : on_line_(std::move(on_line)) {}

    void consume(const boost::log::record_view& rec) {
        log_line line{normal, {}};
        if (auto level = boost::log::extract<severity_level>("Severity", rec)) line.level = *level;
        if (auto text = rec[boost::log::expressions::smessage]) line.text = *text;
        on_line_(std::move(line));
    }

private:
    std::function<void(log_line)> on_line_;
};

using capture_sink = boost::log::sinks::synchronous_sink<capture_backend>;

}  // namespace

struct log_capture::state {
    mutable std::mutex mutex;
    std::vector<log_line> lines;
    boost::shared_ptr<capture_sink> sink;
};

log_capture::log_capture() : state_(std::make_shared<state>()) {
    std::weak_ptr<state> weak = state_;
    auto backend = boost::make_shared<capture_backend>([weak](log_line line) {
        if (auto s = weak.lock()) {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->lines.push_back(std::move(line));
        }
    });
    state_->sink = boost::make_shared<capture_sink>(backend);
    boost::log::core::get()->add_sink(state_->sink);
}

log_capture::~log_capture() {
    boost::log::core::get()->remove_sink(state_->sink);
}

std::vector<log_line> log_capture::lines() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lines;
}

std::vector<log_line> log_capture::matching(const std::string& fragment) const {
    std::vector<log_line> out;
    for (auto& line : lines())
        if (line.text.find(fragment) != std::string::npos) out.push_back(std::move(line));
    return out;
}

}  // namespace vorn::test
