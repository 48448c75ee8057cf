// timed_send: write exactly len bytes to fd, waiting at most `timeout`
// seconds in all.
#include <cerrno>
#include <climits>
#include <sys/select.h>
#include <unistd.h>

#include "timed_io.h"

extern "C" int timed_send(int fd, const void *buf, size_t len, int timeout)
{
	if (fd < 0 || fd >= FD_SETSIZE) {
		errno = EBADF;
		return -1;
	}
	if (len == 0)
		return 0;
	if (len > INT_MAX) {
		errno = EINVAL;
		return -1;
	}
	// One budget for the whole call, as in timed_recv.
	timeval left = {timeout, 0};
	const char *p = static_cast<const char *>(buf);
	size_t done = 0;
	while (done < len) {
		fd_set writable;
		FD_ZERO(&writable);
		FD_SET(fd, &writable);
		int ready = select(fd + 1, nullptr, &writable, nullptr, &left);
		if (ready < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		if (ready == 0) {
			errno = ETIMEDOUT;
			return -1;
		}
		ssize_t n = write(fd, p + done, len - done);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		done += size_t(n); // a write of 0 bytes leads to another wait
	}
	return int(len);
}
