// One connection to a server of the delivery table, and what it can do:
// run a packet of statements (several statements joined in one query, run
// in order, the first failure ending the packet), roll back, tell whether
// a row is there, escape values. The room that sends the transactions
// (transaction.cpp) works through these calls only, so that its unit test
// can put scripted outcomes in their place.
#pragma once

#include <cstddef>
#include <string_view>

struct st_mysql;

// What became of a statement of a packet.
enum send_outcome {
	SENT,
	REJECTED, // the server refused the statement for what it is
	SERVER_GONE, // nothing of the open transaction was applied; no server takes it now
	LOST_IN_COMMIT, // the connection went while the server ran a packet with the
	// commit: the transaction may stand
	CONFLICT, // a deadlock or a Galera certification conflict undid the transaction
};

enum presence { ROW_PRESENT, ROW_ABSENT, PRESENCE_UNKNOWN };

constexpr size_t ERROR_MAX = 512;

struct connection {
	st_mysql *m; // the live connection, or the dead one until it is replaced
	unsigned long session; // the server's id of its session
	char error[ERROR_MAX]; // the text of its last failure
};

// Runs the `count` statements that `packet` joins with semicolons, its last
// one a COMMIT when `commits`. matched[k] gets the rows that statement k
// found (an UPDATE or DELETE), and `ran` how many ran. SENT when all ran;
// else the outcome of statement `*ran`, the first that did not, with its
// text in c->error. Statements before it stay in the open transaction,
// unless the outcome undid it.
send_outcome send_packet(connection *c, const char *packet, size_t length, int count, bool commits,
        unsigned long long *matched, int *ran);
void rollback_open(connection *c);
// Whether `query` on `m` returns a row; unknown when it fails.
presence row_returned(st_mysql *m, const char *query);
// Whether the row that one of mxledger's INSERTs makes is in the table, by
// the statement's `check`, a query that returns it; unknown when the
// connection fails.
presence insert_row_present(connection *c, const char *check);
// Escapes a value for this connection (its character set, and whether the
// server takes backslashes as escapes); without one, for the default set.
unsigned long escape_for(const connection *c, char *to, const char *from, unsigned long length);
// Makes `m` the connection, closing the one it replaces.
void adopt_connection(connection *c, st_mysql *m);
void close_connection(connection *c);
