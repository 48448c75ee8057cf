/* Preloaded by the tests into boxfeeder: every fsync fails with EIO, as on a
 * disk that cannot make the entry durable. When FSYNC_EIO_LOG names a file,
 * each fsync, ftruncate and unlock is also appended to it as a line, so that
 * a test can check the order in which a failed entry is undone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void note(const char *call)
{
	const char *path = getenv("FSYNC_EIO_LOG");
	if (!path)
		return;
	int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
	if (fd < 0)
		return;
	ssize_t w = write(fd, call, strlen(call));
	(void)w;
	close(fd);
}

int fsync(int fd)
{
	(void)fd;
	note("fsync\n");
	errno = EIO;
	return -1;
}

/* The 64-bit names are the same calls on the 64-bit ABIs that the tests
 * run on: one wrapper serves both. */
int ftruncate(int fd, off_t length)
{
	int (*real)(int, off_t) = (int (*)(int, off_t))dlsym(RTLD_NEXT, "ftruncate");
	note("ftruncate\n");
	return real(fd, length);
}
int ftruncate64(int fd, off_t length) __attribute__((alias("ftruncate")));

/* Every fcntl passes through; a lock released is noted. The argument is an
 * int or a pointer, both carried in a long-sized register there. */
int fcntl(int fd, int cmd, ...)
{
	va_list ap;
	va_start(ap, cmd);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	int (*real)(int, int, ...) = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl");
	if ((cmd == F_SETLK || cmd == F_SETLKW) && ((struct flock *)arg)->l_type == F_UNLCK)
		note("unlock\n");
	return real(fd, cmd, arg);
}
int fcntl64(int fd, int cmd, ...) __attribute__((alias("fcntl")));
