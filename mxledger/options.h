// mxledger's command line: where the records come from.
#pragma once

#include <cstdio>

enum source_kind {
	SOURCE_STDIN, // a pipe from the log feed; no place is kept
	SOURCE_JOURNAL, // the local systemd journal, or the journal files of a folder
	SOURCE_FOLLOW, // a log file, followed across its rotations
};

struct options {
	source_kind source;
	const char *path; // the followed file, or the journal folder (null: the local journal)
};

enum options_result { OPTIONS_RUN, OPTIONS_WRONG };

// Reads the source options of argv into `o`; every other argument is
// ignored. WRONG: a source option without its argument, two sources or an
// empty path, said in one line on `err`.
options_result parse_options(int argc, char **argv, options *o, FILE *err);
