// The delivery table's database as main and the handlers see it: one
// room (transaction.h) holds the connection and the open transaction;
// these calls are its entrances, and the start-up reads of the place and
// the kept statements.
#include "database.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mysql.h>
#include <mysqld_error.h>

#include "kept.h"
#include "kept_legacy.h"
#include "ledger.h"
#include "source.h"
#include "stop.h"
#include "transaction.h"
#include "upkeep.h"

namespace {

room db;
bool narrow_to_newest; // the delivery table has row_id

void statement_failed()
{
	snprintf(db.conn.error, sizeof db.conn.error, "%s", mysql_error(db.conn.m));
}

// Between transactions, the upkeep of the tables when it is due (never
// while statements wait for a server).
void between_transactions()
{
	if (db.count == 0 && !db.abandoned && !db.servers.holding)
		upkeep_step(&db.conn);
}

} // namespace

start_result start_database(const server_list *list, FILE *echo)
{
	switch (room_start(&db, list, echo)) {
	case WAIT_CONNECTED:
		return DATABASE_READY;
	case WAIT_REFUSED:
		return DATABASE_REFUSED;
	default:
		return DATABASE_STOPPED;
	}
}

void abandon_database()
{
	room_abandon(&db);
}

const char *server_error()
{
	return db.servers.error;
}

const char *statement_error()
{
	return db.conn.error;
}

const char *submit_statement(const statement *s)
{
	const char *error = room_submit(&db, s);
	between_transactions();
	return error;
}

void sync_statements()
{
	room_commit(&db);
	between_transactions();
}

void place_reached(const char *place)
{
	room_place_reached(&db, place);
	between_transactions();
}

void write_out_echo()
{
	room_write_out(&db);
	between_transactions();
}

void keep_place_in(const char *places, const char *kept, const char *host, const char *source)
{
	keep_place_in(&db.tail, &db.conn, places, kept, host, source);
	// The statements read back at start stand in the kept table already:
	// the first transaction adds only those kept after them.
	db.kept_at_start = kept_mark();
}

void startup_purge(const char *table)
{
	// "=NULL" is never true in SQL: the purge removes no row. It is kept
	// as the statement that every start has always sent, failing as it
	// always did (no such table, column or right). The server is sent it
	// with LIMIT 0, which it answers without reading a row: as written it
	// scans and locks the whole table, which on millions of rows runs past
	// the read timeout, and waits for any row another writer holds.
	char stmt[256], sent[256 + 16];
	snprintf(stmt, sizeof stmt, "DELETE FROM %s WHERE newmsg_id=NULL;", table);
	snprintf(sent, sizeof sent, "DELETE FROM %s WHERE newmsg_id=NULL LIMIT 0", table);
	if (mysql_query(db.conn.m, sent) != 0)
		fprintf(db.echo, "Query: \"%s\" failed ! %s\n", stmt, mysql_error(db.conn.m));
	mysql_commit(db.conn.m);
	fputs("mxledger connected to MySQL !\n", stderr);
}

void learn_row_order(const char *table)
{
	char stmt[TABLE_NAME_MAX + 64];
	snprintf(stmt, sizeof stmt, "SELECT row_id FROM %s LIMIT 0", table);
	presence p = row_returned(db.conn.m, stmt);
	// Only a table without the column is sent the statements of old:
	// one the user may not read is taken to be the schema's.
	narrow_to_newest = !(p == PRESENCE_UNKNOWN && mysql_errno(db.conn.m) == ER_BAD_FIELD_ERROR);
	mysql_commit(db.conn.m);
}

bool newest_row_only()
{
	return narrow_to_newest;
}

// Whether `table` answers a SELECT of `columns`; standard error says why
// not, naming it as the `kind` table.
static bool table_usable(const char *kind, const char *table, const char *columns)
{
	char stmt[TABLE_NAME_MAX + 300];
	snprintf(stmt, sizeof stmt, "SELECT %s FROM %s LIMIT 0", columns, table);
	bool usable = row_returned(db.conn.m, stmt) != PRESENCE_UNKNOWN;
	if (!usable)
		fprintf(stderr, "mxledger cannot use the %s table %s: %s\n", kind, table,
		        mysql_error(db.conn.m));
	mysql_commit(db.conn.m);
	return usable;
}

bool check_events_table(const char *events)
{
	if (!narrow_to_newest) {
		fputs("mxledger: the delivery table has no row_id column, which the events "
		      "table needs\n",
		        stderr);
		return false;
	}
	return table_usable("events", events,
	        "delivery_row, queue_id, record_hash, log_time, recipient, orig_to, relay, delay, "
	        "dsn, status, reason");
}

bool events_keep_next_hop(const char *events)
{
	// A table made before the column was added goes on without it.
	char stmt[TABLE_NAME_MAX + 64];
	snprintf(stmt, sizeof stmt, "SELECT next_queue_id FROM %s LIMIT 0", events);
	bool has = row_returned(db.conn.m, stmt) != PRESENCE_UNKNOWN;
	mysql_commit(db.conn.m);
	return has;
}

bool check_summary_table(const char *summary)
{
	return table_usable("summary", summary,
	        "delivery_row, logged_at, outcome, recount, counted_hour, counted_outcome, "
	        "counted_sender, counted_recipient, counted_bytes");
}

bool check_hours_table(const char *hours)
{
	return table_usable("hours", hours,
	        "side, hour, domain, messages, delivered, deferred, bounced, expired, refused, "
	        "pending, bytes");
}

unsigned long escape_value(char *to, const char *from, unsigned long length)
{
	// Without a connection (given up at start) the statements are only
	// reported, never sent.
	return escape_for(&db.conn, to, from, length);
}

namespace {

// "WHERE host='h' AND source='s'" with both escaped.
void place_where(const char *host, const char *source, char *out, size_t size)
{
	char h[2 * 255 + 1], src[2 * 4096 + 1];
	mysql_real_escape_string(db.conn.m, h, host, strnlen(host, 255));
	mysql_real_escape_string(db.conn.m, src, source, strnlen(source, 4096));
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
	if (mysql_query(db.conn.m, stmt) != 0 || !(res = mysql_store_result(db.conn.m))) {
		statement_failed();
		return mysql_errno(db.conn.m) == ER_NO_SUCH_TABLE ? PLACE_NO_TABLE : PLACE_FAILED;
	}
	MYSQL_ROW row = mysql_fetch_row(res);
	place_load found = row && row[0] ? PLACE_FOUND : PLACE_ABSENT;
	if (found == PLACE_FOUND)
		snprintf(place, PLACE_MAX, "%s", row[0]);
	mysql_free_result(res);
	// The SELECT opened a transaction; its snapshot must not outlive it.
	mysql_commit(db.conn.m);
	return found;
}

bool store_first_place(const char *table, const char *host, const char *source, const char *place)
{
	static char stmt[2 * (4096 + PLACE_MAX) + 1024];
	char h[2 * 255 + 1], src[2 * 4096 + 1], p[2 * PLACE_MAX + 1];
	mysql_real_escape_string(db.conn.m, h, host, strnlen(host, 255));
	mysql_real_escape_string(db.conn.m, src, source, strnlen(source, 4096));
	mysql_real_escape_string(db.conn.m, p, place, strnlen(place, PLACE_MAX - 1));
	snprintf(stmt, sizeof stmt,
	        "INSERT INTO %s (host, source, position) VALUES('%s', '%s', '%s')", table, h, src,
	        p);
	if (mysql_query(db.conn.m, stmt) != 0 || mysql_commit(db.conn.m) != 0) {
		statement_failed();
		mysql_rollback(db.conn.m);
		return false;
	}
	return true;
}

namespace {

// One row of the kept table, as the statement it keeps: its columns, or
// for a row of an earlier version (no kind), its text.
bool kept_row(MYSQL_ROW row, const unsigned long *len, statement_buffers *b)
{
	if (!row[4])
		return false;
	if (!row[2])
		return legacy_statement(std::string_view(row[4], len[4]), narrow_to_newest, b);
	statement_kind kind;
	if (!kind_of_name(std::string_view(row[2], len[2]), &kind) || !row[3] ||
	        len[3] >= sizeof b->queue_id || len[4] >= sizeof b->sql ||
	        (row[5] && len[5] >= sizeof b->text) || (row[6] && len[6] >= sizeof b->check))
		return false;
	clear_statement(b);
	snprintf(b->queue_id, sizeof b->queue_id, "%s", row[3]);
	snprintf(b->sql, sizeof b->sql, "%s", row[4]);
	snprintf(b->text, sizeof b->text, "%s", row[5] ? row[5] : row[4]);
	if (row[6])
		snprintf(b->check, sizeof b->check, "%s", row[6]);
	b->s = statement{kind, b->queue_id, b->text, b->sql, row[6] ? b->check : nullptr};
	return true;
}

} // namespace

bool load_kept(const char *kept, const char *host, const char *source)
{
	static char stmt[2 * 4096 + 1024];
	char where[2 * 4096 + 600];
	place_where(host, source, where, sizeof where);
	long long oldest =
	        static_cast<long long>(time(nullptr)) - static_cast<long long>(KEPT_SECONDS);
	snprintf(stmt, sizeof stmt,
	        "SELECT serial, kept_at, kind, queue_id, statement, echo_text, presence_check "
	        "FROM %s %s AND kept_at >= %lld ORDER BY serial",
	        kept, where, oldest);
	MYSQL_RES *res = nullptr;
	if (mysql_query(db.conn.m, stmt) != 0 || !(res = mysql_store_result(db.conn.m))) {
		statement_failed();
		if (mysql_errno(db.conn.m) == ER_BAD_FIELD_ERROR)
			snprintf(db.conn.error, sizeof db.conn.error,
			        "%s lacks the columns of this version: add them as "
			        "upgrade-1.3.0.sql does",
			        kept);
		return false;
	}
	// Each keeps the age it had: its time on the steady clock is set back.
	double now = monotonic_seconds();
	long long wall = static_cast<long long>(time(nullptr));
	static statement_buffers b;
	while (MYSQL_ROW row = mysql_fetch_row(res)) {
		unsigned long *len = mysql_fetch_lengths(res);
		if (!row[0] || !row[1] || !kept_row(row, len, &b))
			continue;
		double age = double(wall - strtoll(row[1], nullptr, 10));
		restore_kept(b.s, now - age, strtoul(row[0], nullptr, 10));
	}
	mysql_free_result(res);
	snprintf(stmt, sizeof stmt, "DELETE FROM %s %s AND kept_at < %lld", kept, where, oldest);
	if (mysql_query(db.conn.m, stmt) != 0 || mysql_commit(db.conn.m) != 0) {
		statement_failed();
		mysql_rollback(db.conn.m);
		return false;
	}
	return true;
}

void close_database()
{
	room_commit(&db);
	close_connection(&db.conn);
}
