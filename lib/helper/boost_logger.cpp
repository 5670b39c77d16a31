/*
 * Sets up Boost.Log for the process. A sink that refuses every record can be installed early, so
 * records logged before set-up are dropped instead of reaching Boost.Log's default sink.
 * initialize then picks the log directory and creates it, reads size limits through vorn_env_get,
 * and adds global attributes, a severity filter, an optional stderr sink and a rotating file sink,
 * and only then removes the discarding sink. Problems found before any sink exists are kept in
 * namespace-scope flags and a list, and are written as warning records once the sinks are in
 * place.
 */
#include "helper/boost_logger.h"

#include <cstdint>
#include <iostream>
#include <limits>
#include <mutex>
#include <vector>

#include <boost/core/null_deleter.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/named_scope.hpp>
#include <boost/log/attributes/timer.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>

#include "shared/vorn_env.h"

namespace logging = boost::log;
namespace attrs = boost::log::attributes;
namespace expr = boost::log::expressions;
namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;
namespace fs = boost::filesystem;

// Set by initialize to the log directory with a trailing slash, with "logs_<tag>/" appended when a
// tag is given; it is also the file collector's target.
std::string boost_logger_helper::log_path_;

namespace {

// Findings of the set-up, written as warning records once the sinks exist.
bool g_severity_fallback = false;
std::string g_severity_raw;
bool g_build_path_failed = false;
std::string g_build_path_failed_path;
// Texts queued by read_log_limits and env_range; written in order, then cleared, by
// write_deferred_warnings.
std::vector<std::string> g_pending_warns;

// Sizes from the environment are in MiB, so a rotation size of 16 becomes 16 × 1048576 =
// 16,777,216 bytes.
constexpr std::uint64_t kMiB = 1048576;
// Boost.Log file-name placeholders: the date and time, then %5N, a five-digit file counter.
const char kFilePattern[] = "%Y%m%d_%H%M%S_%5N.log";

// A non-empty run of decimal digits whose value lies in lo..hi; `out` is left alone otherwise.
bool p04d1_parse_range(const std::string& text, std::uint64_t lo, std::uint64_t hi,
                       std::uint64_t& out) {
    if (text.empty()) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking against hi after every digit keeps v from growing without bound on long input.
        // For example, "300" with a range of 8..256 fails at the third digit.
        if (v > hi) return false;
    }
    // lo is checked only at the end, because a prefix may lie below lo. Leading zeros pass, so
    // "008" gives 8.
    if (v < lo) return false;
    out = v;
    return true;
}

// One numeric "vorn.env" key: its value when valid, else the default and a queued warning.
std::uint64_t env_range(const char* key, std::uint64_t lo, std::uint64_t hi, std::uint64_t def,
                        const char* warn_prefix) {
    std::string text;
    // An absent key yields the default with no warning; only a present but invalid value queues
    // one. For example, a rotation size of "4" queues the prefix followed by "4" and returns 16.
    if (!vorn::vorn_env_get(key, text)) return def;
    std::uint64_t v = def;
    if (!p04d1_parse_range(text, lo, hi, v)) {
        g_pending_warns.push_back(warn_prefix + text);
        return def;
    }
    return v;
}

struct log_limits {
    bool disk_guard = true;
    std::uint64_t rotation_mb = 16;
    std::uint64_t archive_max_mb = 1024;
    std::uint64_t min_free_mb = 1024;
};

log_limits read_log_limits() {
    log_limits lim;
    std::string guard;
    // Only the exact texts "1" and "0" are accepted. An absent key or "1" keeps the guard on, and
    // any other text queues a warning and also keeps it on.
    if (vorn::vorn_env_get("LOG_DISK_GUARD", guard) && guard != "1") {
        if (guard == "0") {
            lim.disk_guard = false;
        } else {
            g_pending_warns.push_back("LOG_DISK_GUARD 非法（只接受 1/0），按 1（启用）处理: " + guard);
        }
    }
    lim.rotation_mb = env_range("LOG_ROTATION_SIZE_MB", 8, 256, 16,
                                "LOG_ROTATION_SIZE_MB 非法（合法 8–256），回落 16: ");
    // With the guard off, the archive and free-space keys are not read at all, and add_file_sink
    // ignores their defaults.
    if (lim.disk_guard) {
        lim.archive_max_mb = env_range("LOG_ARCHIVE_MAX_SIZE_MB", 64, 65536, 1024,
                                       "LOG_ARCHIVE_MAX_SIZE_MB 非法（合法 64–65536），回落 1024: ");
        lim.min_free_mb = env_range("LOG_MIN_FREE_SPACE_MB", 64, 65536, 1024,
                                    "LOG_MIN_FREE_SPACE_MB 非法（合法 64–65536），回落 1024: ");
    } else {
        g_pending_warns.push_back(
            "LOG_DISK_GUARD=0 ⇒ 日志归档磁盘护栏已关闭，归档将无限增长（回到 V2.6.3-P04 之前的状态）");
    }
    return lim;
}

// Directory of the executable with its trailing "/", or "/tmp" when the link is unusable.
std::string exe_dir_with_slash() {
    const std::string link = vorn::env_detail::read_exe_link(255);
    // A link longer than 254 characters is treated like an empty one. "/tmp" comes back without a
    // trailing slash, which initialize adds later through add_slash.
    if (link.empty() || link.size() > 254) return "/tmp";
    const auto slash = link.rfind('/');
    if (slash == std::string::npos) return link;
    return link.substr(0, slash + 1);
}

// The threshold named by a configured text; false (out untouched) for an unknown name.
bool parse_severity_name(const std::string& name, severity_level& out) {
    // An empty name means debug, not a fallback.
    if (name.empty() || name == "debug") out = debug;
    else if (name == "normal") out = normal;
    else if (name == "warning") out = warning;
    else if (name == "error") out = error;
    else return false;
    return true;
}

// Takes no record: its filter refuses them all, so nothing is even formatted.
class discard_backend : public sinks::basic_sink_backend<sinks::concurrent_feeding> {
public:
    void consume(const logging::record_view&) {}
};

// The sink that keeps records away from Boost.Log's default sink until initialize.
struct discard_sink_slot {
    // Guards sink, so that installing and removing from different threads cannot interleave.
    std::mutex mutex;
    boost::shared_ptr<sinks::sink> sink;
};

discard_sink_slot& discard_slot() {
    static discard_sink_slot slot;
    return slot;
}

void remove_discard_sink() {
    discard_sink_slot& slot = discard_slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    // Calling this a second time, or before any install, does nothing.
    if (!slot.sink) return;
    logging::core::get()->remove_sink(slot.sink);
    slot.sink.reset();
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string build_path_failed_line(const std::string& path) {
    return "create log path failed: " + quoted(path);
}

std::string severity_fallback_line(const std::string& raw) {
    return "unknown serverapp.general.logserverity=" + quoted(raw) + " -> fallback to \"normal\"";
}

void add_console_sink() {
    using backend_t = sinks::text_ostream_backend;
    auto backend = boost::make_shared<backend_t>();
    // null_deleter keeps the shared_ptr from ever deleting std::cerr.
    backend->add_stream(boost::shared_ptr<std::ostream>(&std::cerr, boost::null_deleter()));
    backend->auto_flush(true);
    auto sink = boost::make_shared<sinks::synchronous_sink<backend_t>>(backend);
    sink->set_formatter(logging::parse_formatter("%TimeStamp%: %Message%"));
    logging::core::get()->add_sink(sink);
}

void add_file_sink(const std::string& pattern, const log_limits& lim) {
    using backend_t = sinks::text_file_backend;
    // The file rotates once it reaches rotation_mb MiB and also at each midnight; every record is
    // flushed as it is written.
    auto backend = boost::make_shared<backend_t>(
        keywords::file_name = pattern,
        keywords::rotation_size = lim.rotation_mb * kMiB,
        keywords::time_based_rotation = sinks::file::rotation_at_time_point(0, 0, 0),
        keywords::auto_flush = true);

    const std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
    // Closed files are moved into log_path_. With the guard on, the oldest ones are deleted once
    // the archive exceeds archive_max_mb or free space falls below min_free_mb. With it off, the
    // unlimited size and zero free space mean nothing is removed. The file count is never a limit.
    backend->set_file_collector(sinks::file::make_collector(
        keywords::target = boost_logger_helper::log_path_,
        keywords::max_size = lim.disk_guard ? lim.archive_max_mb * kMiB : unlimited,
        keywords::min_free_space = lim.disk_guard ? lim.min_free_mb * kMiB : 0,
        keywords::max_files = unlimited));
    // Files already in the target that match the pattern join the collector's accounting, and
    // passing true moves the %5N counter past them.
    backend->scan_for_files(sinks::file::scan_matching, true);

    auto sink = boost::make_shared<sinks::synchronous_sink<backend_t>>(backend);
    sink->set_formatter(
        expr::stream
        << expr::attr<unsigned int>("RecordID") << " ["
        << expr::format_date_time<boost::posix_time::ptime>("TimeStamp", "%d.%m.%Y %H:%M:%S.%f")
        << "] [" << expr::attr<severity_level>("Severity")
        << "] [" << expr::attr<attrs::current_thread_id::value_type>("ThreadID")
        << "] [" << expr::format_date_time<attrs::timer::value_type>("Uptime", "%O:%M:%S")
        << "] [" << expr::format_named_scope("Scope", keywords::format = "%n",
                                               keywords::delimiter = "<-")
        << "] " << expr::smessage);
    logging::core::get()->add_sink(sink);
}

void write_deferred_warnings() {
    // Each flag is cleared after its record, so a later call does not repeat the warning.
    if (g_severity_fallback) {
        VORN_LOG(warning) << severity_fallback_line(g_severity_raw);
        g_severity_fallback = false;
        g_severity_raw.clear();
    }
    if (g_build_path_failed) {
        VORN_LOG(warning) << build_path_failed_line(g_build_path_failed_path);
        g_build_path_failed = false;
        g_build_path_failed_path.clear();
    }
    for (const auto& w : g_pending_warns) VORN_LOG(warning) << w;
    g_pending_warns.clear();
}

}  // namespace

void vorn_install_discard_sink() {
    discard_sink_slot& slot = discard_slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    // Installing is idempotent. The filter refuses every record, so the backend never sees one.
    if (slot.sink) return;
    auto sink = boost::make_shared<sinks::synchronous_sink<discard_backend>>();
    sink->set_filter([](const logging::attribute_value_set&) { return false; });
    logging::core::get()->add_sink(sink);
    slot.sink = sink;
}

void boost_logger_helper::initialize(const std::string& logpath, const std::string& tagName,
                                     const std::string& severityLevel, bool daemon) {
    // An empty path means the executable's directory.
    log_path_ = logpath.empty() ? exe_dir_with_slash() : logpath;

    // No sink exists yet, so the failure is printed to stderr at once and also kept for a warning
    // record later.
    const auto note_path_failure = [] {
        g_build_path_failed = true;
        g_build_path_failed_path = log_path_;
        std::cerr << build_path_failed_line(log_path_) << std::endl;
    };
    bool ready = false;
    try {
        ready = build_path(log_path_);
    } catch (...) {
        // build_path throws for an existing path that is not a directory, or when the directories
        // cannot be created. The failure is noted and rethrown, and initialize ends without adding
        // sinks.
        note_path_failure();
        throw;
    }
    if (!ready) note_path_failure();

    log_path_ = add_slash(log_path_);
    // For example, "/var/log/app" with tag "gw" gives log_path_ "/var/log/app/logs_gw/" and files
    // named "gw_" followed by the date pattern in that directory.
    std::string pattern = log_path_ + kFilePattern;
    if (!tagName.empty()) {
        log_path_ += "logs_" + tagName + "/";
        pattern = log_path_ + tagName + "_" + kFilePattern;
    }

    const log_limits lim = read_log_limits();

    auto core = logging::core::get();
    // A sink that fails (a log file that cannot be opened or rotated, say out of descriptors)
    // loses the record; it never throws into the writer, which may be a catch block, a
    // destructor or a thread's last line of defence.
    core->set_exception_handler(logging::make_exception_suppressor());
    // The counter starts at 1 and numbers every record across all sinks.
    core->add_global_attribute("RecordID", attrs::counter<unsigned int>(1));
    core->add_global_attribute("TimeStamp", attrs::local_clock());
    core->add_global_attribute("ThreadID", attrs::current_thread_id());

    severity_level threshold = normal;
    // For an unknown name the threshold stays normal and a warning is kept.
    if (!parse_severity_name(severityLevel, threshold)) {
        g_severity_fallback = true;
        g_severity_raw = severityLevel;
        std::cerr << severity_fallback_line(severityLevel) << std::endl;
    }
    // The core drops records below the threshold before any sink sees them; for example, "warning"
    // drops debug and normal records.
    core->set_filter(expr::attr<severity_level>("Severity") >= threshold);

    // In daemon mode only the file sink is added.
    if (!daemon) add_console_sink();
    add_file_sink(pattern, lim);
    my_logger::get();  // the discarding sink exists from here on, so it is removed for good
    remove_discard_sink();

    // These are written last so that they reach the new sinks, and only when the threshold is not
    // above warning; with "error" they are filtered out.
    write_deferred_warnings();
}

severity_level boost_logger_helper::initSeverityLevel(const std::string& name) {
    // An unknown name gives normal silently, unlike initialize, which also warns.
    severity_level level = normal;
    parse_severity_name(name, level);
    return level;
}

bool boost_logger_helper::build_path(const std::string& path) {
    // An empty path returns false, an existing directory returns true, and an existing
    // non-directory throws not_a_directory. Otherwise the directories are created, with any
    // failure thrown by create_directories.
    if (path.empty()) return false;
    const fs::path p(path);
    if (fs::exists(p)) {
        if (!fs::is_directory(p)) {
            throw fs::filesystem_error("log path is not a directory", p,
                                       boost::system::errc::make_error_code(
                                           boost::system::errc::not_a_directory));
        }
        return true;
    }
    fs::create_directories(p);
    return true;
}

std::string boost_logger_helper::add_slash(const std::string& path) {
    // At most one slash is appended, and an empty path becomes "/".
    if (!path.empty() && path.back() == '/') return path;
    return path + "/";
}
