// What a source that keeps its place (the journal, a followed file) commits
// with the rows: the place itself, and the statements kept for a later
// INSERT, so that a kill at any instant loses none of them. Every
// transaction ends with its "tail": the kept statements that it added
// (REPLACE, so that a tail sent twice after a cut-off commit does no harm),
// the rows of those that it took back out (DELETE), and the UPDATE of the
// place row. The tail is built anew whenever the transaction is sent, from
// what is kept at that time, and rides in its last packet.
#pragma once

#include <cstddef>

#include "connection.h"
#include "ledger.h"
#include "source.h"

// Kept statements taken back in one transaction: each is one of its
// statements, of which it holds at most 1024.
constexpr int TAKEN_MAX = 1024;

struct place_tail {
	bool keeping; // false for standard input: no tail
	char place_table[TABLE_NAME_MAX + 1], kept_table[TABLE_NAME_MAX + 1];
	char host_value[2 * 255 + 1], source_value[2 * 4096 + 1]; // escaped
	char owner[64 + 2 * (255 + 4096)]; // "host='h' AND source='s'"
	char place[PLACE_MAX];
	bool pending; // a place reached since the last commit
	unsigned long taken[TAKEN_MAX];
	int taken_count;
	double last_purge;
	bool purge_sent; // the tail of this transaction holds the purge
};

// From now on every transaction of `t` ends with a tail that writes the
// place row of `host` and `source` in table `places` and their kept
// statements in `kept`; values escaped for `c`.
void keep_place_in(place_tail *t, const connection *c, const char *places, const char *kept,
        const char *host, const char *source);
void note_place(place_tail *t, const char *place);
// A statement kept before this transaction (under `serial`) was taken back.
void note_taken(place_tail *t, unsigned long serial);
// Calls `emit` with each statement of the tail, in order: the statements
// kept since mark `kept_since`, the rows of those taken back, and the place.
typedef void (*tail_emit)(void *context, const char *statement, size_t length);
void build_tail(place_tail *t, const connection *c, unsigned long kept_since, tail_emit emit,
        void *context);
// The transaction with its tail is committed.
void place_committed(place_tail *t);
