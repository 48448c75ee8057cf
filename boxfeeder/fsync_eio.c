/* Preloaded by the tests into boxfeeder: every fsync fails with EIO, as on a
 * disk that cannot make the entry durable. */
#include <errno.h>
#include <unistd.h>

int fsync(int fd)
{
	(void)fd;
	errno = EIO;
	return -1;
}
