// The echo: what mxledger writes on standard output. It is held until the
// statements it reports are committed, and a statement's outcome is known
// only once the server has answered its packet, after later records may
// have been echoed too: the failure line of a statement is put in after
// its query line when the echo is written out.
#pragma once

#include <cstddef>
#include <cstdio>

// The echo stream, written out to descriptor `fd`. Null when it cannot be
// made (out of memory).
FILE *echo_open(int fd);
// Where the echo of `f` ends now: the place for a failure line reported
// later about what was echoed so far.
size_t echo_mark(FILE *f);
// Puts the line `Query: "statement" failed ! error` at `mark` of the echo
// stream, after the lines put there before it.
void echo_failure(size_t mark, const char *statement, const char *error);
// The bytes that `f` holds, failure lines included.
size_t echo_held(FILE *f);
// Writes out what `f` holds; for the echo stream, the failure lines in
// their places.
void echo_write_out(FILE *f);
// Forgets what `f` holds, failure lines included.
void echo_drop(FILE *f);
