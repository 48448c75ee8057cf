// The delivery table's database as main and the handlers see it: started
// once, then statements submitted and made durable in order. Behind this,
// a statement that no server can take is held, and reading waits, until a
// server of the list takes it: nothing is lost while the database is away.
#pragma once

#include <cstdio>

#include "servers.h"

enum start_result { DATABASE_READY, DATABASE_REFUSED, DATABASE_STOPPED };

// Connects to the first server of `list` that answers, waiting while none
// does. Refused: the settings are wrong (server_error() tells why).
// Stopped: a stop signal came while waiting. Statements that are lost for
// good (a stop signal while held) are reported on `echo`.
start_result start_database(const server_list *list, FILE *echo);
// A stop signal ended the wait at start: from now on every statement is
// reported failed with the last connection error, and never sent.
void abandon_database();
// Why no server could be had: the last connection try's failure.
const char *server_error();
// The text of the last statement's failure (the place and kept calls below).
const char *statement_error();
// Sends the start-up purge; a failure is reported in the echo and ignored.
void startup_purge(const char *table);
// Whether the table has row_id, whose newest row for a queue ID is the
// one its UPDATEs and DELETEs touch; without it they touch every row of
// the queue ID, as they always did.
void learn_row_order(const char *table);
bool newest_row_only();
// True when the events table `events` has the columns mxledger writes and
// the delivery table has row_id, which names a message's row in it; false
// after saying why on standard error.
bool check_events_table(const char *events);
// Whether the events table has the column for a next hop's queue ID
// (sql/upgrade-1.3.0.sql adds it to an older one).
bool events_keep_next_hop(const char *events);
// True when the summary table `summary` has the columns mxledger writes;
// false after saying why on standard error.
bool check_summary_table(const char *summary);
// The same for the hourly counts' table.
bool check_hours_table(const char *hours);
// Escapes a value for the server in use.
unsigned long escape_value(char *to, const char *from, unsigned long length);
// Adds one statement to the open transaction, to be sent with the next
// packet. Null, or the error text to report at once after a stop signal
// gave the database up; a statement that the server refuses later gets
// its failure line in the echo after its query line.
struct statement;
const char *submit_statement(const statement *s);
// Makes every statement submitted so far durable (commits it).
void sync_statements();
// Commits, then closes the connection.
void close_database();

// --- The place of a source that keeps it (the journal, a followed file):
// one row per host and source in a table of its own.

enum place_load { PLACE_FOUND, PLACE_ABSENT, PLACE_NO_TABLE, PLACE_FAILED };
// Reads the place kept for `host` and `source` into `place` (PLACE_MAX).
// A failure's text is statement_error().
place_load load_place(const char *table, const char *host, const char *source, char *place);
// Writes and commits the first place of `host` and `source`; false on failure.
bool store_first_place(const char *table, const char *host, const char *source, const char *place);
// Loads the statements kept for a later INSERT by the last run of `host`
// and `source` from table `kept` (rows that an earlier version wrote
// included), and removes those too old to be used; false on failure
// (statement_error() tells why).
bool load_kept(const char *kept, const char *host, const char *source);
// From now on every transaction ends with the UPDATE of the place row in
// `places` and the changes of the kept statements in `kept`, and
// transactions end only where place_reached() is called.
void keep_place_in(const char *places, const char *kept, const char *host, const char *source);
// The records handed on so far end at `place`; commits when the
// transaction is full.
void place_reached(const char *place);
// Commits, then writes the echo out; after a stop that gave up held
// statements, drops it instead: those records are read again next time.
void write_out_echo();
