// The one connection of mxledger to the server that holds the delivery
// table. When the server goes away (a restart, or an idle connection that
// it closed), the statements of that time fail and are reported, and a new
// connection with the same settings is tried before a later statement, at
// most once a second and each try bounded by a short connect timeout, so a
// dead server never holds up the reading for long.
#include "database.h"

#include <cstdio>
#include <ctime>
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include "config.h"

namespace {

MYSQL *connection; // the live connection, or the dead one while `lost`
bool lost;
double next_try; // monotonic seconds before which no reconnection is tried
char error_text[512]; // the library's text of the last failure

constexpr unsigned RECONNECT_TIMEOUT = 3; // seconds, per try
constexpr double RECONNECT_GAP = 1; // seconds between the end of one try and the next
constexpr unsigned ER_IDLE_TIMEOUT = 4031; // newer servers: idle connection closed

double monotonic_seconds()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A new connection with the configured values; null after keeping the
// library's text in error_text. `timeout` 0 leaves the library's default.
MYSQL *open_connection(unsigned timeout)
{
	MYSQL *m = mysql_init(nullptr);
	if (!m) {
		snprintf(error_text, sizeof error_text, "out of memory");
		return nullptr;
	}
	if (timeout)
		mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
	if (mysql_real_connect(m, config.mysql_hostname, config.mysql_user, config.mysql_pass,
	            config.mysql_db, 0, nullptr, 0))
		return m;
	snprintf(error_text, sizeof error_text, "%s", mysql_error(m));
	mysql_close(m);
	return nullptr;
}

// Errors after which this connection can take no more statements.
bool connection_gone(unsigned err)
{
	return err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST ||
	        err == CR_SERVER_LOST_EXTENDED || err == ER_CONNECTION_KILLED ||
	        err == ER_SERVER_SHUTDOWN || err == ER_IDLE_TIMEOUT;
}

// Replaces a lost connection when the last try is long enough ago. The dead
// handle is kept until then: escaping still needs its character set.
bool reconnect()
{
	if (monotonic_seconds() < next_try)
		return false;
	MYSQL *m = open_connection(RECONNECT_TIMEOUT);
	next_try = monotonic_seconds() + RECONNECT_GAP;
	if (!m)
		return false;
	mysql_close(connection);
	connection = m;
	lost = false;
	fputs("mxledger reconnected to MySQL !\n", stderr);
	return true;
}

// Sends one statement; on failure keeps the library's text and notes a lost
// connection (one line on stderr). Returns the error number, 0 on success.
unsigned send_statement(const char *statement)
{
	if (mysql_query(connection, statement) == 0)
		return 0;
	unsigned err = mysql_errno(connection);
	snprintf(error_text, sizeof error_text, "%s", mysql_error(connection));
	if (connection_gone(err)) {
		lost = true;
		fprintf(stderr, "mxledger lost its connection to MySQL: %s\n", error_text);
	}
	return err;
}

} // namespace

const char *connect_database()
{
	connection = open_connection(0);
	return connection ? nullptr : error_text;
}

void startup_purge(const char *table)
{
	// "=NULL" is never true in SQL: the purge removes no row. It is kept
	// as the statement that every start has always sent.
	char stmt[256];
	snprintf(stmt, sizeof stmt, "DELETE FROM %s WHERE newmsg_id=NULL;", table);
	if (mysql_query(connection, stmt) != 0)
		printf("Query: \"%s\" failed ! %s\n", stmt, mysql_error(connection));
	fputs("mxledger connected to MySQL !\n", stderr);
}

unsigned long escape_value(char *to, const char *from, unsigned long length)
{
	// The connection knows its character set and whether the server
	// takes backslashes as escapes (NO_BACKSLASH_ESCAPES).
	return mysql_real_escape_string(connection, to, from, length);
}

const char *submit_statement(const char *statement)
{
	if (lost && !reconnect())
		return error_text;
	unsigned err = send_statement(statement);
	// A statement that never reached the server (the connection was already
	// closed, by a restart or an idle timeout) is sent once more on a new
	// connection. One lost while the server ran it may have been applied,
	// so it is only reported.
	if (lost && err != CR_SERVER_LOST && err != CR_SERVER_LOST_EXTENDED && reconnect())
		err = send_statement(statement);
	return err == 0 ? nullptr : error_text;
}

void close_database()
{
	mysql_close(connection);
}
