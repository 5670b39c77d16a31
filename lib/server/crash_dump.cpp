/*
 * Crash handling for daemon mode. install_crash_handler does the work a signal handler should
 * avoid ahead of time (loading the unwinder, reading the time zone) and registers
 * signal_crash_handler. On a fault the handler logs one line and has server_backtrace append the
 * dump using only system calls. It then ends with _exit(1), so no atexit handlers or static
 * destructors run.
 */
#include "server/crash_dump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "helper/boost_logger.h"

namespace vorn {

namespace {

// Stack depth captured; deeper frames are cut off.
constexpr int kMaxFrames = 256;

// Loops over partial writes and retries on EINTR; any other error drops the rest silently, since a
// crash dump has nowhere to report it.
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

}  // namespace

void install_crash_handler() {
    // The first backtrace() loads the unwinder; do it now rather than inside the handler.
    void* warm[1];
    (void)::backtrace(warm, 1);
    ::tzset();

    struct sigaction sa {};
    sa.sa_handler = signal_crash_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    for (int sig : {SIGBUS, SIGSEGV, SIGFPE, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

void server_backtrace(int sig) {
    const std::time_t now = std::time(nullptr);
    std::tm tm {};
    ::localtime_r(&now, &tm);

    char name[64];
    // One-second resolution: crashes in the same second share a file, kept apart by O_APPEND and
    // the record lock below.
    std::snprintf(name, sizeof(name), "core.%d-%d-%d_%d_%d_%d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;

    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // Blocks until the lock is held, retrying only on EINTR; any other failure goes on and writes
    // unlocked.
    while (::fcntl(fd, F_SETLKW, &lock) != 0 && errno == EINTR) {
    }

    char exe[4095];
    // readlink does not terminate the text, hence size minus one and writing exactly n bytes.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) {
        write_all(fd, exe, static_cast<size_t>(n));
        write_text(fd, "\n");
    }

    char line[128];
    std::snprintf(line, sizeof(line), "Dump Time: %d-%d-%d %d:%d:%d\n", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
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
    VORN_LOG(error) << "Crash! !!!!!!!!!!!!!!!!!!!!!!!!!!";
    server_backtrace(sig);
    ::_exit(1);
}

}  // namespace vorn
