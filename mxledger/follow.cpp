// Following a log file. A file is known by its identity, a hash of its
// first line (the line holds a time stamp and a process ID, so no two
// files of one log share it), which survives a rename and compression, so
// the place "identity:offset" finds its file again among the rotated ones.
// Each line is one record, cut at RECORD_MAX bytes; the offset moves past
// a line only when its newline has been read, so a line still being
// written is read whole later.
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "source.h"
#include "stop.h"

namespace {

constexpr int ROTATED_MAX = 30; // PATH.1 ... PATH.30, each plain or .gz
constexpr size_t ID_BYTES = 4096; // of the first line, hashed for the identity
constexpr double IDLE_CHECK = 1; // seconds between looks when no event came

// The file being read: the live one by descriptor, a rotated one through
// zlib (which reads plain files as they are).
struct log_input {
	int fd = -1;
	gzFile gz = nullptr;
	uint64_t id = 0; // 0 while the file has no whole first line
	long long consumed = 0; // bytes read and cut
	long long offset = 0; // the end of the last whole line
	dev_t dev = 0;
	ino_t ino = 0;
};

char block[1 << 16];
char first[ID_BYTES]; // a file's first line, read apart from the block being cut
char line[RECORD_MAX + 1];
size_t line_len;
char place[PLACE_MAX];

uint64_t hash_line(const char *p, size_t n)
{
	uint64_t h = 14695981039346656037ull; // FNV-1a, 64 bits
	for (size_t i = 0; i < n; i++)
		h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
	return h ? h : 1; // 0 means "no identity yet"
}

// The identity of the first line among `n` bytes from the file's start.
uint64_t identity_of(const char *p, size_t n)
{
	const char *nl = static_cast<const char *>(memchr(p, '\n', n));
	if (nl)
		return hash_line(p, size_t(nl - p));
	return n == ID_BYTES ? hash_line(p, n) : 0;
}

uint64_t identity_of_fd(int fd)
{
	ssize_t n = pread(fd, first, ID_BYTES, 0);
	return n > 0 ? identity_of(first, size_t(n)) : 0;
}

// The identity of a file that may be compressed; 0 when it cannot be read.
uint64_t identity_of_path(const char *path)
{
	gzFile gz = gzopen(path, "rb");
	if (!gz)
		return 0;
	int n = gzread(gz, first, ID_BYTES);
	gzclose(gz);
	return n > 0 ? identity_of(first, size_t(n)) : 0;
}

// "identity:offset": 16 hexadecimal digits, a colon, a decimal offset.
bool parse_place(const char *text, uint64_t *id, long long *offset)
{
	const char *end = text + strlen(text);
	auto [colon, e1] = std::from_chars(text, end, *id, 16);
	if (e1 != std::errc() || colon == end || *colon != ':')
		return false;
	auto [last, e2] = std::from_chars(colon + 1, end, *offset);
	return e2 == std::errc() && last == end && *offset >= 0;
}

void tell_place(log_input *in, const source_env *env)
{
	if (in->id == 0 && in->fd >= 0)
		in->id = identity_of_fd(in->fd);
	snprintf(place, sizeof place, "%016" PRIx64 ":%lld", in->id, in->offset);
	env->reached(place);
}

void end_line(log_input *in, const source_env *env)
{
	line[line_len] = '\0';
	if (line_len > 0)
		env->ledger->dispatch(line, env->ledger);
	line_len = 0;
	in->offset = in->consumed;
	tell_place(in, env);
}

// Cuts the lines out of `n` bytes read from `in`.
void cut_lines(log_input *in, const char *p, size_t n, const source_env *env)
{
	const char *end = p + n;
	while (p < end) {
		const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
		const char *stop = nl ? nl : end;
		size_t take = size_t(stop - p);
		if (take > RECORD_MAX - line_len)
			take = RECORD_MAX - line_len; // the rest of a long line is dropped
		memcpy(line + line_len, p, take);
		line_len += take;
		in->consumed += (stop - p) + (nl ? 1 : 0);
		p = nl ? nl + 1 : end;
		if (nl)
			end_line(in, env);
	}
}

// True when the live file no longer holds what was read of it: it is
// shorter, or begins with another line (copytruncate, and the new content
// may already have grown past the offset read up to).
bool truncated(const log_input *in)
{
	struct stat now;
	if (fstat(in->fd, &now) == 0 && now.st_size < in->consumed)
		return true;
	return in->id != 0 && now.st_size > 0 && identity_of_fd(in->fd) != in->id;
}

enum read_end { AT_END, STOPPED, CUT_UNDER };

// Reads `in` to its present end. CUT_UNDER: the live file was truncated
// meanwhile. It is looked at before every read, as statements may have
// been held for a long while since the last one: the offset must never
// be read on in the file's new content.
read_end read_to_end(log_input *in, const source_env *env)
{
	for (;;) {
		if (stop_signalled())
			return STOPPED;
		if (!in->gz && truncated(in))
			return CUT_UNDER;
		ssize_t n = in->gz ? gzread(in->gz, block, sizeof block)
		                   : read(in->fd, block, sizeof block);
		if (n < 0 && errno == EINTR && !in->gz)
			continue;
		if (n <= 0)
			return AT_END;
		cut_lines(in, block, size_t(n), env);
	}
}

void close_input(log_input *in)
{
	if (in->gz)
		gzclose(in->gz);
	if (in->fd >= 0)
		close(in->fd);
	*in = log_input();
	line_len = 0;
}

// Skips the first `offset` bytes of a rotated file; false when it is shorter.
bool skip_to(log_input *in, long long offset)
{
	while (in->consumed < offset) {
		long long want = offset - in->consumed;
		if (want > static_cast<long long>(sizeof block))
			want = sizeof block;
		int n = gzread(in->gz, block, unsigned(want));
		if (n <= 0)
			return false;
		in->consumed += n;
	}
	in->offset = offset;
	return true;
}

// A rotated file read to its end, from `offset` on. A last line without
// its newline is the file's end for good: it is a record too.
bool read_rotated(const char *name, uint64_t id, long long offset, const source_env *env)
{
	log_input in;
	in.gz = gzopen(name, "rb");
	if (!in.gz)
		return true;
	gzbuffer(in.gz, 1 << 16);
	in.id = id ? id : identity_of_path(name);
	bool going = true;
	if (skip_to(&in, offset)) {
		going = read_to_end(&in, env) != STOPPED;
		if (going && line_len > 0)
			end_line(&in, env);
	}
	close_input(&in);
	return going;
}

// The name of rotated file k (PATH.k or PATH.k.gz) when one exists.
bool rotated_name(const char *path, int k, char *name, size_t size)
{
	struct stat st;
	snprintf(name, size, "%s.%d", path, k);
	if (stat(name, &st) == 0)
		return true;
	snprintf(name, size, "%s.%d.gz", path, k);
	return stat(name, &st) == 0;
}

bool open_live(const char *path, log_input *in)
{
	in->fd = open(path, O_RDONLY | O_CLOEXEC);
	if (in->fd < 0)
		return false;
	struct stat st;
	fstat(in->fd, &st);
	in->dev = st.st_dev;
	in->ino = st.st_ino;
	in->id = identity_of_fd(in->fd);
	return true;
}

// Opens `name` to be followed from `offset` on, as the live file is; false
// for a compressed file (nobody writes it any more) or a shorter one.
bool open_live_at(const char *name, long long offset, log_input *in)
{
	size_t n = strlen(name);
	if ((n > 3 && strcmp(name + n - 3, ".gz") == 0) || !open_live(name, in))
		return false;
	struct stat st;
	if (fstat(in->fd, &st) != 0 || st.st_size < offset) {
		close_input(in);
		return false;
	}
	lseek(in->fd, offset, SEEK_SET);
	in->consumed = in->offset = offset;
	return true;
}

// Before the live file: the rotated files from the one that holds the
// place on, oldest first. With `live`, the newest of them (PATH.1) is not
// read to its end but opened into `live` and followed: while PATH has no
// data yet, the writer may still be adding to it. Returns false when a
// stop signal came.
bool catch_up_rotated(
        const char *path, uint64_t id, long long offset, const source_env *env, log_input *live)
{
	char name[4200];
	int found = 0;
	for (int k = 1; k <= ROTATED_MAX && !found; k++)
		if (rotated_name(path, k, name, sizeof name) && identity_of_path(name) == id)
			found = k;
	if (!found) {
		fprintf(stderr,
		        "mxledger cannot find the log file it read last (identity %016" PRIx64
		        ", offset %lld) beside %s: the records between it and the start of %s "
		        "are skipped\n",
		        id, offset, path, path);
		return true;
	}
	for (int k = found; k >= 1; k--) {
		if (!rotated_name(path, k, name, sizeof name)) {
			fprintf(stderr, "mxledger: %s.%d is gone: its records are skipped\n", path,
			        k);
			continue;
		}
		long long from = k == found ? offset : 0;
		if (k == 1 && live && open_live_at(name, from, live))
			return true;
		if (!read_rotated(name, k == found ? id : 0, from, env))
			return false;
	}
	return true;
}

// Opens the live file at the place, reading first what the rotations kept
// of the file that the place names. While PATH has no data (rsyslog makes
// it at its next write), the newest rotated file is followed in its stead,
// so that what it holds is read at once. Waits while no file is there.
bool resume(const char *path, const char *at, log_input *in, int notify, const source_env *env)
{
	uint64_t id = 0;
	long long offset = 0;
	if (*at && !parse_place(at, &id, &offset))
		fprintf(stderr,
		        "mxledger: the place kept for %s, \"%s\", is not one it wrote: "
		        "reading from the start of the file\n",
		        path, at);
	if (id != 0) {
		struct stat st;
		bool live = open_live(path, in);
		if (live && in->id == id) {
			fstat(in->fd, &st);
			if (st.st_size >= offset) {
				lseek(in->fd, offset, SEEK_SET);
				in->consumed = in->offset = offset;
				return true;
			}
			fprintf(stderr,
			        "mxledger: %s is shorter than the place read last: read from its "
			        "start\n",
			        path);
			return true;
		}
		// The place is in a rotated file.
		bool has_data = live && fstat(in->fd, &st) == 0 && st.st_size > 0;
		close_input(in);
		if (!catch_up_rotated(path, id, offset, env, has_data ? nullptr : in))
			return false;
		if (in->fd >= 0)
			return true;
	}
	while (!open_live(path, in))
		if (!wait_readable_for(notify, IDLE_CHECK))
			return false;
	return true;
}

void drain_events(int notify)
{
	char events[4096];
	while (read(notify, events, sizeof events) > 0) {
	}
}

// After the live file's end: a rename rotation (a new file at the path
// that has data) or a truncation (copytruncate: the file is shorter than
// what was read, or begins with another line) starts a new file.
enum change { NO_CHANGE, ROTATED, TRUNCATED };

change look_for_change(const char *path, const log_input *in)
{
	struct stat at_path;
	if (truncated(in))
		return TRUNCATED;
	if (stat(path, &at_path) != 0)
		return NO_CHANGE; // renamed, the new file not made yet
	if ((at_path.st_dev != in->dev || at_path.st_ino != in->ino) && at_path.st_size > 0)
		return ROTATED;
	return NO_CHANGE;
}

// A truncated file: what was written after the last read went into the
// copy that copytruncate made (PATH.1, perhaps compressed later), which is
// read from there before the file itself from its start.
bool start_over(const char *path, log_input *in, const source_env *env)
{
	uint64_t id = in->id;
	long long offset = in->offset;
	line_len = 0;
	if (id != 0 && !catch_up_rotated(path, id, offset, env, nullptr))
		return false;
	lseek(in->fd, 0, SEEK_SET);
	in->consumed = in->offset = 0;
	in->id = identity_of_fd(in->fd);
	return true;
}

int watch_folder(const char *path)
{
	int notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	char folder[4096];
	snprintf(folder, sizeof folder, "%s", path);
	char *slash = strrchr(folder, '/');
	if (slash == folder)
		folder[1] = '\0';
	else if (slash)
		*slash = '\0';
	else
		snprintf(folder, sizeof folder, ".");
	if (notify >= 0)
		inotify_add_watch(notify, folder,
		        IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
		                IN_ATTRIB);
	return notify;
}

} // namespace

void follow_start_place(const char *path, char *at)
{
	*at = '\0';
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return;
	struct stat st;
	fstat(fd, &st);
	// Only whole lines: a line being written is the first one read. The
	// last newline is looked for a block at a time from the end.
	long long end = st.st_size;
	while (end > 0) {
		constexpr long long BLOCK = sizeof block;
		long long from = end > BLOCK ? end - BLOCK : 0;
		ssize_t n = pread(fd, block, size_t(end - from), from);
		if (n != end - from) {
			end = 0;
			break;
		}
		const void *nl = memrchr(block, '\n', size_t(n));
		if (nl) {
			end = from + (static_cast<const char *>(nl) - block) + 1;
			break;
		}
		end = from;
	}
	uint64_t id = identity_of_fd(fd);
	close(fd);
	if (id != 0)
		snprintf(at, PLACE_MAX, "%016" PRIx64 ":%lld", id, end);
}

void follow_file(const char *path, const char *at, const source_env *env)
{
	int notify = watch_folder(path);
	log_input in;
	line_len = 0;
	if (resume(path, at, &in, notify, env)) {
		for (;;) {
			read_end e = read_to_end(&in, env);
			if (e == STOPPED)
				break;
			env->write_out();
			change c = e == CUT_UNDER ? TRUNCATED : look_for_change(path, &in);
			if (c == ROTATED) {
				// What the writer put in the old file before it moved on.
				if (read_to_end(&in, env) == STOPPED)
					break;
				if (line_len > 0)
					end_line(&in, env);
				close_input(&in);
				if (!open_live(path, &in) && !resume(path, "", &in, notify, env))
					break;
			} else if (c == TRUNCATED) {
				if (!start_over(path, &in, env))
					break;
			} else if (!wait_readable_for(notify, idle_wait_seconds(env->ledger))) {
				break;
			}
			drain_events(notify);
		}
	}
	close_input(&in);
	env->write_out();
	if (notify >= 0)
		close(notify);
}
