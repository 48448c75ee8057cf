// The line reader: standard input a byte at a time, cut into records of at
// most RECORD_MAX bytes at every newline.
#include "ledger.h"

read_end read_records(FILE *in, void (*on_record)(char *record, void *arg), void *arg)
{
	static char record[RECORD_MAX + 1];
	if (feof(in) || ferror(in))
		return INPUT_LOST;
	size_t i = 0;
	while (!feof_unlocked(in) && !ferror_unlocked(in)) {
		int c = getc_unlocked(in);
		// A NUL byte ends the input as end of file does; the bytes
		// collected since the last newline are dropped.
		if (c == '\0')
			break;
		if (i == RECORD_MAX || c == '\n') {
			// A full record is complete too: the byte just read is
			// lost, and the rest of the line is the next record.
			record[i] = '\0';
			if (i > 0)
				on_record(record, arg);
			i = 0;
			continue;
		}
		if (c == EOF)
			break;
		record[i++] = char(c);
	}
	return INPUT_ENDED;
}
