// Windowed limiter for log lines that a peer or a failing callback could repeat without end,
// and the reporting of exceptions caught in network callbacks and on the read path.
//
// Any thread may use any limiter: every field is atomic. A check and its increment are
// separate steps, so under contention a window may pass a few lines more than its maximum,
// and two threads may both begin a new window; summaries are taken with atomic exchanges and
// so are written once.
//
// Owner's pattern for a rate-limited line:
//     static network::log_rate_limit s_limit(60, 60, 600);
//     if (s_limit.consume_rollover())
//         VORN_LOG(warning) << "[Tag] window summary -- suppressed:" << s_limit.take_suppressed();
//     if (s_limit.allow(false)) VORN_LOG(warning) << "[Tag] ...";
//
// The overloads taking `now_s` (wall-clock seconds) exist so that a caller can supply the
// time; the others read the wall clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vorn {
namespace network {

class log_rate_limit {
public:
    log_rate_limit(std::uint32_t window_seconds, std::uint32_t normal_max, std::uint32_t notable_max);

    log_rate_limit(const log_rate_limit&) = delete;
    log_rate_limit& operator=(const log_rate_limit&) = delete;

    // Whether one line of the given importance may be written now. The first call starts the
    // window; a call `window_seconds` or more after the window start begins a new one (both
    // counts reset, rollover flagged). A refused line is counted as suppressed.
    bool allow(bool notable);
    bool allow(bool notable, std::int64_t now_s);

    // Takes the "a new window began" flag.
    bool consume_rollover();
    // Takes the count of refused lines.
    std::uint32_t take_suppressed();

    std::uint32_t window_seconds() const { return window_seconds_; }
    std::uint32_t normal_max() const { return normal_max_; }
    std::uint32_t notable_max() const { return notable_max_; }

    // Wall clock in whole seconds, as used by the limiters.
    static std::int64_t now_seconds();

private:
    const std::uint32_t window_seconds_;
    const std::uint32_t normal_max_;
    const std::uint32_t notable_max_;
    std::atomic<std::int64_t> win_start_{0};  // 0 = not started
    std::atomic<std::uint32_t> normal_lines_{0};
    std::atomic<std::uint32_t> notable_lines_{0};
    std::atomic<std::uint32_t> suppressed_{0};
    std::atomic<bool> rolled_{false};
};

// The owner's pattern in one call, for a warning line of one kind: whether one notable line may
// be written now. When this call began a new window and the last one refused lines, the warning
// "<kind> window summary -- suppressed:<n> window_s:<window>" is written first (taking the
// suppressed count).
bool allow_warning(log_rate_limit& limit, const char* kind);
// The same for an error line of one kind, counted as a normal line: whether one may be written
// now, after the error "<kind> window summary -- suppressed:<n> window_s:<window>" when this call
// began a new window and the last one refused lines.
bool allow_error(log_rate_limit& limit, const char* kind);

// Reporting state of one call site that catches exceptions in a network callback.
struct callback_exc_state {
    log_rate_limit limit{60, 60, 600};
    std::atomic<std::uint64_t> total{0};       // exceptions reported here since start
    std::atomic<std::uint64_t> suppressed{0};  // lines refused since the last summary
};

// One state per call site (created on first use).
callback_exc_state& callback_exc_run_service();
callback_exc_state& callback_exc_do_open();
callback_exc_state& callback_exc_do_write();
callback_exc_state& callback_exc_handle_connect();
callback_exc_state& callback_exc_close_after_send_all();
callback_exc_state& callback_exc_do_close();
callback_exc_state& callback_exc_put_handler();
callback_exc_state& callback_exc_accept_one_i();
callback_exc_state& callback_exc_handle_accept();
callback_exc_state& callback_exc_accept_timeout();

// Text of the exception being handled: what() of a standard exception, else
// "non-std-exception". Call it only inside a catch block.
std::string current_exception_text();

// Reports one exception caught at `site` (at most 600 lines per site per 60 s, error level;
// the next report after a new window began first writes the summary of the lines refused).
// A null `what` is written as "(null)". The caller then takes `action` itself.
void log_callback_exc(callback_exc_state& st, const char* site, const char* what, const char* action);
void log_callback_exc(callback_exc_state& st, const char* site, const char* what, const char* action,
                      std::int64_t now_s);

// Read-path counters shared by every connection.
std::atomic<std::uint64_t>& on_read_exception_total();
log_rate_limit& on_read_exception_limit();

// Reports one exception caught on a connection's read path; the caller closes the connection.
void log_on_read_exception(const char* what);
void log_on_read_exception(const char* what, std::int64_t now_s);

}  // namespace network
}  // namespace vorn
