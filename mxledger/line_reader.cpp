// The line reader: standard input cut into records of at most RECORD_MAX
// bytes at every newline, each handed to the dispatcher as soon as its
// newline has arrived. Input is taken with read(2), so a pipe that delivers
// one line and then stays quiet gives that line at once; stdio would wait
// for a whole block. The cutting rules: a full record ends before the next
// byte, and that byte is lost; a NUL byte ends the input; the bytes after
// the last newline are dropped unless they fill a record.
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "echo.h"
#include "ledger.h"
#include "stop.h"

namespace {

char record[RECORD_MAX + 1];
size_t record_len;
char block[1 << 16];

enum cut_end { BLOCK_USED, NUL_SEEN };

// Commits what was submitted, then writes the echo out: the echo is
// block-buffered for speed, and it is written out whenever the next read
// would wait, so that a live feed's echo is current while a file or a busy
// stream still gets whole buffers.
void write_out(const ledger_env *env)
{
	env->sync();
	echo_write_out(env->out);
}

// Hands one record on; commits and writes the echo out before the echo
// buffer could fill and write itself out ahead of the table.
void handle(const ledger_env *env)
{
	env->dispatch(record, env);
	if (echo_held(env->out) > ECHO_BUFFER - ECHO_RECORD_MAX)
		write_out(env);
}

// Cuts the records out of one block of input and dispatches each one.
cut_end cut_records(const char *p, const char *end, const ledger_env *env)
{
	while (p < end) {
		if (record_len == RECORD_MAX) {
			if (*p++ == '\0')
				return NUL_SEEN;
			record[record_len] = '\0';
			handle(env);
			record_len = 0;
			continue;
		}
		const char *limit =
		        p + RECORD_MAX - record_len < end ? p + RECORD_MAX - record_len : end;
		const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(limit - p)));
		const char *stop = nl ? nl : limit;
		if (memchr(p, '\0', size_t(stop - p)))
			return NUL_SEEN;
		memcpy(record + record_len, p, size_t(stop - p));
		record_len += size_t(stop - p);
		p = stop;
		if (nl) {
			p++;
			record[record_len] = '\0';
			if (record_len > 0)
				handle(env);
			record_len = 0;
		}
	}
	return BLOCK_USED;
}

bool input_waiting(int fd)
{
	pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, 0) != 0;
}

} // namespace

void read_records(int fd, const ledger_env *env)
{
	record_len = 0;
	// A stop signal ends the run as the end of input does, after the
	// records of the block in hand.
	while (!stop_signalled()) {
		if (!input_waiting(fd)) {
			write_out(env);
			// While nothing comes, the upkeep of the tables still has its
			// turn (write_out gives it) whenever it is due.
			bool going = true;
			while (going && !input_waiting(fd)) {
				going = wait_readable_for(fd, idle_wait_seconds(env));
				if (going && !input_waiting(fd))
					write_out(env);
			}
			if (!going)
				break;
		}
		ssize_t got = read(fd, block, sizeof block);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			break;
		if (cut_records(block, block + got, env) == NUL_SEEN) {
			write_out(env);
			return;
		}
	}
	// End of input or a read error: a full record still counts.
	if (record_len == RECORD_MAX) {
		record[record_len] = '\0';
		env->dispatch(record, env);
	}
	write_out(env);
}

double idle_wait_seconds(const ledger_env *env)
{
	return env->idle_wait ? env->idle_wait() : 1;
}
