// boxfeeder: the mail filter's "msg." files appended to an mbox mailbox.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>

constexpr size_t PATH_SIZE = 32768; // work directory, "/", entry name, NUL
constexpr size_t LINE_SIZE = 32768; // a read takes at most 32767 bytes

// The mailbox, appended to through its descriptor. Each entry is written
// under a whole-file fcntl write lock and made durable before the message
// file goes; a failed entry is cut off again, so no half entry stays.
struct mbox {
	int fd;
	off_t entry_start; // the mailbox's length before the entry
	bool failed; // a write of this entry failed
	size_t used;
	char buf[1 << 16];
};

// Opens the mailbox for appending, creating it (mode 0666 less the umask)
// when it does not exist; false when it cannot be opened.
bool mbox_open(mbox *m, const char *path);
// Locks the mailbox (waiting for other holders) and starts an entry.
bool mbox_begin(mbox *m);
void mbox_write(mbox *m, const char *bytes, size_t len);
// Flushes and syncs the entry, then unlocks; false when any of it failed,
// in which case the entry has been cut off again.
bool mbox_commit(mbox *m);
// Cuts the entry off and unlocks.
void mbox_rollback(mbox *m);
void mbox_close(mbox *m);

// The date text of a Date: value ("Tue, 6 Jan 2009 09:05:07 +0300" gives
// "Tue Jan  6 09:05:07 2009"). When the value does not fill weekday, day,
// month, year and time, the text is made of `fallback` in local time.
constexpr size_t DATE_SIZE = 48;
void date_text(const char *value, time_t fallback, char out[DATE_SIZE]);

enum convert_result {
	COPIED, // the entry is in the mailbox; the file may go
	NOT_MESSAGE, // no From: line: nothing written
	READ_FAILED, // the file could not be read: nothing written
	WRITE_FAILED, // the mailbox could not take the entry: nothing stays
	NO_MEMORY, // the line buffer could not be allocated
};
// Appends the message file `in` (open, at its start) to the mailbox: the
// From line, every line of the file, an empty line.
convert_result convert_message(FILE *in, mbox *m);

extern const char usage_text[];
