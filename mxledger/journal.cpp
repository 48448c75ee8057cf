// Reading the systemd journal. Postfix logs to the mail facility; each of
// its entries becomes a record in the traditional layout, "Mmm dd
// hh:mm:ss host identifier[pid]: message", as syslog would have written
// it, and the entry's cursor is the place.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <systemd/sd-journal.h>

#include "source.h"
#include "stop.h"

namespace {

char record[RECORD_MAX + 1];

sd_journal *open_journal(const char *dir)
{
	sd_journal *j = nullptr;
	int r = dir ? sd_journal_open_directory(&j, dir, 0)
	            : sd_journal_open(&j, SD_JOURNAL_LOCAL_ONLY);
	if (r < 0) {
		fprintf(stderr, "mxledger cannot open the journal%s%s: %s\n", dir ? " in " : "",
		        dir ? dir : "", strerror(-r));
		return nullptr;
	}
	// LOG_MAIL, 2: postfix and the other mail programs.
	sd_journal_add_match(j, "SYSLOG_FACILITY=2", 0);
	return j;
}

// The value of `field` in the current entry (not terminated), or "".
const char *field(sd_journal *j, const char *name, size_t *len)
{
	const void *data;
	size_t n;
	size_t prefix = strlen(name) + 1;
	if (sd_journal_get_data(j, name, &data, &n) < 0 || n < prefix) {
		*len = 0;
		return "";
	}
	*len = n - prefix;
	return static_cast<const char *>(data) + prefix;
}

// Appends up to `n` bytes of `p` to the record at `*at`, stopping at a NUL.
void put(size_t *at, const char *p, size_t n)
{
	while (n > 0 && *at < RECORD_MAX && *p) {
		char c = *p++;
		record[(*at)++] = c == '\n' ? ' ' : c;
		n--;
	}
	record[*at] = '\0';
}

void build_record(sd_journal *j)
{
	uint64_t usec = 0;
	sd_journal_get_realtime_usec(j, &usec);
	time_t t = time_t(usec / 1000000);
	struct tm tm;
	localtime_r(&t, &tm);
	size_t at = strftime(record, sizeof record, "%b %e %H:%M:%S ", &tm);
	size_t n;
	const char *host = field(j, "_HOSTNAME", &n);
	put(&at, host, n);
	put(&at, " ", 1);
	const char *ident = field(j, "SYSLOG_IDENTIFIER", &n);
	if (n == 0)
		ident = field(j, "_COMM", &n);
	put(&at, ident, n);
	const char *pid = field(j, "SYSLOG_PID", &n);
	if (n == 0)
		pid = field(j, "_PID", &n);
	if (n > 0) {
		put(&at, "[", 1);
		put(&at, pid, n);
		put(&at, "]", 1);
	}
	put(&at, ": ", 2);
	const char *message = field(j, "MESSAGE", &n);
	put(&at, message, n);
}

// Positions `j` on the entry of `place`, so that sd_journal_next gives the
// first entry not yet read. When the journal no longer holds that entry
// (its file was vacuumed), `j` is left on the oldest entry after it that
// is left, which is then the first to read: true in that case, and the gap
// is said once.
bool seek_place(sd_journal *j, const char *place)
{
	if (*place == '\0') {
		sd_journal_seek_head(j);
		return false;
	}
	if (sd_journal_seek_cursor(j, place) < 0) {
		fprintf(stderr,
		        "mxledger: the place kept for the journal is not a cursor: "
		        "reading from the journal's start\n");
		sd_journal_seek_head(j);
		return false;
	}
	int r = sd_journal_next(j);
	if (r <= 0 || sd_journal_test_cursor(j, place) > 0)
		return false;
	fprintf(stderr,
	        "mxledger: the journal no longer holds the entry read last (%s): the entries "
	        "between it and the oldest one left are skipped\n",
	        place);
	return true;
}

} // namespace

bool journal_start_place(const char *dir, char *place)
{
	*place = '\0';
	sd_journal *j = open_journal(dir);
	if (!j)
		return false;
	char *cursor = nullptr;
	if (sd_journal_seek_tail(j) >= 0 && sd_journal_previous(j) > 0 &&
	        sd_journal_get_cursor(j, &cursor) >= 0) {
		snprintf(place, PLACE_MAX, "%s", cursor);
		free(cursor);
	}
	sd_journal_close(j);
	return true;
}

bool follow_journal(const char *dir, const char *place, const source_env *env)
{
	sd_journal *j = open_journal(dir);
	if (!j)
		return false;
	int fd = sd_journal_get_fd(j);
	bool on_unread = seek_place(j, place);
	char here[PLACE_MAX];
	while (!stop_signalled()) {
		int r = on_unread ? 1 : sd_journal_next(j);
		on_unread = false;
		if (r > 0) {
			build_record(j);
			env->ledger->dispatch(record, env->ledger);
			char *cursor = nullptr;
			if (sd_journal_get_cursor(j, &cursor) >= 0) {
				snprintf(here, sizeof here, "%s", cursor);
				free(cursor);
				env->reached(here);
			}
			continue;
		}
		env->write_out();
		// New entries, a rotation or a vacuum wake the descriptor.
		if (fd >= 0 && !wait_readable_for(fd, idle_wait_seconds(env->ledger)))
			break;
		if (fd < 0 && !sleep_until(monotonic_seconds() + idle_wait_seconds(env->ledger)))
			break;
		sd_journal_process(j);
	}
	env->write_out();
	sd_journal_close(j);
	return true;
}
