// timed_recv: read exactly len bytes from fd unless it reports end of file,
// waiting at most `timeout` seconds in all.
#include <cerrno>
#include <climits>
#include <sys/select.h>
#include <unistd.h>

#include "timed_io.h"

extern "C" int timed_recv(int fd, void *buf, size_t len, int timeout)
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
	// One budget for the whole call: Linux's select writes the time not
	// waited back into it, so every wait gets what the earlier ones left.
	timeval left = {timeout, 0};
	char *p = static_cast<char *>(buf);
	size_t done = 0;
	while (done < len) {
		fd_set readable, exceptional;
		FD_ZERO(&readable);
		FD_ZERO(&exceptional);
		FD_SET(fd, &readable);
		FD_SET(fd, &exceptional);
		int ready = select(fd + 1, &readable, nullptr, &exceptional, &left);
		if (ready < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		if (ready == 0) {
			errno = ETIMEDOUT;
			return -1;
		}
		// Urgent data fails the call even when ordinary data is there too.
		if (FD_ISSET(fd, &exceptional)) {
			errno = EIO;
			return -1;
		}
		ssize_t n = read(fd, p + done, len - done);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		if (n == 0)
			return int(done);
		done += size_t(n);
	}
	return int(len);
}
