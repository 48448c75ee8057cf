// The connection in use to the server that holds the delivery table: it
// sends statements, commits them, and tells what a failure means. The
// statements run in transactions (autocommit is off), so a connection that
// goes before a commit leaves nothing behind, and the whole transaction
// can be sent again elsewhere.
#include "database.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include "connection.h"
#include "kept.h"
#include "ledger.h"
#include "source.h"
#include "stop.h"

namespace {

MYSQL *connection; // the live connection, or the dead one until it is replaced
int in_use; // its entry in the server list
unsigned long session; // the server's id of its session
// A session whose commit was cut off: it may still run on its server.
int lost_server = -1;
unsigned long lost_session;
const server_list *list;
char error_text[512];

send_outcome failure(bool committing)
{
	unsigned err = mysql_errno(connection);
	snprintf(error_text, sizeof error_text, "%s", mysql_error(connection));
	if (err == ER_LOCK_DEADLOCK)
		return CONFLICT;
	// Lost while the server ran it: only a commit can have taken effect,
	// and its session may still be running it (a server that was slow
	// to answer, not gone).
	if (committing && (err == CR_SERVER_LOST || err == CR_SERVER_LOST_EXTENDED)) {
		lost_server = in_use;
		lost_session = session;
		return LOST_IN_COMMIT;
	}
	return server_unavailable(err) ? SERVER_GONE : REJECTED;
}

} // namespace

send_outcome send_one(const char *statement, unsigned long long *matched)
{
	if (mysql_query(connection, statement) != 0)
		return failure(false);
	*matched = mysql_affected_rows(connection);
	return SENT;
}

send_outcome commit_all()
{
	return mysql_commit(connection) == 0 ? SENT : failure(true);
}

void rollback_all()
{
	mysql_rollback(connection);
}

namespace {

// Whether `query` on `m` returns a row; unknown when it fails.
presence row_returned(MYSQL *m, const char *query)
{
	MYSQL_RES *res = nullptr;
	if (mysql_query(m, query) != 0 || !(res = mysql_store_result(m)))
		return PRESENCE_UNKNOWN;
	bool found = mysql_num_rows(res) > 0;
	mysql_free_result(res);
	return found ? ROW_PRESENT : ROW_ABSENT;
}

} // namespace

presence insert_row_present(std::string_view insert)
{
	// "INSERT INTO t (columns) VALUES(values)" asks "SELECT 1 FROM t WHERE
	// (columns) = (values)": the values stay as they were escaped.
	size_t cols = insert.find(" (");
	size_t vals = insert.find(") VALUES(", cols);
	if (insert.substr(0, 12) != "INSERT INTO " || vals == std::string_view::npos)
		return ROW_ABSENT;
	std::string_view table = insert.substr(12, cols - 12);
	std::string_view columns = insert.substr(cols + 1, vals + 1 - (cols + 1));
	std::string_view values = insert.substr(vals + 8);
	static char check[STMT_SIZE + 64];
	snprintf(check, sizeof check, "SELECT 1 FROM %.*s WHERE %.*s = %.*s LIMIT 1",
	        int(table.size()), table.data(), int(columns.size()), columns.data(),
	        int(values.size()), values.data());
	// A check the server refuses (no SELECT privilege) cannot tell: the
	// INSERT is sent, as a row lost weighs more than a row doubled.
	presence p = row_returned(connection, check);
	if (p == PRESENCE_UNKNOWN && failure(false) == REJECTED)
		return ROW_ABSENT;
	return p;
}

presence update_row_present(std::string_view update)
{
	// "UPDATE t SET ... WHERE delivery_id_text='q';" asks "SELECT 1 FROM t
	// WHERE delivery_id_text='q'".
	std::string_view qid = statement_queue_id(update);
	size_t set = update.find(" SET ");
	if (qid.empty() || update.substr(0, 7) != "UPDATE " || set == std::string_view::npos)
		return PRESENCE_UNKNOWN;
	static char check[STMT_SIZE + 64];
	snprintf(check, sizeof check, "SELECT 1 FROM %.*s WHERE delivery_id_text='%.*s' LIMIT 1",
	        int(set - 7), update.data() + 7, int(qid.size()), qid.data());
	return row_returned(connection, check);
}

void set_last_error(const char *text)
{
	snprintf(error_text, sizeof error_text, "%s", text);
}

const server_list *servers()
{
	return list;
}

int current_server()
{
	return in_use;
}

void adopt_connection(MYSQL *m, int index)
{
	// The dead handle was kept until now: escaping needs its character
	// set and the server's backslash mode.
	if (connection)
		mysql_close(connection);
	connection = m;
	in_use = index;
	session = mysql_thread_id(m);
}

namespace {

constexpr unsigned SETTLE_CONNECT_TIMEOUT = 3; // seconds
constexpr double SETTLE_SECONDS = 60; // the most a session is waited for

bool session_present(MYSQL *m, unsigned long id)
{
	char q[128];
	snprintf(q, sizeof q, "SELECT 1 FROM information_schema.PROCESSLIST WHERE ID = %lu", id);
	return row_returned(m, q) == ROW_PRESENT;
}

} // namespace

void settle_lost_session()
{
	if (lost_server < 0)
		return;
	// The server that ran the cut-off commit, reached anew: its session
	// is killed, and waited for until it has left, so that the commit
	// has stood or not for good before the rows are looked for. A server
	// that does not answer has taken its sessions with it.
	char error[512];
	connect_failure why;
	MYSQL *m = connect_server(
	        &list->entry[lost_server], SETTLE_CONNECT_TIMEOUT, error, sizeof error, &why);
	if (m) {
		char kill[64];
		snprintf(kill, sizeof kill, "KILL %lu", lost_session);
		mysql_query(m, kill);
		double until = monotonic_seconds() + SETTLE_SECONDS;
		while (session_present(m, lost_session) && monotonic_seconds() < until &&
		        sleep_until(monotonic_seconds() + 0.05)) {
		}
		mysql_close(m);
	}
	lost_server = -1;
}

start_result start_database(const server_list *servers_of_config, FILE *echo)
{
	list = servers_of_config;
	transaction_echo(echo);
	switch (wait_at_start()) {
	case WAIT_CONNECTED:
		return DATABASE_READY;
	case WAIT_REFUSED:
		return DATABASE_REFUSED;
	default:
		return DATABASE_STOPPED;
	}
}

const char *database_error()
{
	return error_text;
}

void startup_purge(const char *table)
{
	// "=NULL" is never true in SQL: the purge removes no row. It is kept
	// as the statement that every start has always sent.
	char stmt[256];
	snprintf(stmt, sizeof stmt, "DELETE FROM %s WHERE newmsg_id=NULL;", table);
	if (mysql_query(connection, stmt) != 0)
		printf("Query: \"%s\" failed ! %s\n", stmt, mysql_error(connection));
	mysql_commit(connection);
	fputs("mxledger connected to MySQL !\n", stderr);
}

unsigned long escape_value(char *to, const char *from, unsigned long length)
{
	// The connection knows its character set and whether the server
	// takes backslashes as escapes (NO_BACKSLASH_ESCAPES). Without one
	// (given up at start) the statements are only reported, never sent.
	if (!connection)
		return mysql_escape_string(to, from, length);
	return mysql_real_escape_string(connection, to, from, length);
}

namespace {

// "WHERE host='h' AND source='s'" with both escaped.
void place_where(const char *host, const char *source, char *out, size_t size)
{
	char h[2 * 255 + 1], src[2 * 4096 + 1];
	mysql_real_escape_string(connection, h, host, strnlen(host, 255));
	mysql_real_escape_string(connection, src, source, strnlen(source, 4096));
	snprintf(out, size, "WHERE host='%s' AND source='%s'", h, src);
}

} // namespace

place_load load_place(const char *table, const char *host, const char *source, char *place)
{
	static char stmt[2 * 4096 + 1024];
	char where[2 * 4096 + 600];
	place_where(host, source, where, sizeof where);
	snprintf(stmt, sizeof stmt, "SELECT position FROM %s %s", table, where);
	MYSQL_RES *res = nullptr;
	if (mysql_query(connection, stmt) != 0 || !(res = mysql_store_result(connection))) {
		set_last_error(mysql_error(connection));
		return mysql_errno(connection) == ER_NO_SUCH_TABLE ? PLACE_NO_TABLE : PLACE_FAILED;
	}
	MYSQL_ROW row = mysql_fetch_row(res);
	place_load found = row && row[0] ? PLACE_FOUND : PLACE_ABSENT;
	if (found == PLACE_FOUND)
		snprintf(place, PLACE_MAX, "%s", row[0]);
	mysql_free_result(res);
	// The SELECT opened a transaction; its snapshot must not outlive it.
	mysql_commit(connection);
	return found;
}

bool store_first_place(const char *table, const char *host, const char *source, const char *place)
{
	static char stmt[2 * (4096 + PLACE_MAX) + 1024];
	char h[2 * 255 + 1], src[2 * 4096 + 1], p[2 * PLACE_MAX + 1];
	mysql_real_escape_string(connection, h, host, strnlen(host, 255));
	mysql_real_escape_string(connection, src, source, strnlen(source, 4096));
	mysql_real_escape_string(connection, p, place, strnlen(place, PLACE_MAX - 1));
	snprintf(stmt, sizeof stmt,
	        "INSERT INTO %s (host, source, position) VALUES('%s', '%s', '%s')", table, h, src,
	        p);
	if (mysql_query(connection, stmt) != 0 || mysql_commit(connection) != 0) {
		set_last_error(mysql_error(connection));
		mysql_rollback(connection);
		return false;
	}
	return true;
}

bool load_kept(const char *kept, const char *host, const char *source)
{
	static char stmt[2 * 4096 + 1024];
	char where[2 * 4096 + 600];
	place_where(host, source, where, sizeof where);
	long long oldest =
	        static_cast<long long>(time(nullptr)) - static_cast<long long>(KEPT_SECONDS);
	snprintf(stmt, sizeof stmt,
	        "SELECT serial, kept_at, statement FROM %s %s AND kept_at >= %lld ORDER BY serial",
	        kept, where, oldest);
	MYSQL_RES *res = nullptr;
	if (mysql_query(connection, stmt) != 0 || !(res = mysql_store_result(connection))) {
		set_last_error(mysql_error(connection));
		return false;
	}
	// Each keeps the age it had: its time on the steady clock is set back.
	double now = monotonic_seconds();
	long long wall = static_cast<long long>(time(nullptr));
	while (MYSQL_ROW row = mysql_fetch_row(res)) {
		unsigned long *len = mysql_fetch_lengths(res);
		if (!row[0] || !row[1] || !row[2])
			continue;
		double age = double(wall - strtoll(row[1], nullptr, 10));
		restore_kept(
		        std::string_view(row[2], len[2]), now - age, strtoul(row[0], nullptr, 10));
	}
	mysql_free_result(res);
	snprintf(stmt, sizeof stmt, "DELETE FROM %s %s AND kept_at < %lld", kept, where, oldest);
	if (mysql_query(connection, stmt) != 0 || mysql_commit(connection) != 0) {
		set_last_error(mysql_error(connection));
		mysql_rollback(connection);
		return false;
	}
	return true;
}

void close_database()
{
	sync_statements();
	mysql_close(connection);
	connection = nullptr;
}
