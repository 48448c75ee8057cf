// The connection's side of a transaction: statements run in transactions
// (autocommit is off), so a connection that goes before a commit leaves
// nothing behind, and the whole transaction can be sent again elsewhere.
// Statements travel in packets: a backlog then runs at the server's pace,
// not at one round trip per statement.
#include "connection.h"

#include <cstdio>
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include "ledger.h"
#include "servers.h"

namespace {

send_outcome failure(connection *c, bool commits)
{
	unsigned err = mysql_errno(c->m);
	snprintf(c->error, sizeof c->error, "%s", mysql_error(c->m));
	if (err == ER_LOCK_DEADLOCK)
		return CONFLICT;
	// The server runs a packet to its end when the connection is cut in
	// its middle: one that ends with the commit may stand, and its session
	// may still be running it (a server slow to answer, not gone).
	if (commits && (err == CR_SERVER_LOST || err == CR_SERVER_LOST_EXTENDED))
		return LOST_IN_COMMIT;
	return server_unavailable(err) ? SERVER_GONE : REJECTED;
}

} // namespace

presence row_returned(MYSQL *m, const char *query)
{
	MYSQL_RES *res = nullptr;
	if (mysql_query(m, query) != 0 || !(res = mysql_store_result(m)))
		return PRESENCE_UNKNOWN;
	bool found = mysql_num_rows(res) > 0;
	mysql_free_result(res);
	return found ? ROW_PRESENT : ROW_ABSENT;
}

send_outcome send_packet(connection *c, const char *packet, size_t length, int count, bool commits,
        unsigned long long *matched, int *ran)
{
	*ran = 0;
	if (mysql_real_query(c->m, packet, length) != 0)
		return failure(c, commits);
	// mysql_next_result: 0 another result, -1 the last one was read, or an error.
	for (int status = 0;;) {
		if (status > 0)
			return failure(c, commits);
		if (status < 0)
			return SENT;
		// mxledger's statements return no rows; a result is freed all the same.
		if (MYSQL_RES *res = mysql_store_result(c->m))
			mysql_free_result(res);
		if (*ran < count)
			matched[(*ran)++] = mysql_affected_rows(c->m);
		status = mysql_next_result(c->m);
	}
}

void rollback_open(connection *c)
{
	mysql_rollback(c->m);
}

presence insert_row_present(connection *c, const char *check)
{
	presence p = row_returned(c->m, check);
	// A check the server refuses (no SELECT privilege) cannot tell: the
	// INSERT is sent, as a row lost weighs more than a row doubled.
	if (p == PRESENCE_UNKNOWN && failure(c, false) == REJECTED)
		return ROW_ABSENT;
	return p;
}

unsigned long escape_for(const connection *c, char *to, const char *from, unsigned long length)
{
	if (!c->m)
		return mysql_escape_string(to, from, length);
	return mysql_real_escape_string(c->m, to, from, length);
}

void adopt_connection(connection *c, MYSQL *m)
{
	// The dead handle was kept until now: escaping needs its character
	// set and the server's backslash mode.
	if (c->m)
		mysql_close(c->m);
	c->m = m;
	c->session = mysql_thread_id(m);
}

void close_connection(connection *c)
{
	if (c->m)
		mysql_close(c->m);
	c->m = nullptr;
}
