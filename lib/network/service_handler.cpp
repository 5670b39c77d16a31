/*
 * Measures how long a read completion waits between the I/O thread and the work thread, and
 * reports the figures in batches. handle_read stamps the completion with p1_monotonic_us while
 * sampling is on. do_read passes that stamp to p1_on_sample, or counts it as dropped if the
 * connection has closed. The counters are function-local statics shared by every connection and
 * thread. The thread that finds a report due takes and zeroes them under one mutex, then logs
 * them.
 */
#include "network/service_handler.h"

#include "helper/boost_logger.h"

#include <time.h>

namespace vorn {
namespace network {

namespace {

// A hand-off slower than this counts as dropped.
constexpr std::uint64_t kMaxHandoffUs = 5000000;
// A report is due after this many samples, or once the window is this old.
constexpr std::uint64_t kReportSamples = 12;
constexpr std::uint64_t kReportWindowUs = 60000000;

std::atomic<bool>& handoff_sampling() {
    static std::atomic<bool> on{false};
    return on;
}

bool report_not_due(std::uint64_t count, std::uint64_t now) {
    // Due once count reaches 12, or 60 s after the window start: a window begun at 10,000,000 µs
    // is due at 70,000,000 µs even with only 3 samples.
    return count < kReportSamples && now < p07_window_start().load() + kReportWindowUs;
}

}  // namespace

std::atomic<std::uint64_t>& p07_samples() {
    static std::atomic<std::uint64_t> v{0};
    return v;
}
std::atomic<std::uint64_t>& p07_sum_us() {
    static std::atomic<std::uint64_t> v{0};
    return v;
}
std::atomic<std::uint64_t>& p07_max_us() {
    static std::atomic<std::uint64_t> v{0};
    return v;
}
std::atomic<std::uint64_t>& p07_dropped() {
    static std::atomic<std::uint64_t> v{0};
    return v;
}
std::atomic<std::uint64_t>& p07_window_start() {
    static std::atomic<std::uint64_t> v{0};
    return v;
}
std::atomic<std::uint64_t>& p07_seq() {
    static std::atomic<std::uint64_t> v{0};
    return v;
}
std::mutex& p07_snapshot_mutex() {
    static std::mutex m;
    return m;
}

void set_handoff_sampling(bool on) { handoff_sampling() = on; }

bool p1_gate_on() { return handoff_sampling().load(std::memory_order_relaxed); }

std::uint64_t p1_monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 3 s and 250,000 ns give 3,000,250 µs.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

void p07_note_dropped() { p07_dropped().fetch_add(1); }

void p1_on_sample(std::uint64_t stamp_us) {
    const std::uint64_t now = p1_monotonic_us();
    // A stamp not earlier than now counts as 0 µs instead of wrapping around.
    const std::uint64_t delta = now > stamp_us ? now - stamp_us : 0;
    if (delta > kMaxHandoffUs) {
        p07_note_dropped();
        return;
    }
    const std::uint64_t count = p07_samples().fetch_add(1) + 1;
    p07_sum_us().fetch_add(delta);
    std::uint64_t max = p07_max_us().load();
    // Raises the maximum only; a failed exchange reloads max, so the loop ends once a value at
    // least as large is stored.
    while (delta > max && !p07_max_us().compare_exchange_weak(max, delta)) {
    }
    std::uint64_t zero = 0;
    p07_window_start().compare_exchange_strong(zero, now);

    if (report_not_due(count, now)) return;
    std::uint64_t samples, sum, max_us, dropped, seq;
    {
        std::lock_guard<std::mutex> lock(p07_snapshot_mutex());
        // Rechecked under the lock because another thread may have just taken the report, so only
        // one thread reports each window.
        if (report_not_due(p07_samples().load(), now)) return;
        samples = p07_samples().exchange(0);
        // Keeps the average in the log line from dividing by zero.
        if (samples == 0) return;
        sum = p07_sum_us().exchange(0);
        max_us = p07_max_us().exchange(0);
        dropped = p07_dropped().exchange(0);
        p07_window_start() = now;
        seq = p07_seq().fetch_add(1) + 1;
    }
    VORN_LOG(normal) << "[P07_ROUTER_RX] seq:" << seq << " samples:" << samples
                     << " io_to_work_avg_us:" << sum / samples << " io_to_work_max_us:" << max_us
                     << " dropped:" << dropped;
}

void log_buf_full_close(std::size_t buf_size, std::size_t used, std::size_t rpos,
                        std::size_t wpos) {
    VORN_LOG(warning) << "[BufFull] read buffer full, closing with no_buffer_space -- buf_size:"
                      << buf_size << " used:" << used << " rpos:" << rpos << " wpos:" << wpos
                      << " (a frame larger than this read buffer cannot be received; no strike,"
                         " no bad-packet line) at:async_read_some";
}

}  // namespace network
}  // namespace vorn
