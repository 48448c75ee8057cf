// Waiting for a server: while none of the list takes a connection, the
// statements in hand are held and no input is read; the journal, the
// followed file or the feed of standard input (rsyslog's queue) keeps the
// rest meanwhile.
#include <cstdio>

#include "connection.h"
#include "database.h"
#include "stop.h"

namespace {

constexpr unsigned CONNECT_TIMEOUT = 3; // seconds, per try
constexpr double ROUND_GAP = 1; // seconds from the start of one round to the next
constexpr double LINE_GAP = 60; // seconds between two "still waiting" lines

double last_line; // when standard error last heard of the wait
bool holding; // since a connection was lost, no statement has gone through
double round_start; // when the last round of tries began

// One try at each server, from entry `first` on, wrapping round. Returns
// the entry that took the connection (now in use), or -1; `refused` tells
// whether a server refused the settings.
int try_round(int first, bool *refused)
{
	const server_list *list = servers();
	char error[512];
	*refused = false;
	for (int k = 0; k < list->count; k++) {
		int i = (first + k) % list->count;
		connect_failure why;
		if (st_mysql *m = connect_server(
		            &list->entry[i], CONNECT_TIMEOUT, error, sizeof error, &why)) {
			adopt_connection(m, i);
			return i;
		}
		// A refusal is the news of the round: a later entry that
		// does not answer must not hide it.
		if (!*refused)
			set_last_error(error);
		*refused = *refused || why == SERVER_REFUSED;
	}
	return -1;
}

// Between rounds: a line every minute, and the pause that paces the rounds.
bool pause_after_round(double round_start)
{
	if (stop_signalled())
		return false;
	if (monotonic_seconds() - last_line >= LINE_GAP) {
		fprintf(stderr, "mxledger is still waiting for MySQL: %s\n", database_error());
		last_line = monotonic_seconds();
	}
	return sleep_until(round_start + ROUND_GAP);
}

} // namespace

bool hold_for_server()
{
	// A hold lasts until a statement goes through: a server that takes
	// the connection but refuses statements as unavailable (a Galera node
	// without quorum, a read-only server) is a failed round like one that
	// does not answer, paced and reported as such.
	if (!holding) {
		fprintf(stderr, "mxledger lost its connection to MySQL: %s\n", database_error());
		last_line = monotonic_seconds();
		holding = true;
	} else if (!pause_after_round(round_start)) {
		fprintf(stderr, "mxledger gave up waiting for MySQL: %s\n", database_error());
		return false;
	}
	for (;;) {
		round_start = monotonic_seconds();
		bool refused;
		if (try_round(current_server() + 1, &refused) >= 0)
			return true;
		// A refusal now (a password changed, a certificate expired) is
		// waited out too: the statements in hand must not be lost.
		if (!pause_after_round(round_start)) {
			fprintf(stderr, "mxledger gave up waiting for MySQL: %s\n",
			        database_error());
			return false;
		}
	}
}

void hold_ended()
{
	if (!holding)
		return;
	holding = false;
	char name[300];
	server_name(&servers()->entry[current_server()], name, sizeof name);
	fprintf(stderr, "mxledger reconnected to MySQL at %s !\n", name);
}

start_wait wait_at_start()
{
	for (bool said = false;; said = true) {
		round_start = monotonic_seconds();
		bool refused;
		if (try_round(0, &refused) >= 0)
			return WAIT_CONNECTED;
		if (refused)
			return WAIT_REFUSED;
		if (!said) {
			fprintf(stderr, "mxledger is waiting for MySQL: %s\n", database_error());
			last_line = monotonic_seconds();
		}
		if (!pause_after_round(round_start)) {
			fprintf(stderr, "mxledger gave up waiting for MySQL: %s\n",
			        database_error());
			return WAIT_STOPPED;
		}
	}
}
