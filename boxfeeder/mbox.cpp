// Appending entries to the mailbox with nothing lost: lock, write, flush,
// fsync, unlock; on any failure the mailbox is cut back to its old length.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boxfeeder.h"

namespace {

bool lock_mailbox(int fd, short type)
{
	struct flock fl = {};
	fl.l_type = type;
	fl.l_whence = SEEK_SET; // start 0, length 0: the whole file
	while (fcntl(fd, F_SETLKW, &fl) != 0)
		if (errno != EINTR)
			return false;
	return true;
}

bool write_all(int fd, const char *p, size_t n)
{
	while (n > 0) {
		ssize_t w = write(fd, p, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return false;
		p += w;
		n -= size_t(w);
	}
	return true;
}

void flush(mbox *m)
{
	if (!m->failed && !write_all(m->fd, m->buf, m->used))
		m->failed = true;
	m->used = 0;
}

} // namespace

bool mbox_open(mbox *m, const char *path)
{
	// Every write lands at the end, after what other writers appended.
	m->fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
	return m->fd >= 0;
}

void mbox_close(mbox *m)
{
	close(m->fd);
	m->fd = -1;
}

bool mbox_begin(mbox *m)
{
	m->used = 0;
	m->failed = false;
	if (!lock_mailbox(m->fd, F_WRLCK))
		return false;
	// Under the lock the length cannot change under us: it is where this
	// entry starts, and where a failed one is cut off.
	struct stat st;
	if (fstat(m->fd, &st) != 0) {
		lock_mailbox(m->fd, F_UNLCK);
		return false;
	}
	m->entry_start = st.st_size;
	return true;
}

void mbox_write(mbox *m, const char *bytes, size_t len)
{
	while (len > 0) {
		size_t room = sizeof m->buf - m->used;
		size_t n = len < room ? len : room;
		memcpy(m->buf + m->used, bytes, n);
		m->used += n;
		bytes += n;
		len -= n;
		if (m->used == sizeof m->buf)
			flush(m);
	}
}

bool mbox_commit(mbox *m)
{
	flush(m);
	if (m->failed || fsync(m->fd) != 0) {
		mbox_rollback(m);
		return false;
	}
	lock_mailbox(m->fd, F_UNLCK);
	return true;
}

void mbox_rollback(mbox *m)
{
	m->used = 0;
	// A full disk still lets a file shrink; the sync makes the cut last.
	if (ftruncate(m->fd, m->entry_start) == 0)
		fsync(m->fd);
	lock_mailbox(m->fd, F_UNLCK);
}
