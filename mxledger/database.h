// The one connection of mxledger to the server that holds the delivery table.
#pragma once

// Connects with the configured values (absent ones take the client
// library's defaults). Returns null, or the library's text of the failure.
const char *connect_database();
// Sends the start-up purge; a failure is reported on stdout and ignored.
void startup_purge(const char *table);
// The escaping and submission that the handlers use, on the live connection.
// After the connection is lost, submission connects again before a later
// statement (at most once a second) and tells stderr when it is back.
unsigned long escape_value(char *to, const char *from, unsigned long length);
const char *submit_statement(const char *statement);
void close_database();
