// The room where statements become transactions: the connection, the
// servers it may move to, the statements of the open transaction and the
// tail of a source that keeps its place, all in one structure. Each
// statement is copied here before it is sent, so that when the transaction
// is undone (the server went away, or a conflict rolled it back) the whole
// of it can be sent again, in order, on the next server that answers.
// Statements travel in packets; a statement's outcome is known when the
// server has answered its packet, and a failure is then put into the echo
// after the statement's query line.
#pragma once

#include <cstdio>

#include "connection.h"
#include "holding.h"
#include "ledger.h"
#include "place.h"

// While input is waiting, statements are grouped in one transaction: a
// commit waits for the log to reach the disk (and, on a Galera cluster,
// for the other nodes), so one commit for many statements is what lets a
// backlog be caught up. The reader commits whenever it is about to wait;
// these bound a transaction while input keeps coming.
constexpr int GROUP_MAX = 500; // statements in one transaction
constexpr double GROUP_SECONDS = 0.2; // age of a transaction's first statement
constexpr int CONFLICT_TRIES = 5; // sends of a transaction that keeps conflicting
constexpr int GROUP_ENTRIES = 1024; // room for GROUP_MAX and the kept statements they bring
constexpr size_t GROUP_BYTES = 1 << 22; // the strings of GROUP_ENTRIES statements
// A packet carries this many statements, or this many bytes, of the
// transaction: enough that the round trip is paid rarely, few enough that
// the server starts on them early. The tail and the COMMIT ride in the last.
constexpr int PACKET_MAX = 250;
constexpr size_t PACKET_BYTES = 1 << 17;
constexpr int PACKET_SLOTS = PACKET_MAX + 16;
constexpr size_t PACKET_ROOM = 1 << 19; // PACKET_BYTES and a whole tail statement

struct group_entry {
	statement_kind kind;
	// The statement's strings in `text`, each with its string end: its
	// queue ID, its text as made, the server's text, its check (0: none).
	size_t queue_id, made, sql, check;
	size_t mark; // where its failure line goes in the echo
	unsigned id_hash; // of the queue ID it names, to pass most entries by quickly
	bool rejected; // reported failed: not sent again
	bool replayed; // a kept statement, sent after its INSERT: never kept again
};

// In a packet, a slot holds an entry's index or one of these.
enum { SLOT_TAIL = -1, SLOT_COMMIT = -2 };

struct room {
	connection conn;
	hold servers;
	place_tail tail;
	FILE *echo;

	// The open transaction.
	group_entry entry[GROUP_ENTRIES];
	int count;
	int answered; // entries before this one ran in the open transaction
	char text[GROUP_BYTES];
	size_t used;
	double started; // when its first statement came
	unsigned long kept_at_start; // the kept list's mark before it
	int conflicts;
	bool maybe_applied; // a commit of it was cut off: it may stand
	int lost_server; // the entry whose session ran that commit, or -1
	unsigned long lost_session;

	// The packet in the making.
	char packet[PACKET_ROOM];
	size_t packet_length;
	int packet_count;
	int slot[PACKET_SLOTS];
	send_outcome tail_outcome; // of a packet that the tail filled

	bool abandoned; // a stop signal ended a wait: every statement fails from now on
	bool echo_dropped; // statements given up on a stop: their echo is not written
};

// Waits for the first server of `list` that takes a connection; the echo
// goes to `echo`.
start_wait room_start(room *r, const server_list *list, FILE *echo);
// Adds a statement to the open transaction (a removal: notes that postfix
// removed the message of its queue ID, which belongs to no message until
// its next INSERT). Null, or the text to report at once when every
// statement fails (after a stop signal): a statement refused later is
// reported in the echo after its query line.
const char *room_submit(room *r, const statement *s);
// Commits the transaction, bringing it back as often as it is undone; a
// transaction given up has been reported.
void room_commit(room *r);
// The records handed on so far end at `place`; commits when the
// transaction or the echo is full.
void room_place_reached(room *r, const char *place);
// Commits, then writes the echo out; after a stop that gave up held
// statements, drops it instead: those records are read again next time.
void room_write_out(room *r);
// A stop signal ended the wait at start: from now on every statement is
// reported failed with the connection's failure, and never sent.
void room_abandon(room *r);
