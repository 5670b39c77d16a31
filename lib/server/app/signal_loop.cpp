/*
 * Lets the main thread wait synchronously for stop and reload signals, handling each SIGHUP in
 * place and returning the first other signal.
 */
#include "server/app/signal_loop.h"

#include <ctime>

namespace vorn {

sigset_t stop_signal_set(bool daemon) {
    sigset_t set;
    sigemptyset(&set);
    if (!daemon) {
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGQUIT);
    }
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

int run_signal_loop(const sigset_t& wait_set, const std::function<void()>& on_sighup) {
    for (;;) {
        int sig = 0;
        // A failed sigwait leaves sig at 0, which is not SIGHUP, so the loop returns 0.
        if (::sigwait(&wait_set, &sig) != 0) sig = 0;
        if (sig != SIGHUP) return sig;
        if (on_sighup) on_sighup();

        // Drain what is already pending without waiting.
        for (;;) {
            const struct timespec zero {0, 0};
            // With a zero timeout this returns -1 when nothing is pending, which breaks back to
            // the blocking wait.
            const int pending = ::sigtimedwait(&wait_set, nullptr, &zero);
            if (pending == SIGHUP) {
                if (on_sighup) on_sighup();
                continue;
            }
            if (pending > 0) return pending;
            break;
        }
    }
}

}  // namespace vorn
