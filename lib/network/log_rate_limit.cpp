/*
 * Implements a windowed line limiter with separate counts for normal and notable lines, plus the
 * exception-reporting helpers built on it. allow opens or rolls the window, then admits a line
 * while its count is under its maximum. A rollover raises a flag that consume_rollover takes,
 * after which take_suppressed yields the refused count for a summary. allow_warning and
 * allow_error wrap that sequence. Each callback site gets its own function-local state, while the
 * read path shares one limiter and one total.
 */
#include "network/log_rate_limit.h"

#include <chrono>
#include <exception>
#include <thread>

#include "helper/boost_logger.h"

namespace vorn {
namespace network {

log_rate_limit::log_rate_limit(std::uint32_t window_seconds, std::uint32_t normal_max,
                               std::uint32_t notable_max)
    : window_seconds_(window_seconds), normal_max_(normal_max), notable_max_(notable_max) {}

std::int64_t log_rate_limit::now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool log_rate_limit::allow(bool notable) { return allow(notable, now_seconds()); }

bool log_rate_limit::allow(bool notable, std::int64_t now_s) {
    const std::int64_t start = win_start_.load(std::memory_order_relaxed);
    // Zero marks an unstarted limiter. The first call only records the start, so no rollover is
    // flagged and no summary follows it.
    if (start == 0) {
        win_start_.store(now_s, std::memory_order_relaxed);
    } else if (now_s >= start + static_cast<std::int64_t>(window_seconds_)) {
        win_start_.store(now_s, std::memory_order_relaxed);
        normal_lines_.store(0, std::memory_order_relaxed);
        notable_lines_.store(0, std::memory_order_relaxed);
        rolled_.store(true, std::memory_order_release);
    }

    std::atomic<std::uint32_t>& lines = notable ? notable_lines_ : normal_lines_;
    const std::uint32_t max = notable ? notable_max_ : normal_max_;
    if (lines.load(std::memory_order_relaxed) < max) {
        lines.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    suppressed_.fetch_add(1, std::memory_order_relaxed);
    return false;
}

bool log_rate_limit::consume_rollover() { return rolled_.exchange(false, std::memory_order_acq_rel); }

std::uint32_t log_rate_limit::take_suppressed() { return suppressed_.exchange(0, std::memory_order_acq_rel); }

namespace {

bool allow_line(log_rate_limit& limit, const char* kind, bool notable, severity_level level) {
    // allow runs first, so a rollover caused by this very call is seen at once, and its summary
    // comes before the line the caller writes. When the ended window refused nothing, the flag is
    // still cleared but no summary is written.
    const bool allowed = limit.allow(notable);
    if (limit.consume_rollover()) {
        if (const std::uint32_t suppressed = limit.take_suppressed())
            VORN_LOG(level) << kind << " window summary -- suppressed:" << suppressed
                            << " window_s:" << limit.window_seconds();
    }
    return allowed;
}

}  // namespace

bool allow_warning(log_rate_limit& limit, const char* kind) { return allow_line(limit, kind, true, warning); }

bool allow_error(log_rate_limit& limit, const char* kind) { return allow_line(limit, kind, false, error); }

// Each expansion defines a function holding its own static state, built on the first call; the
// language makes that build happen once even when threads reach it together.
#define VORN_CALLBACK_EXC_SITE(name) \
    callback_exc_state& name() {     \
        static callback_exc_state st; \
        return st;                    \
    }

VORN_CALLBACK_EXC_SITE(callback_exc_run_service)
VORN_CALLBACK_EXC_SITE(callback_exc_do_open)
VORN_CALLBACK_EXC_SITE(callback_exc_do_write)
VORN_CALLBACK_EXC_SITE(callback_exc_handle_connect)
VORN_CALLBACK_EXC_SITE(callback_exc_close_after_send_all)
VORN_CALLBACK_EXC_SITE(callback_exc_do_close)
VORN_CALLBACK_EXC_SITE(callback_exc_put_handler)
VORN_CALLBACK_EXC_SITE(callback_exc_accept_one_i)
VORN_CALLBACK_EXC_SITE(callback_exc_handle_accept)
VORN_CALLBACK_EXC_SITE(callback_exc_accept_timeout)

#undef VORN_CALLBACK_EXC_SITE

std::string current_exception_text() {
    // Rethrows the exception being handled so that its type can be inspected; with none active,
    // throw; calls std::terminate.
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "non-std-exception";
    }
}

namespace {
const char* or_null(const char* s) { return s ? s : "(null)"; }
}  // namespace

void log_callback_exc(callback_exc_state& st, const char* site, const char* what, const char* action) {
    log_callback_exc(st, site, what, action, log_rate_limit::now_seconds());
}

void log_callback_exc(callback_exc_state& st, const char* site, const char* what, const char* action,
                      std::int64_t now_s) {
    // fetch_add returns the prior value, so total includes this report: the first report reads 1.
    const std::uint64_t total = st.total.fetch_add(1, std::memory_order_relaxed) + 1;
    // Rollover is checked before allow, so this summary answers a window begun by an earlier call,
    // and its refused count comes from st rather than from the limiter.
    if (st.limit.consume_rollover()) {
        VORN_LOG(error) << "[CallbackExc] window summary -- suppressed:"
                        << st.suppressed.exchange(0, std::memory_order_acq_rel)
                        << " window_s:" << st.limit.window_seconds()
                        << " notable_max:" << st.limit.notable_max() << " total:" << total
                        << " at:" << or_null(site);
    }
    // Passed as notable, so up to notable_max lines (600 with the state's defaults) are written
    // per window per site.
    if (st.limit.allow(true, now_s)) {
        VORN_LOG(error) << "[CallbackExc] caught at:" << or_null(site) << " what:" << or_null(what)
                        << " thread:" << std::this_thread::get_id() << " action:" << or_null(action)
                        << " total:" << total
                        << " suppressed:" << st.suppressed.load(std::memory_order_relaxed);
    } else {
        st.suppressed.fetch_add(1, std::memory_order_relaxed);
    }
}

std::atomic<std::uint64_t>& on_read_exception_total() {
    static std::atomic<std::uint64_t> total{0};
    return total;
}

log_rate_limit& on_read_exception_limit() {
    // Read-path reports pass notable, so up to 600 lines per 60-second window are written across
    // every connection.
    static log_rate_limit limit(60, 60, 600);
    return limit;
}

void log_on_read_exception(const char* what) {
    log_on_read_exception(what, log_rate_limit::now_seconds());
}

void log_on_read_exception(const char* what, std::int64_t now_s) {
    const std::uint64_t total = on_read_exception_total().fetch_add(1, std::memory_order_relaxed) + 1;
    log_rate_limit& limit = on_read_exception_limit();
    // This uses the same order as log_callback_exc, but the refused count comes from the limiter
    // itself, which allow increments when it refuses a line below.
    if (limit.consume_rollover()) {
        VORN_LOG(error) << "[OnReadExc] window summary -- suppressed:" << limit.take_suppressed()
                        << " window_s:" << limit.window_seconds()
                        << " notable_max:" << limit.notable_max() << " total:" << total
                        << " at:do_read_catch";
    }
    if (limit.allow(true, now_s)) {
        VORN_LOG(error) << "[OnReadExc] read-path exception caught, closing connection"
                        << " -- what:" << or_null(what) << " total:" << total
                        << " (process survived; NOT silently swallowed) at:do_read_catch";
    }
}

}  // namespace network
}  // namespace vorn
