// The connection in use, as database.cpp keeps it for the rooms beside it:
// holding.cpp, which finds a server that answers, and transaction.cpp,
// which sends the statements and commits them.
#pragma once

#include <cstdio>
#include <string_view>

#include "servers.h"

// What became of one statement, or of a commit.
enum send_outcome {
	SENT,
	REJECTED, // the server refused the statement for what it is
	SERVER_GONE, // nothing of the open transaction was applied; no server takes it now
	LOST_IN_COMMIT, // the connection went while the server ran the commit: it may stand
	CONFLICT, // a deadlock or a Galera certification conflict undid the transaction
};

// Sends one statement of the open transaction; `matched` gets the rows it
// found (an UPDATE or DELETE).
send_outcome send_one(const char *statement, unsigned long long *matched);
send_outcome commit_all();
void rollback_all();

enum presence { ROW_PRESENT, ROW_ABSENT, PRESENCE_UNKNOWN };
// Whether the row that one of mxledger's INSERTs makes is in the table
// (same time stamp, message ID and queue ID); unknown when the connection
// fails again.
presence insert_row_present(std::string_view insert);

// Whether the row that one of mxledger's UPDATEs names by its queue ID is
// in the table; unknown when the check fails.
presence update_row_present(std::string_view update);

// After a commit was cut off: makes sure that its session has left its
// server (killed, and waited for), where that server still answers.
void settle_lost_session();

// Keeps `text` as the last failure's, which database_error() returns.
void set_last_error(const char *text);

// The servers of the configuration, and the one in use.
const server_list *servers();
int current_server();
// Makes `m`, a new connection to entry `index`, the one in use.
void adopt_connection(st_mysql *m, int index);

// holding.cpp: tries the servers in turn, starting after the one in use,
// until one takes a connection, at most one round a second, with a line
// on standard error when the wait starts, every minute and at its end.
// False when a stop signal ended the wait. Called again before the hold
// ended (the server found refused statements), it waits for the next round.
bool hold_for_server();
// A statement went through: the hold is over, and standard error says where.
void hold_ended();
enum start_wait { WAIT_CONNECTED, WAIT_REFUSED, WAIT_STOPPED };
// The same at start, from the first entry on; a server that refuses ends it.
start_wait wait_at_start();

// transaction.cpp: where statements given up for good are reported.
void transaction_echo(FILE *echo);

// place.cpp: the tail of a transaction of a source that keeps its place.
bool keeping_place();
void note_place(const char *place);
bool place_pending();
// A statement kept before this transaction (under `serial`) was taken back.
void note_taken(unsigned long serial);
// Sends the tail: the statements kept since mark `kept_since`, the rows of
// those taken back, and the place. The first failure's outcome.
send_outcome send_place_tail(unsigned long kept_since);
// The transaction with its tail is committed.
void place_committed();
