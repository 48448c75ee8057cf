// The servers of the configuration and the one in use: at start, and when
// the one in use goes, the servers are tried in turn until one takes a
// connection. Meanwhile the statements in hand are held and no input is
// read; the journal, the followed file or the feed of standard input
// (rsyslog's queue) keeps the rest.
#pragma once

#include "connection.h"
#include "servers.h"

struct hold {
	const server_list *list;
	int in_use; // the entry of the connection in use
	bool holding; // since a connection was lost, no statement has gone through
	double last_line; // when standard error last heard of the wait
	double round_start; // when the last round of tries began
	char error[ERROR_MAX]; // why the last round found no server
};

// Tries the servers in turn, starting after the one in use, until one
// takes a connection (made c's), at most one round a second, with a line
// on standard error when the wait starts (saying `why`, the failure that
// began it), every minute and at its end. False when a stop signal ended
// the wait. Called again before the hold ended (the server found refused
// statements), it waits for the next round.
bool hold_for_server(hold *h, connection *c, const char *why);
// A statement went through: the hold is over, and standard error says where.
void hold_ended(hold *h);

enum start_wait { WAIT_CONNECTED, WAIT_REFUSED, WAIT_STOPPED };
// The same at start, from the first entry on; a server that refuses ends it.
start_wait wait_at_start(hold *h, connection *c);

// After a commit was cut off: makes sure that `session` has left the
// server of entry `server` (killed, and waited for), where that server
// still answers, so that the commit has stood or not for good.
void settle_lost_session(const hold *h, int server, unsigned long session);
