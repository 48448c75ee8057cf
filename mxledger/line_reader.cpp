// The line reader: standard input cut into records of at most RECORD_MAX
// bytes at every newline. It takes the stream in blocks, which behaves as
// reading it a byte at a time would: a full record ends before the next
// byte, and that byte is lost; a NUL byte ends the input; the bytes after
// the last newline are dropped unless they fill a record.
#include <cstring>

#include "ledger.h"

read_end read_records(FILE *in, void (*on_record)(char *record, void *arg), void *arg)
{
	static char record[RECORD_MAX + 1];
	static char block[1 << 16];
	if (feof(in) || ferror(in))
		return INPUT_LOST;
	size_t i = 0;
	size_t got;
	while ((got = fread(block, 1, sizeof block, in)) > 0) {
		const char *p = block, *end = block + got;
		while (p < end) {
			if (i == RECORD_MAX) {
				if (*p++ == '\0')
					return INPUT_ENDED;
				record[i] = '\0';
				on_record(record, arg);
				i = 0;
				continue;
			}
			const char *limit = p + RECORD_MAX - i < end ? p + RECORD_MAX - i : end;
			const char *nl =
			        static_cast<const char *>(memchr(p, '\n', size_t(limit - p)));
			const char *stop = nl ? nl : limit;
			if (memchr(p, '\0', size_t(stop - p)))
				return INPUT_ENDED;
			memcpy(record + i, p, size_t(stop - p));
			i += size_t(stop - p);
			p = stop;
			if (nl) {
				p++;
				record[i] = '\0';
				if (i > 0)
					on_record(record, arg);
				i = 0;
			}
		}
	}
	// End of input or a read error: a full record still counts.
	if (i == RECORD_MAX) {
		record[i] = '\0';
		on_record(record, arg);
	}
	return INPUT_ENDED;
}
