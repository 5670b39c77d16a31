// Helpers of the configuration tests: a private temporary directory, small files in it and
// a Boost.Log sink that collects the records written while it lives.
#pragma once

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

#include "helper/boost_logger.h"

namespace config_test {

// Owns a fresh directory made by mkdtemp and deletes it with all its contents on destruction;
// copying is deleted so that only one object ever removes the directory.
class temp_dir {
public:
    temp_dir() {
        const char* base = std::getenv("TMPDIR");
        // Uses TMPDIR only when it is set and non-empty, otherwise /tmp; mkdtemp overwrites the
        // trailing XXXXXX in this buffer, so pattern holds the real directory name afterwards.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vorn_config_XXXXXX";
        if (!::mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~temp_dir() {
        boost::system::error_code ec;
        // The error_code overload keeps the destructor from throwing; a failed removal is silently
        // ignored.
        boost::filesystem::remove_all(path_, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return path_; }

    // Writes `content` to a file of that name in the directory and returns its path.
    std::string write(const std::string& name, const std::string& content) const {
        const std::string file = path_ + "/" + name;
        // trunc replaces any earlier file of the same name, and binary keeps the content's bytes
        // unchanged.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << content;
        // Checked after writing, so this catches a failed open as well as a failed write.
        if (!out) throw std::runtime_error("cannot write " + file);
        return file;
    }

private:
    std::string path_;
};

struct log_record {
    severity_level level_;
    std::string text_;
};

// Collects every record written through my_logger while it lives.
class log_capture {
public:
    // The backend is made first because the sink is built around it; registering the sink with the
    // global core starts collection.
    log_capture() : backend_(boost::make_shared<backend>()) {
        sink_ = boost::make_shared<sink_t>(backend_);
        boost::log::core::get()->add_sink(sink_);
    }
    // After removal no further records arrive, but records already collected remain readable until
    // this object ends.
    ~log_capture() { boost::log::core::get()->remove_sink(sink_); }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::vector<log_record> records() const {
        // Returns a copy taken under the lock, so callers can iterate while other threads keep
        // logging.
        std::lock_guard<std::mutex> lock(backend_->mutex_);
        return backend_->records_;
    }
    // Matches the level exactly, not that level and above.
    std::vector<std::string> texts(severity_level level) const {
        std::vector<std::string> out;
        for (const auto& r : records()) {
            if (r.level_ == level) out.push_back(r.text_);
        }
        return out;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& r : records()) out.push_back(r.text_);
        return out;
    }
    // Records whose text contains `part`.
    std::vector<log_record> containing(const std::string& part) const {
        std::vector<log_record> out;
        for (const auto& r : records()) {
            if (r.text_.find(part) != std::string::npos) out.push_back(r);
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(backend_->mutex_);
        backend_->records_.clear();
    }

private:
    struct backend : boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
        void consume(const boost::log::record_view& rec) {
            // A record without a Severity attribute counts as normal, and one without a string
            // Message keeps empty text.
            log_record r{normal, std::string()};
            if (auto level = boost::log::extract<severity_level>("Severity", rec)) r.level_ = *level;
            if (auto text = boost::log::extract<std::string>("Message", rec)) r.text_ = *text;
            // The attributes are extracted before locking so the lock covers only the append.
            std::lock_guard<std::mutex> lock(mutex_);
            records_.push_back(std::move(r));
        }
        mutable std::mutex mutex_;
        std::vector<log_record> records_;
    };
    using sink_t = boost::log::sinks::synchronous_sink<backend>;

    boost::shared_ptr<backend> backend_;
    boost::shared_ptr<sink_t> sink_;
};

}  // namespace config_test
