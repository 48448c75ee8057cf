// The server list of mysql_hostname, and opening a connection to one entry.
#include "servers.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include "config.h"

namespace {

constexpr unsigned ER_WSREP_NOT_READY = ER_UNKNOWN_COM_ERROR; // 1047 from a Galera node
constexpr unsigned ER_IDLE_TIMEOUT = 4031; // newer servers: idle connection closed

bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

// The entry from `s` to `end`, blanks already trimmed, cut in place.
bool parse_entry(char *s, char *end, server_entry *e)
{
	*end = '\0';
	char *port = nullptr;
	if (*s == '[') {
		char *close = strchr(s, ']');
		if (!close || close == s + 1)
			return false;
		*close = '\0';
		if (close[1] == ':')
			port = close + 2;
		else if (close[1] != '\0')
			return false;
		s++;
	} else {
		char *colon = strchr(s, ':');
		// One colon parts host and port; more make an IPv6 address.
		if (colon && !strchr(colon + 1, ':')) {
			*colon = '\0';
			port = colon + 1;
		}
	}
	if (*s == '\0' || strpbrk(s, " \t"))
		return false;
	e->host = s;
	e->port = 0;
	if (!port)
		return true;
	char *port_end = port + strlen(port);
	auto [ptr, ec] = std::from_chars(port, port_end, e->port);
	return ec == std::errc() && ptr == port_end && e->port >= 1 && e->port <= 65535;
}

// TLS as the MariaDB clients have it: any of the keys turns it on and
// requires it; a CA file makes the server prove its certificate and its
// name as well.
void set_tls(MYSQL *m)
{
	if (!config.mysql_ssl_ca && !config.mysql_ssl_cert && !config.mysql_ssl_key)
		return;
	mysql_ssl_set(m, config.mysql_ssl_key, config.mysql_ssl_cert, config.mysql_ssl_ca, nullptr,
	        nullptr);
	my_bool on = 1;
	mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
	if (config.mysql_ssl_ca)
		mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
}

} // namespace

bool server_unavailable(unsigned err)
{
	switch (err) {
	case CR_CONNECTION_ERROR:
	case CR_CONN_HOST_ERROR:
	case CR_SERVER_GONE_ERROR:
	case CR_SERVER_LOST:
	case CR_SERVER_LOST_EXTENDED:
	case ER_CON_COUNT_ERROR:
	case ER_CONNECTION_KILLED:
	case ER_SERVER_SHUTDOWN:
	case ER_IDLE_TIMEOUT:
	case ER_WSREP_NOT_READY:
	case ER_OPTION_PREVENTS_STATEMENT:
	case ER_READ_ONLY_MODE:
		return true;
	default:
		return false;
	}
}

bool parse_server_list(char *text, server_list *list)
{
	list->count = 0;
	if (!text) {
		list->entry[list->count++] = {nullptr, 0};
		return true;
	}
	for (char *p = text;;) {
		while (is_blank(*p))
			p++;
		char *comma = strchr(p, ',');
		char *end = comma ? comma : p + strlen(p);
		while (end > p && is_blank(end[-1]))
			end--;
		if (list->count == SERVERS_MAX || !parse_entry(p, end, &list->entry[list->count]))
			return false;
		list->count++;
		if (!comma)
			return true;
		p = comma + 1;
	}
}

void server_name(const server_entry *s, char *buf, size_t size)
{
	const char *host = s->host ? s->host : "localhost";
	bool v6 = strchr(host, ':') != nullptr;
	if (s->port == 0)
		snprintf(buf, size, "%s", host);
	else
		snprintf(buf, size, v6 ? "[%s]:%u" : "%s:%u", host, s->port);
}

MYSQL *connect_server(
        const server_entry *s, unsigned timeout, char *error, size_t size, connect_failure *why)
{
	MYSQL *m = mysql_init(nullptr);
	if (!m) {
		snprintf(error, size, "out of memory");
		*why = SERVER_UNREACHABLE;
		return nullptr;
	}
	mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
	// A server host that stops answering mid-statement would otherwise
	// hold the reading until TCP gives up, for many minutes. Nothing is
	// lost by the cut: the transaction is sent again on the next server.
	unsigned io_timeout = io_timeout_seconds();
	mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
	mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
	set_tls(m);
	// Matched rows, not changed rows: an UPDATE that finds its row counts
	// even when the values were there already. Several statements to a
	// query: a transaction travels in a few packets, not a round trip per
	// statement.
	if (mysql_real_connect(m, s->host, config.mysql_user, config.mysql_pass, config.mysql_db,
	            s->port, nullptr, CLIENT_FOUND_ROWS | CLIENT_MULTI_STATEMENTS) &&
	        mysql_autocommit(m, 0) == 0)
		return m;
	snprintf(error, size, "%s", mysql_error(m));
	*why = server_unavailable(mysql_errno(m)) ? SERVER_UNREACHABLE : SERVER_REFUSED;
	mysql_close(m);
	return nullptr;
}
