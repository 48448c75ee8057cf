// The delivery table's database as main and the handlers see it: started
// once, then statements submitted and made durable in order. Behind this,
// a statement that no server can take is held, and reading waits, until a
// server of the list takes it: nothing is lost while the database is away.
#pragma once

#include <cstdio>

#include "servers.h"

enum start_result { DATABASE_READY, DATABASE_REFUSED, DATABASE_STOPPED };

// Connects to the first server of `list` that answers, waiting while none
// does. Refused: the settings are wrong (database_error() tells why).
// Stopped: a stop signal came while waiting. Statements that are lost for
// good (a stop signal while held) are reported on `echo`.
start_result start_database(const server_list *list, FILE *echo);
// The text of the last failure: a connection try, or a statement.
const char *database_error();
// Sends the start-up purge; a failure is reported on stdout and ignored.
void startup_purge(const char *table);
// Escapes a value for the server in use.
unsigned long escape_value(char *to, const char *from, unsigned long length);
// Sends one statement: null when the server took it, else the error text
// of a statement that the server refused (or that a stop signal gave up).
const char *submit_statement(const char *statement);
// Makes every statement submitted so far durable (commits it).
void sync_statements();
// Commits, then closes the connection.
void close_database();
