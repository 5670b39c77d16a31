// Process-wide logger.
//
// Every thread writes through the one severity logger `my_logger`, usually with the
// VORN_LOG macro:  VORN_LOG(warning) << "text " << value;
// A record below the configured threshold is dropped before its text is formatted.
// Before boost_logger_helper::initialize has run, records go nowhere: the logger's first use
// installs a sink that discards everything (Boost.Log would otherwise print them through its
// default sink), and initialize removes it. Sinks added by others meanwhile still see records.
//
// initialize runs once, on the main thread during start-up, before the process starts other
// threads. After it any thread writes records; both sinks are synchronous, so each record is
// formatted and written by the writing thread under the sink's lock (lines never interleave).
// After the set-up, writing a record never throws: a record a sink cannot write is lost.
// File records read: RecordID [dd.mm.YYYY HH:MM:SS.ffffff] [severity] [thread id] [] [] text
#pragma once

#include <ostream>
#include <string>

#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>

enum severity_level : int { debug = 0, normal = 1, warning = 2, error = 3, critical = 4 };

// Written by name; a value outside 0..4 as its decimal number.
inline std::ostream& operator<<(std::ostream& os, severity_level level) {
    static const char* const kNames[] = {"debug", "normal", "warning", "error", "critical"};
    const int v = static_cast<int>(level);
    if (v >= 0 && v <= 4) return os << kNames[v];
    return os << v;
}

using vorn_logger_t = boost::log::sources::severity_logger_mt<severity_level>;

// Installs the discarding sink; runs once, on the logger's first use (any thread).
void vorn_install_discard_sink();

BOOST_LOG_INLINE_GLOBAL_LOGGER_INIT(my_logger, vorn_logger_t) {
    vorn_install_discard_sink();
    return vorn_logger_t();
}

#define VORN_LOG(level) BOOST_LOG_SEV(my_logger::get(), (level))

// One-time set-up of the sinks (main thread, during start-up). Static members only.
class boost_logger_helper {
public:
    // Chooses and creates the log directory, reads the LOG_* keys of "vorn.env", installs the
    // console sink (not in daemon mode) and the rotating file sink, removes the discarding
    // sink, sets the threshold, then writes the warnings found on the way. An empty logpath means the executable's directory;
    // a non-empty tagName writes into "<dir>/logs_<tag>/". Throws only when the log directory
    // cannot be made ready (after the "create log path failed" line on standard error).
    static void initialize(const std::string& logpath, const std::string& tagName,
                           const std::string& severityLevel, bool daemon);

    // Threshold for a configured name: "" / "debug", "normal", "warning", "error";
    // anything else gives normal.
    static severity_level initSeverityLevel(const std::string& name);

    // false for an empty path; true for an existing directory; otherwise creates the
    // directory with its parents and gives true. Throws when the path cannot be examined or
    // created, or when something other than a directory is there.
    static bool build_path(const std::string& path);

    // Appends "/" unless the text already ends with it.
    static std::string add_slash(const std::string& path);

    // The log directory in use, ending in "/" once initialize has run.
    static std::string log_path_;
};
