// The main thread's signal wait after a successful start.
//
// Console mode waits for SIGINT, SIGQUIT, SIGTERM and SIGHUP, daemon mode for SIGTERM and SIGHUP.
// Every signal of the wait set must be blocked in every thread (the process entry blocks them
// before the application starts its threads), so only this synchronous wait takes them.
#pragma once

#include <csignal>
#include <functional>

namespace vorn {

// The wait set of the mode.
sigset_t stop_signal_set(bool daemon);

// Waits for a signal of `wait_set`. A SIGHUP calls `on_sighup` (when set) and then takes the
// signals already pending without waiting: further SIGHUPs are handled the same way, a stop
// signal ends the loop at once. Returns the signal that ended the loop (0 when a wait returned
// none). Main thread only.
int run_signal_loop(const sigset_t& wait_set, const std::function<void()>& on_sighup);

}  // namespace vorn
