/*
 * Tests log_rate_limit, a per-window budget with separate counts for normal and notable lines, and
 * the logging helpers built on it. Most cases pass an explicit time near T, so window boundaries
 * are exact. The wall-clock overloads are used only where the real clock is long past T + 60.
 * Cases that capture log output check the exact lines written, including the summary of refused
 * lines that follows a window change. Process-wide state (the per-call-site callback_exc_state
 * objects and the on-read-exception limit and total) is checked for identity, and offsets keep it
 * apart from earlier use.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "network/log_rate_limit.h"

using namespace vorn::network;

namespace {

constexpr std::int64_t T = 1700000000;  // a window start on the wall clock

// Expected lines embed the calling thread's id as an ostream prints it, so they match only when
// built on the thread that logged; every log_callback_exc call here runs on the test thread.
std::string this_thread_text() {
    std::ostringstream os;
    os << std::this_thread::get_id();
    return os.str();
}

// total is the count of calls so far, refused ones included; suppressed is the number of refused
// lines the call reports.
std::string caught_line(const std::string& site, const std::string& what, const std::string& action,
                        std::uint64_t total, std::uint64_t suppressed) {
    return "[CallbackExc] caught at:" + site + " what:" + what + " thread:" + this_thread_text() +
           " action:" + action + " total:" + std::to_string(total) + " suppressed:" + std::to_string(suppressed);
}

}  // namespace

TEST(LogRateLimit, SettingsAndFirstCall) {
    log_rate_limit limit(60, 60, 600);
    EXPECT_EQ(limit.window_seconds(), 60u);
    EXPECT_EQ(limit.normal_max(), 60u);
    EXPECT_EQ(limit.notable_max(), 600u);
    EXPECT_TRUE(limit.allow(false, T));
    EXPECT_FALSE(limit.consume_rollover());  // starting the first window is no rollover
    EXPECT_EQ(limit.take_suppressed(), 0u);
}

TEST(LogRateLimit, SeparateBudgetsPerWindow) {
    log_rate_limit limit(60, 60, 600);
    // T + i % 60 keeps all 60 calls between T and T + 59, inside the window opened at T.
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(limit.allow(false, T + i % 60));
    EXPECT_FALSE(limit.allow(false, T + 1));  // the 61st normal line
    // The notable budget is counted apart: all 600 are still allowed after the normal budget ran
    // out.
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(limit.allow(true, T + 59)) << i;
    EXPECT_FALSE(limit.allow(true, T + 59));
    EXPECT_FALSE(limit.allow(false, T + 59));
    // Three refusals: the 61st normal call, the 601st notable call and the normal call after it.
    // take_suppressed hands back the count and resets it, so the second call gives 0.
    EXPECT_EQ(limit.take_suppressed(), 3u);
    EXPECT_EQ(limit.take_suppressed(), 0u);
    EXPECT_FALSE(limit.consume_rollover());
}

TEST(LogRateLimit, NewWindowResetsBothCountsAndFlagsRollover) {
    log_rate_limit limit(60, 60, 600);
    for (int i = 0; i < 60; ++i) limit.allow(false, T);
    for (int i = 0; i < 600; ++i) limit.allow(true, T);
    EXPECT_FALSE(limit.allow(false, T + 59));

    // T + 60 is one full window after T, so a new window opens. This call already uses one normal
    // slot, which is why the loop below starts at 1.
    EXPECT_TRUE(limit.allow(false, T + 60));  // begins a new window and is itself allowed
    EXPECT_TRUE(limit.consume_rollover());
    EXPECT_FALSE(limit.consume_rollover());
    // Only the refused call at T + 59 is counted. Opening the window did not clear the count.
    EXPECT_EQ(limit.take_suppressed(), 1u);
    for (int i = 1; i < 60; ++i) EXPECT_TRUE(limit.allow(false, T + 61));
    EXPECT_FALSE(limit.allow(false, T + 61));
    for (int i = 0; i < 600; ++i) EXPECT_TRUE(limit.allow(true, T + 61));

    // The next window starts at the call that opened it (T + 60), not at T + 120.
    EXPECT_FALSE(limit.allow(false, T + 119));
    // Measured from T + 60, the call at T + 119 is still inside the window and the one at T + 120
    // opens the next.
    EXPECT_TRUE(limit.allow(false, T + 120));
    EXPECT_TRUE(limit.consume_rollover());
}

TEST(LogRateLimit, ClockSetBackKeepsTheWindow) {
    log_rate_limit limit(60, 60, 600);
    for (int i = 0; i < 60; ++i) limit.allow(false, T);
    // An earlier time opens no window and flags no rollover: the budget stays spent, and the next
    // window is still counted from T.
    EXPECT_FALSE(limit.allow(false, T - 3600));
    EXPECT_FALSE(limit.consume_rollover());
    EXPECT_TRUE(limit.allow(false, T + 60));
}

TEST(LogRateLimit, WallClockPath) {
    // Budgets of 1: the second normal call is refused, while the notable call draws on its own
    // budget.
    log_rate_limit limit(60, 1, 1);
    const std::int64_t before = log_rate_limit::now_seconds();
    EXPECT_GT(before, 1600000000);
    EXPECT_TRUE(limit.allow(false));
    EXPECT_FALSE(limit.allow(false));
    EXPECT_TRUE(limit.allow(true));
}

// The owner's pattern in one call: the summary of the lines refused in the last window comes
// first when a call begins a new one; the caller writes its line while it is allowed.
TEST(LogRateLimit, AllowWarningWritesTheSummaryOfItsKind) {
    vorn_test::log_capture logs;
    // With notable_max 2, the third notable call at T is refused and leaves suppressed at 1.
    log_rate_limit limit(60, 60, 2);
    EXPECT_TRUE(limit.allow(true, T));
    EXPECT_TRUE(limit.allow(true, T));
    EXPECT_FALSE(limit.allow(true, T));
    // This call opens a new window on the wall clock and writes the summary of the one refusal,
    // prefixed with the caller's text. allow_warning writes nothing else, since the caller's own
    // line is not among the captured texts.
    EXPECT_TRUE(allow_warning(limit, "[Kind] text"));  // the wall clock is long past T + 60
    EXPECT_EQ(logs.texts(), std::vector<std::string>{"[Kind] text window summary -- suppressed:1 window_s:60"});
    EXPECT_TRUE(allow_warning(limit, "[Kind] text"));
    // allow_warning draws on the notable budget of 2: the window's first two calls pass, the third
    // is refused.
    EXPECT_FALSE(allow_warning(limit, "[Kind] text"));
    EXPECT_EQ(logs.texts().size(), 1u);
    EXPECT_EQ(limit.take_suppressed(), 1u);
}

// A new window after one that refused nothing writes no summary.
TEST(LogRateLimit, AllowWarningWritesNoSummaryWhenNothingWasLeftOut) {
    vorn_test::log_capture logs;
    log_rate_limit limit(60, 60, 2);
    EXPECT_TRUE(limit.allow(true, T));
    // The window being left refused nothing, so its rollover writes no summary line.
    EXPECT_TRUE(allow_warning(limit, "[Kind] text"));  // the wall clock is long past T + 60
    EXPECT_TRUE(allow_error(limit, "[Kind] text"));
    EXPECT_EQ(logs.texts(), std::vector<std::string>());
}

TEST(LogRateLimit, ConcurrentCallersStayNearTheBudget) {
    log_rate_limit limit(60, 60, 600);
    // The window is opened before the threads start, so they only contend for the budget; allowed
    // starts at 1 to count this call.
    limit.allow(true, T);
    constexpr int kThreads = 4;
    constexpr int kCalls = 2000;
    std::atomic<int> allowed{1};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i)
                if (limit.allow(true, T + 1)) allowed.fetch_add(1);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_GE(allowed.load(), 600);
    // Up to one extra allowed call per thread is tolerated. The next check shows that every call
    // was either allowed or counted as suppressed.
    EXPECT_LE(allowed.load(), 600 + kThreads);
    EXPECT_EQ(static_cast<int>(limit.take_suppressed()) + allowed.load(), kThreads * kCalls + 1);
}

TEST(CallbackExc, SixHundredLinesPerWindowThenSummary) {
    vorn_test::log_capture log;
    callback_exc_state st;
    // i / 20 moves the clock one second per 20 calls, so all 605 calls fall between T and T + 30,
    // one window with a notable budget of 600.
    for (int i = 0; i < 605; ++i) log_callback_exc(st, "do_write", "boom", "close_connection", T + i / 20);

    auto records = log.records();
    // The first 600 lines report suppressed 0, since nothing was refused before them. total still
    // counts all 605 calls.
    ASSERT_EQ(records.size(), 600u);
    EXPECT_EQ(records.front().text, caught_line("do_write", "boom", "close_connection", 1, 0));
    EXPECT_EQ(records.back().text, caught_line("do_write", "boom", "close_connection", 600, 0));
    for (const auto& r : records) EXPECT_EQ(r.level, error);
    EXPECT_EQ(st.total.load(), 605u);
    EXPECT_EQ(st.suppressed.load(), 5u);

    // The exception that opens the next window writes only its own line.
    log.clear();
    // T + 60 opens a new window. Its line reports the 5 refusals of the last window, with total
    // 606.
    log_callback_exc(st, "do_write", "boom", "close_connection", T + 60);
    EXPECT_EQ(log.texts(), std::vector<std::string>{caught_line("do_write", "boom", "close_connection", 606, 5)});

    // The one after it writes the summary first.
    log.clear();
    // The summary of the 5 refusals comes with the next call and takes the count, so that call's
    // own line reports suppressed 0.
    log_callback_exc(st, "do_write", "boom", "close_connection", T + 61);
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  "[CallbackExc] window summary -- suppressed:5 window_s:60 notable_max:600 total:607 at:do_write",
                  caught_line("do_write", "boom", "close_connection", 607, 0)}));
    for (const auto& r : log.records()) EXPECT_EQ(r.level, error);
}

TEST(CallbackExc, ExceptionTexts) {
    vorn_test::log_capture log;
    callback_exc_state st;
    try {
        throw std::runtime_error("bad frame");
    } catch (...) {
        // A std::exception is reported by its message, anything else as non-std-exception. A null
        // what is written as (null).
        log_callback_exc(st, "handle_accept", current_exception_text().c_str(), "stop_acceptor", T);
    }
    try {
        throw 42;
    } catch (...) {
        log_callback_exc(st, "handle_accept", current_exception_text().c_str(), "stop_acceptor", T);
    }
    log_callback_exc(st, "handle_accept", nullptr, "stop_acceptor", T);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                                  caught_line("handle_accept", "bad frame", "stop_acceptor", 1, 0),
                                  caught_line("handle_accept", "non-std-exception", "stop_acceptor", 2, 0),
                                  caught_line("handle_accept", "(null)", "stop_acceptor", 3, 0)}));
}

TEST(CallbackExc, WallClockPathWritesALine) {
    vorn_test::log_capture log;
    callback_exc_state st;
    // The overload without a time uses the wall clock; a single call is within any budget.
    log_callback_exc(st, "do_close", "x", "log_only_no_retry_close");
    EXPECT_EQ(log.texts(), std::vector<std::string>{caught_line("do_close", "x", "log_only_no_retry_close", 1, 0)});
}

TEST(CallbackExc, OneStatePerCallSite) {
    // Each accessor must return the same object on every call and a different one from every other
    // accessor, all set to 60 s, 60 and 600.
    callback_exc_state& (*const accessors[])() = {
        callback_exc_run_service,   callback_exc_do_open,      callback_exc_do_write,
        callback_exc_handle_connect, callback_exc_close_after_send_all, callback_exc_do_close,
        callback_exc_put_handler,   callback_exc_accept_one_i, callback_exc_handle_accept,
        callback_exc_accept_timeout};
    std::set<const callback_exc_state*> seen;
    for (auto accessor : accessors) {
        callback_exc_state& st = accessor();
        EXPECT_EQ(&st, &accessor());
        EXPECT_EQ(st.limit.window_seconds(), 60u);
        EXPECT_EQ(st.limit.normal_max(), 60u);
        EXPECT_EQ(st.limit.notable_max(), 600u);
        seen.insert(&st);
    }
    EXPECT_EQ(seen.size(), 10u);
}

TEST(OnReadException, LinesSummaryAndTotal) {
    vorn_test::log_capture log;
    log_rate_limit& limit = on_read_exception_limit();
    EXPECT_EQ(&limit, &on_read_exception_limit());
    EXPECT_EQ(limit.window_seconds(), 60u);
    EXPECT_EQ(limit.notable_max(), 600u);

    // Open a window of our own far from any earlier use in this process, then start clean.
    const std::int64_t t0 = log_rate_limit::now_seconds() + 1000000;
    log_on_read_exception("prime", t0);
    limit.consume_rollover();
    limit.take_suppressed();
    log.clear();
    // The total is process-wide too, so expectations are offsets from base.
    const std::uint64_t base = on_read_exception_total().load();

    // The prime call at t0 used one of the window's 600 notable slots, leaving 599 for these
    // calls.
    for (int i = 0; i < 601; ++i) log_on_read_exception("oops", t0 + 1);  // 599 written, 2 refused
    const auto lines = log.texts();
    ASSERT_EQ(lines.size(), 599u);
    EXPECT_EQ(lines.front(), "[OnReadExc] read-path exception caught, closing connection -- what:oops total:" +
                                 std::to_string(base + 1) + " (process survived; NOT silently swallowed) at:do_read_catch");
    EXPECT_EQ(on_read_exception_total().load(), base + 601);

    log.clear();
    // t0 + 60 opens a new window. The summary of the 2 refusals comes with the call after it, and
    // both that summary and that call's line report total base + 603.
    log_on_read_exception(nullptr, t0 + 60);  // new window: its own line, no summary yet
    log_on_read_exception("again", t0 + 61);  // summary first
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  "[OnReadExc] read-path exception caught, closing connection -- what:(null) total:" +
                      std::to_string(base + 602) + " (process survived; NOT silently swallowed) at:do_read_catch",
                  "[OnReadExc] window summary -- suppressed:2 window_s:60 notable_max:600 total:" +
                      std::to_string(base + 603) + " at:do_read_catch",
                  "[OnReadExc] read-path exception caught, closing connection -- what:again total:" +
                      std::to_string(base + 603) + " (process survived; NOT silently swallowed) at:do_read_catch"}));
}
