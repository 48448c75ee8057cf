// Sources that keep their place: the systemd journal and a followed log
// file. Each turns its entries or lines into records in the traditional
// layout and hands them to the dispatcher, and after each record tells
// where the next one starts. That place is committed with the statements
// of the records before it, so a restart goes on exactly after the last
// record whose statements stand.
#pragma once

#include <cstddef>

#include "ledger.h"

// The longest place text: a journal cursor, or a file's identity and offset.
constexpr size_t PLACE_MAX = 512;

struct source_env {
	const ledger_env *ledger;
	// The records handed on so far end at `place`: it is committed with
	// their statements.
	void (*reached)(const char *place);
	// Commits, then writes the echo out (or drops it, when the statements
	// it reports were given up and will be read again).
	void (*write_out)();
};

// --- follow.cpp: a log file such as /var/log/mail.log.

// The place that a first start begins at: the end of `path` as it is now
// (an empty text when it does not exist yet: its start, when it comes).
void follow_start_place(const char *path, char *place);
// Reads `path` from `place` on (the text that reached() was given) until a
// stop signal: first what the log's rotations have left of the file that
// `place` names (PATH.1, PATH.1.gz, PATH.2.gz ...), then the file itself,
// across rename rotations and truncations. What cannot be had any more is
// said on standard error, once.
void follow_file(const char *path, const char *place, const source_env *env);

// --- journal.cpp: the systemd journal's mail records.

// The place that a first start begins at: after the journal's last entry
// now. False when the journal cannot be opened (said on standard error).
bool journal_start_place(const char *dir, char *place);
// Reads the mail facility's entries of the journal (the local one, or
// the files in `dir`) after the entry of cursor `place` until a stop
// signal. False when the journal cannot be opened.
bool follow_journal(const char *dir, const char *place, const source_env *env);
