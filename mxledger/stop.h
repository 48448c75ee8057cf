// SIGTERM and SIGINT. They are blocked while mxledger works and taken only
// where it waits (for input, or between tries to reach a server), so a
// statement is never cut off halfway by a signal; stop_signalled() notices
// one that came while it was busy.
#pragma once

#include <csignal>

// Set by SIGTERM or SIGINT; the reader ends the run when it sees it.
extern volatile sig_atomic_t stop_requested;

void catch_stop_signals();
// True when a stop signal has come (taking one that is pending).
bool stop_signalled();
// Waits until `fd` has input; false when a stop signal came first.
bool wait_readable(int fd);
// Waits until `fd` has input or `seconds` have passed; false when a stop
// signal came first.
bool wait_readable_for(int fd, double seconds);
// Waits until the monotonic clock reads `when`; false when a stop signal came first.
bool sleep_until(double when);
double monotonic_seconds();
