// Crash dump of a daemon: on SIGBUS, SIGSEGV, SIGFPE or SIGABRT the faulting thread appends the
// executable's path, the time, its thread and the signal, and the call stack to
// "core.<Y>-<M>-<D>_<h>_<m>_<s>" (local time, no zero padding) in the working directory, then
// the process ends with status 1.
//
// The dump is written with plain system calls under an exclusive record lock on the whole file,
// so dumps of processes that crash in the same second append one after the other to one file.
#pragma once

namespace vorn {

// Installs signal_crash_handler for SIGBUS, SIGSEGV, SIGFPE and SIGABRT (daemon mode only).
// A second fault while a handler runs gets the system's default action.
void install_crash_handler();

// Writes one crash dump for `sig`; returns after closing the file (or at once when the file
// cannot be opened).
void server_backtrace(int sig);

// The handler: one error record "Crash! ..." in the process log, the dump, then _exit(1).
void signal_crash_handler(int sig);

}  // namespace vorn
