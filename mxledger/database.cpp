#include "database.h"

#include <cstdio>
#include <mysql.h>

#include "config.h"

namespace {
MYSQL *connection;
}

bool connect_database()
{
	connection = mysql_init(nullptr);
	if (connection &&
	        mysql_real_connect(connection, config.mysql_hostname, config.mysql_user,
	                config.mysql_pass, config.mysql_db, 0, nullptr, 0))
		return true;
	fprintf(stderr, "Couldn't connect to engine!\n%s\n\n",
	        connection ? mysql_error(connection) : "out of memory");
	return false;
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
	return mysql_query(connection, statement) == 0 ? nullptr : mysql_error(connection);
}

void close_database()
{
	mysql_close(connection);
}
