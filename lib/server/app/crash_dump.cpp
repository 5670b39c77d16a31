#include "server/app/crash_dump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "helper/boost_logger.h"

namespace vorn {

namespace {

constexpr int kMaxFrames = 256;
constexpr int kCrashSignals[] = {SIGBUS, SIGSEGV, SIGFPE, SIGABRT};
// Longest time the handler may take before the process ends anyway.
constexpr unsigned kCrashHandlerSeconds = 2;

// Offset of local time from UTC in seconds. localtime_r takes a lock that the interrupted code
// may hold, so the handler converts with this offset, read when the handler is installed.
long utc_offset_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm {};
    ::localtime_r(&now, &tm);
    return tm.tm_gmtoff;
}
std::atomic<long> g_utc_offset {utc_offset_now()};

struct civil_time {
    long year;
    int month;  // 1..12
    int day;
    int hour;
    int minute;
    int second;
};

// Calendar fields of a count of seconds since the epoch (proleptic Gregorian calendar); plain
// arithmetic, safe in a signal handler.
civil_time civil_from_seconds(int64_t t) {
    int64_t days = t / 86400;
    int64_t secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    civil_time c {};
    c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    c.year = static_cast<long>(yoe + era * 400 + (c.month <= 2 ? 1 : 0));
    c.hour = static_cast<int>(secs / 3600);
    c.minute = static_cast<int>(secs % 3600 / 60);
    c.second = static_cast<int>(secs % 60);
    return c;
}

void write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

void write_text(int fd, const char* text) { write_all(fd, text, std::strlen(text)); }

void set_handler(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

// Last resort while the crash handler runs: a second fault, an abort or the time-out ends the
// process with status 1 at once.
void crash_exit(int) { ::_exit(1); }

}  // namespace

void install_crash_handler() {
    // The first backtrace() loads the unwinder; do it now rather than inside the handler.
    void* warm[1];
    (void)::backtrace(warm, 1);
    ::tzset();
    g_utc_offset = utc_offset_now();
    for (int sig : kCrashSignals) set_handler(sig, signal_crash_handler);
}

void server_backtrace(int sig) {
    const civil_time t = civil_from_seconds(static_cast<int64_t>(std::time(nullptr)) + g_utc_offset.load());

    char name[64];
    std::snprintf(name, sizeof(name), "core.%ld-%d-%d_%d_%d_%d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;

    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    while (::fcntl(fd, F_SETLKW, &lock) != 0 && errno == EINTR) {
    }

    char exe[4095];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) {
        write_all(fd, exe, static_cast<size_t>(n));
        write_text(fd, "\n");
    }

    char line[128];
    std::snprintf(line, sizeof(line), "Dump Time: %ld-%d-%d %d:%d:%d\n", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    write_text(fd, line);
    std::snprintf(line, sizeof(line), "Curr thread: %u, Catch signal:%d\n",
                  static_cast<unsigned>(static_cast<uint64_t>(::pthread_self())), sig);
    write_text(fd, line);

    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    std::snprintf(line, sizeof(line), "backtrace rank = %d\n", count);
    write_text(fd, line);
    // Writes "module(symbol+offset) [address]" per frame, each with its line feed, without malloc.
    if (count > 0) ::backtrace_symbols_fd(frames, count, fd);

    lock.l_type = F_UNLCK;
    ::fcntl(fd, F_SETLK, &lock);
    ::close(fd);
}

void signal_crash_handler(int sig) {
    // The fault may have hit inside the allocator or the logger. From here on anything that
    // goes wrong ends the process with status 1, and the dump (plain system calls) comes before
    // the log record, which needs both.
    sigset_t guarded;
    sigemptyset(&guarded);
    for (int s : kCrashSignals) {
        set_handler(s, crash_exit);
        sigaddset(&guarded, s);
    }
    set_handler(SIGALRM, crash_exit);
    sigaddset(&guarded, SIGALRM);
    ::pthread_sigmask(SIG_UNBLOCK, &guarded, nullptr);
    ::alarm(kCrashHandlerSeconds);

    server_backtrace(sig);
    VORN_LOG(error) << "Crash! !!!!!!!!!!!!!!!!!!!!!!!!!!";
    ::_exit(1);
}

}  // namespace vorn
