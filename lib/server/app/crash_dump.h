// Crash dump of a daemon: on SIGBUS, SIGSEGV, SIGFPE or SIGABRT the faulting thread appends the
// executable's path, the time, its thread and the signal, and the call stack to
// "core.<Y>-<M>-<D>_<h>_<m>_<s>" (local time, no zero padding) in the working directory, then
// the process ends with status 1.
//
// The dump is written with plain system calls under an exclusive record lock on the whole file,
// so dumps of processes that crash in the same second append one after the other to one file.
// Local time is taken with the UTC offset in force when the handler was installed (or when the
// process started), without the time-zone lock that the interrupted code may hold.
#pragma once

namespace vorn {

// Installs signal_crash_handler for SIGBUS, SIGSEGV, SIGFPE and SIGABRT (daemon mode only).
void install_crash_handler();

// Writes one crash dump for `sig`; returns after closing the file (or at once when the file
// cannot be opened).
void server_backtrace(int sig);

// The handler: the dump, one error record "Crash! ..." in the process log, then _exit(1). The
// fault may have left the allocator or the logger unusable: while the handler runs, a second
// crash signal, an abort or a stall of more than 5 s also ends the process with status 1.
void signal_crash_handler(int sig);

}  // namespace vorn
