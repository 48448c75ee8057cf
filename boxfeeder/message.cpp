// One message file into one mbox entry, in three passes over the file:
// the first From: line, the first Date: line, then every line.
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "boxfeeder.h"

namespace {

// The next piece of `in`: up to and including an LF, at most LINE_SIZE - 1
// bytes. Returns the length of its text, cut at the first CR or LF, or -1
// at the end of the file (or on a read error).
long next_piece(FILE *in, char *buf)
{
	size_t n = 0;
	int c = 0;
	while (n < LINE_SIZE - 1 && (c = getc_unlocked(in)) != EOF) {
		buf[n++] = char(c);
		if (c == '\n')
			break;
	}
	if (n == 0)
		return -1;
	buf[n] = '\0';
	const char *cut = static_cast<const char *>(memchr(buf, '\r', n));
	const char *lf = static_cast<const char *>(memchr(buf, '\n', cut ? size_t(cut - buf) : n));
	if (lf)
		cut = lf;
	return cut ? cut - buf : long(n);
}

// Reads pieces until one whose text begins with `prefix`; its length, or -1.
long find_line(FILE *in, char *buf, const char *prefix)
{
	size_t plen = strlen(prefix);
	long len;
	while ((len = next_piece(in, buf)) >= 0)
		if (size_t(len) >= plen && memcmp(buf, prefix, plen) == 0)
			return len;
	return -1;
}

} // namespace

void date_text(const char *value, time_t fallback, char out[DATE_SIZE])
{
	char wd[4] = "", day[3] = "", mon[4] = "", year[5] = "", tm[9] = "", zone[6] = "";
	if (value && sscanf(value, "%3s, %2s %3s %4s %8s %5s", wd, day, mon, year, tm, zone) >= 5) {
		snprintf(out, DATE_SIZE, "%3s %3s %2s %8s %4s", wd, mon, day, tm, year);
		return;
	}
	// No usable date: the file's own time keeps the From line a valid
	// mbox separator.
	struct tm t;
	localtime_r(&fallback, &t);
	char d[4];
	strftime(wd, sizeof wd, "%a", &t);
	strftime(mon, sizeof mon, "%b", &t);
	snprintf(d, sizeof d, "%d", t.tm_mday);
	strftime(tm, sizeof tm, "%H:%M:%S", &t);
	char y[16];
	snprintf(y, sizeof y, "%d", t.tm_year + 1900);
	snprintf(out, DATE_SIZE, "%3s %3s %2s %8s %4s", wd, mon, d, tm, y);
}

convert_result convert_message(FILE *in, mbox *m)
{
	char *buf = static_cast<char *>(malloc(LINE_SIZE));
	if (!buf)
		return NO_MEMORY;
	convert_result result = COPIED;
	long len = find_line(in, buf, "From:");
	if (len < 0) {
		result = ferror(in) ? READ_FAILED : NOT_MESSAGE;
		free(buf);
		return result;
	}
	if (!mbox_begin(m)) {
		free(buf);
		return WRITE_FAILED;
	}
	// The sender text: from the line's seventh character on, byte for byte.
	mbox_write(m, "From ", 5);
	if (len > 6)
		mbox_write(m, buf + 6, size_t(len - 6));
	mbox_write(m, "  ", 2);

	char date[DATE_SIZE];
	struct stat st;
	time_t mtime = fstat(fileno(in), &st) == 0 ? st.st_mtime : time(nullptr);
	rewind(in);
	len = find_line(in, buf, "Date:");
	date_text(len > 6 ? buf + 6 : len >= 0 ? "" : nullptr, mtime, date);
	mbox_write(m, date, strlen(date));
	mbox_write(m, "\n", 1);
	// rewind clears the error indicator: look at it before going back.
	if (ferror(in))
		result = READ_FAILED;
	rewind(in);
	while (result == COPIED && (len = next_piece(in, buf)) >= 0) {
		mbox_write(m, buf, size_t(len));
		mbox_write(m, "\n", 1);
	}
	if (result == COPIED && ferror(in))
		result = READ_FAILED;
	free(buf);
	if (result != COPIED) {
		mbox_rollback(m);
		return result;
	}
	mbox_write(m, "\n", 1);
	return mbox_commit(m) ? COPIED : WRITE_FAILED;
}
