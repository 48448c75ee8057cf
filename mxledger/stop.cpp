/*
 * Records a stop request from SIGTERM or SIGINT and supplies the waits that let those signals in.
 * catch_stop_signals() blocks both and keeps a mask without them, which ppoll installs only for
 * the length of a wait, so the handler runs only inside a wait. stop_signalled() takes one still
 * pending with a zero-timeout sigtimedwait. Each wait returns false once stop_requested is set.
 */
#include "stop.h"

#include <cerrno>
#include <ctime>
#include <poll.h>

volatile sig_atomic_t stop_requested;

namespace {

sigset_t stop_set; // SIGTERM and SIGINT
sigset_t wait_mask; // the mask while waiting: both taken
bool caught;

void on_stop(int)
{
	stop_requested = 1;
}

timespec span(double seconds)
{
	// Splits seconds into whole and nanosecond parts: 2.5 gives {2, 500000000}.
	return {time_t(seconds), long((seconds - double(time_t(seconds))) * 1e9)};
}

// ppoll with the stop signals let through; without catch_stop_signals()
// (the unit tests) a plain wait.
int wait_for(pollfd *fds, nfds_t n, const timespec *timeout)
{
	return ppoll(fds, n, timeout, caught ? &wait_mask : nullptr);
}

} // namespace

void catch_stop_signals()
{
	sigemptyset(&stop_set);
	sigaddset(&stop_set, SIGTERM);
	sigaddset(&stop_set, SIGINT);
	struct sigaction sa = {};
	sa.sa_handler = on_stop;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGINT, &sa, nullptr);
	// The mask from before is kept with both signals removed, so ppoll lets exactly these two
	// through and leaves every other signal blocked as it was.
	sigprocmask(SIG_BLOCK, &stop_set, &wait_mask);
	sigdelset(&wait_mask, SIGTERM);
	sigdelset(&wait_mask, SIGINT);
	caught = true;
}

bool stop_signalled()
{
	if (caught && !stop_requested) {
		timespec now = {0, 0};
		if (sigtimedwait(&stop_set, nullptr, &now) > 0)
			stop_requested = 1;
	}
	return stop_requested;
}

bool wait_readable(int fd)
{
	pollfd p = {fd, POLLIN, 0};
	while (wait_for(&p, 1, nullptr) < 0 && errno == EINTR && !stop_requested) {
	}
	return !stop_requested;
}

bool wait_readable_for(int fd, double seconds)
{
	pollfd p = {fd, POLLIN, 0};
	timespec t = span(seconds);
	wait_for(&p, 1, &t);
	return !stop_requested;
}

double monotonic_seconds()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

bool sleep_until(double when)
{
	double left;
	while (!stop_requested && (left = when - monotonic_seconds()) > 0) {
		timespec t = span(left);
		wait_for(nullptr, 0, &t);
	}
	return !stop_requested;
}
