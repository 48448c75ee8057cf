// The echo stream keeps its text in a buffer of its own, so that failure
// lines can be put into it at the marks of their statements when it is
// written out. The line reader and the transaction write it out before it
// comes within ECHO_RECORD_MAX of ECHO_BUFFER; the room beyond takes the
// failure lines of one packet and keeps a record's echo whole.
#include "echo.h"

#include <cerrno>
#include <cstring>
#include <stdio_ext.h>
#include <unistd.h>

#include "ledger.h"

namespace {

struct insertion {
	size_t at; // the mark in the text
	size_t offset, length; // the line in `lines`
};

constexpr size_t TEXT_ROOM = 2 * ECHO_BUFFER;
constexpr size_t LINES_ROOM = 2 * ECHO_BUFFER;
constexpr int INSERTIONS_MAX = 16384;

FILE *stream;
int out_fd = -1;
char text[TEXT_ROOM];
size_t text_used;
char lines[LINES_ROOM];
size_t lines_used;
insertion inserted[INSERTIONS_MAX];
int inserted_count;

// Writes `n` bytes; a reader that went away only fails the writes (the
// echo is a report, the table is the job).
void write_all(const char *p, size_t n)
{
	while (n > 0) {
		ssize_t w = write(out_fd, p, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return;
		p += w;
		n -= size_t(w);
	}
}

// Writes out the text before `upto` with the failure lines up to it, and
// keeps the rest.
void write_upto(size_t upto)
{
	size_t from = 0;
	int i = 0;
	for (; i < inserted_count && inserted[i].at <= upto; i++) {
		write_all(text + from, inserted[i].at - from);
		write_all(lines + inserted[i].offset, inserted[i].length);
		from = inserted[i].at;
	}
	write_all(text + from, upto - from);
	memmove(text, text + upto, text_used - upto);
	text_used -= upto;
	// The lines left move to the front, in the order of their marks.
	static char spare[LINES_ROOM];
	size_t used = 0;
	for (int k = i; k < inserted_count; k++) {
		insertion &e = inserted[k];
		memcpy(spare + used, lines + e.offset, e.length);
		inserted[k - i] = {e.at - upto, used, e.length};
		used += e.length;
	}
	memcpy(lines, spare, used);
	lines_used = used;
	inserted_count -= i;
}

ssize_t take(void *, const char *buf, size_t n)
{
	// Only a broken bound gets here with a full buffer: the echo then goes
	// out early rather than being lost.
	if (n > sizeof text - text_used)
		write_upto(text_used);
	if (n > sizeof text) {
		write_all(buf, n);
		return ssize_t(n);
	}
	memcpy(text + text_used, buf, n);
	text_used += n;
	return ssize_t(n);
}

} // namespace

FILE *echo_open(int fd)
{
	out_fd = fd;
	cookie_io_functions_t io = {nullptr, take, nullptr, nullptr};
	stream = fopencookie(nullptr, "w", io);
	return stream;
}

size_t echo_mark(FILE *f)
{
	fflush(f);
	return f == stream ? text_used : 0;
}

void echo_failure(size_t mark, const char *statement, const char *error)
{
	size_t need = strlen(statement) + strlen(error) + 32;
	// Lines are ordered by statement and marks rise with them, but a
	// statement sent again after a failover may fail after later ones.
	// Room runs out only when a given-up transaction reports all of its
	// statements: all that comes before them has been settled, and can go.
	if (lines_used + need > sizeof lines || inserted_count == INSERTIONS_MAX)
		write_upto(mark < text_used ? mark : text_used);
	if (need > sizeof lines)
		return;
	int n = snprintf(lines + lines_used, sizeof lines - lines_used,
	        "Query: \"%s\" failed ! %s\n", statement, error);
	int i = inserted_count++;
	for (; i > 0 && inserted[i - 1].at > mark; i--)
		inserted[i] = inserted[i - 1];
	inserted[i] = {mark, lines_used, size_t(n)};
	lines_used += size_t(n);
}

size_t echo_held(FILE *f)
{
	return __fpending(f) + (f == stream ? text_used + lines_used : 0);
}

void echo_write_out(FILE *f)
{
	fflush(f);
	if (f == stream)
		write_upto(text_used);
}

void echo_drop(FILE *f)
{
	__fpurge(f);
	if (f != stream)
		return;
	text_used = 0;
	lines_used = 0;
	inserted_count = 0;
}
