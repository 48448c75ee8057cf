// The database servers that mysql_hostname lists, and a connection to one
// of them with the configured account and TLS settings.
#pragma once

#include <cstddef>

struct st_mysql;

// One entry of the list. A null host is the client library's default (the
// local server through its socket); port 0 is the library's default port.
struct server_entry {
	const char *host;
	unsigned port;
};

constexpr int SERVERS_MAX = 16;

struct server_list {
	server_entry entry[SERVERS_MAX];
	int count;
};

// Cuts `text` in place into the entries "host", "host:port", "[v6address]"
// and "[v6address]:port", separated by commas, blanks around them ignored.
// A bare entry with more than one colon is an IPv6 address without a port.
// A null text is one entry for the library's default server. False when
// the text is not such a list (an empty entry, a port that is not 1 to
// 65535, an unclosed bracket, more than SERVERS_MAX entries).
bool parse_server_list(char *text, server_list *list);

// The entry as the administrator wrote it, for messages.
void server_name(const server_entry *s, char *buf, size_t size);

// Errors after which a server takes no statement now: it went away, closed
// the connection, is shutting down or full, or cannot take writes (a Galera
// node outside the cluster's primary component, a read-only server).
// Worth waiting for, or trying the next server; any other error is the
// server refusing what it was sent.
bool server_unavailable(unsigned err);

// Why a connection could not be made.
enum connect_failure {
	SERVER_UNREACHABLE, // no answer, refused, shutting down, not ready: worth waiting for
	SERVER_REFUSED, // the settings are wrong: password, database, TLS, host name
};

// A connection to `s` with the configured user, password, database and TLS
// keys, each try bounded by `timeout` seconds. Matched rows count as
// affected rows, and statements run in transactions that the caller
// commits. Null on failure, with the library's text in `error` and the
// kind of failure in `why`.
st_mysql *connect_server(
        const server_entry *s, unsigned timeout, char *error, size_t size, connect_failure *why);
