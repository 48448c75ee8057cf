// Waiting for a server, and making sure that a cut-off session is gone.
#include "holding.h"

#include <cstdio>
#include <mysql.h>

#include "stop.h"

namespace {

constexpr unsigned CONNECT_TIMEOUT = 3; // seconds, per try
constexpr double ROUND_GAP = 1; // seconds from the start of one round to the next
constexpr double LINE_GAP = 60; // seconds between two "still waiting" lines
constexpr unsigned SETTLE_CONNECT_TIMEOUT = 3; // seconds
constexpr double SETTLE_SECONDS = 60; // the most a session is waited for

// One try at each server, from entry `first` on, wrapping round. Returns
// the entry that took the connection (now in use), or -1; `refused` tells
// whether a server refused the settings.
int try_round(hold *h, connection *c, int first, bool *refused)
{
	char error[ERROR_MAX];
	*refused = false;
	for (int k = 0; k < h->list->count; k++) {
		int i = (first + k) % h->list->count;
		connect_failure why;
		if (MYSQL *m = connect_server(
		            &h->list->entry[i], CONNECT_TIMEOUT, error, sizeof error, &why)) {
			adopt_connection(c, m);
			h->in_use = i;
			return i;
		}
		// A refusal is the news of the round: a later entry that
		// does not answer must not hide it.
		if (!*refused)
			snprintf(h->error, sizeof h->error, "%s", error);
		*refused = *refused || why == SERVER_REFUSED;
	}
	return -1;
}

// Between rounds: a line every minute, and the pause that paces the rounds.
bool pause_after_round(hold *h)
{
	if (stop_signalled())
		return false;
	if (monotonic_seconds() - h->last_line >= LINE_GAP) {
		fprintf(stderr, "mxledger is still waiting for MySQL: %s\n", h->error);
		h->last_line = monotonic_seconds();
	}
	return sleep_until(h->round_start + ROUND_GAP);
}

bool gave_up(const hold *h)
{
	fprintf(stderr, "mxledger gave up waiting for MySQL: %s\n", h->error);
	return false;
}

} // namespace

bool hold_for_server(hold *h, connection *c, const char *why)
{
	// A hold lasts until a statement goes through: a server that takes
	// the connection but refuses statements as unavailable (a Galera node
	// without quorum, a read-only server) is a failed round like one that
	// does not answer, paced and reported as such.
	if (why != h->error)
		snprintf(h->error, sizeof h->error, "%s", why);
	if (!h->holding) {
		fprintf(stderr, "mxledger lost its connection to MySQL: %s\n", h->error);
		h->last_line = monotonic_seconds();
		h->holding = true;
	} else if (!pause_after_round(h)) {
		return gave_up(h);
	}
	for (;;) {
		h->round_start = monotonic_seconds();
		bool refused;
		if (try_round(h, c, h->in_use + 1, &refused) >= 0)
			return true;
		// A refusal now (a password changed, a certificate expired) is
		// waited out too: the statements in hand must not be lost.
		if (!pause_after_round(h))
			return gave_up(h);
	}
}

void hold_ended(hold *h)
{
	if (!h->holding)
		return;
	h->holding = false;
	char name[300];
	server_name(&h->list->entry[h->in_use], name, sizeof name);
	fprintf(stderr, "mxledger reconnected to MySQL at %s !\n", name);
}

start_wait wait_at_start(hold *h, connection *c)
{
	for (bool said = false;; said = true) {
		h->round_start = monotonic_seconds();
		bool refused;
		if (try_round(h, c, 0, &refused) >= 0)
			return WAIT_CONNECTED;
		if (refused)
			return WAIT_REFUSED;
		if (!said) {
			fprintf(stderr, "mxledger is waiting for MySQL: %s\n", h->error);
			h->last_line = monotonic_seconds();
		}
		if (!pause_after_round(h)) {
			gave_up(h);
			return WAIT_STOPPED;
		}
	}
}

void settle_lost_session(const hold *h, int server, unsigned long session)
{
	// A server that does not answer has taken its sessions with it.
	char error[ERROR_MAX], q[128];
	connect_failure why;
	MYSQL *m = connect_server(
	        &h->list->entry[server], SETTLE_CONNECT_TIMEOUT, error, sizeof error, &why);
	if (!m)
		return;
	snprintf(q, sizeof q, "KILL %lu", session);
	mysql_query(m, q);
	snprintf(q, sizeof q, "SELECT 1 FROM information_schema.PROCESSLIST WHERE ID = %lu",
	        session);
	double until = monotonic_seconds() + SETTLE_SECONDS;
	while (row_returned(m, q) == ROW_PRESENT && monotonic_seconds() < until &&
	        sleep_until(monotonic_seconds() + 0.05)) {
	}
	mysql_close(m);
}
