// What a source that keeps its place commits with the rows: the place
// itself, and the statements kept for a later INSERT, so that a kill at
// any instant loses none of them. Every transaction ends with its "tail":
// the kept statements that it added (REPLACE, so that a tail sent twice
// after a cut-off commit does no harm), the rows of those that it took
// back out (DELETE), and the UPDATE of the place row. The tail is built
// anew whenever the transaction is sent, from what is kept at that time.
#include <cstring>
#include <ctime>

#include "connection.h"
#include "database.h"
#include "kept.h"
#include "source.h"
#include "stop.h"

namespace {

// Kept statements taken back in one transaction: each is one of its
// statements, of which it holds at most 1024.
constexpr int TAKEN_MAX = 1024;
constexpr size_t TAIL_STATEMENT = 1 << 18; // one statement of the tail at most

bool keeping;
char place_table[TABLE_NAME_MAX + 1], kept_table[TABLE_NAME_MAX + 1];
char owner[64 + 2 * (255 + 4096)]; // "host='h' AND source='s'", escaped
char host_value[2 * 255 + 1], source_value[2 * 4096 + 1];
char place[PLACE_MAX];
bool pending; // a place reached since the last commit
unsigned long taken[TAKEN_MAX];
int taken_count;
double last_purge;
bool purge_sent; // the tail of this transaction holds the purge

char stmt[TAIL_STATEMENT];
size_t stmt_used;
send_outcome outcome;

// Sends the statement built so far; the first failure is kept.
void flush_stmt()
{
	if (stmt_used == 0)
		return;
	unsigned long long matched = 0;
	if (outcome == SENT)
		outcome = send_one(stmt, &matched);
	stmt_used = 0;
}

void append(const char *text, size_t n)
{
	memcpy(stmt + stmt_used, text, n);
	stmt_used += n;
	stmt[stmt_used] = '\0';
}

void append(const char *text)
{
	append(text, strlen(text));
}

// One row of the kept statements' table, as a value list of a REPLACE.
void add_kept_row(const char *kept, unsigned long serial)
{
	char head[2 * 4096 + 2 * 255 + 128];
	size_t len = strlen(kept);
	// The escaped text may double; the head and the row's end come too.
	size_t need = sizeof head + 2 * len + 8;
	if (stmt_used > 0 && stmt_used + need >= sizeof stmt)
		flush_stmt();
	if (stmt_used == 0) {
		snprintf(head, sizeof head,
		        "REPLACE INTO %s (host, source, serial, kept_at, statement) VALUES",
		        kept_table);
		append(head);
	} else {
		append(",");
	}
	snprintf(head, sizeof head, "('%s', '%s', %lu, %lld, '", host_value, source_value, serial,
	        static_cast<long long>(time(nullptr)));
	append(head);
	stmt_used += escape_value(stmt + stmt_used, kept, len);
	append("')");
}

void delete_taken()
{
	for (int i = 0; i < taken_count;) {
		snprintf(stmt, sizeof stmt, "DELETE FROM %s WHERE %s AND serial IN (", kept_table,
		        owner);
		stmt_used = strlen(stmt);
		for (int n = 0; i < taken_count && n < 1000; n++, i++) {
			char num[32];
			snprintf(num, sizeof num, n ? ",%lu" : "%lu", taken[i]);
			append(num);
		}
		append(")");
		flush_stmt();
	}
}

// Kept statements that went unused (expired or crowded out) leave their
// rows behind; they are removed once they are too old to be used.
void purge_old_kept()
{
	purge_sent = monotonic_seconds() - last_purge >= KEPT_SECONDS;
	if (!purge_sent)
		return;
	snprintf(stmt, sizeof stmt, "DELETE FROM %s WHERE %s AND kept_at < %lld", kept_table, owner,
	        static_cast<long long>(time(nullptr)) - static_cast<long long>(KEPT_SECONDS));
	stmt_used = strlen(stmt);
	flush_stmt();
}

void update_place()
{
	size_t at = size_t(snprintf(stmt, sizeof stmt, "UPDATE %s SET position='", place_table));
	at += escape_value(stmt + at, place, strlen(place));
	snprintf(stmt + at, sizeof stmt - at, "' WHERE %s", owner);
	stmt_used = strlen(stmt);
	flush_stmt();
}

} // namespace

void keep_place_in(const char *places, const char *kept, const char *host, const char *source)
{
	snprintf(place_table, sizeof place_table, "%s", places);
	snprintf(kept_table, sizeof kept_table, "%s", kept);
	escape_value(host_value, host, strnlen(host, 255));
	escape_value(source_value, source, strnlen(source, 4096));
	snprintf(owner, sizeof owner, "host='%s' AND source='%s'", host_value, source_value);
	keeping = true;
	last_purge = monotonic_seconds();
}

bool keeping_place()
{
	return keeping;
}

void note_place(const char *text)
{
	snprintf(place, sizeof place, "%s", text);
	pending = true;
}

bool place_pending()
{
	return pending;
}

void note_taken(unsigned long serial)
{
	if (taken_count < TAKEN_MAX)
		taken[taken_count++] = serial;
}

send_outcome send_place_tail(unsigned long kept_since)
{
	outcome = SENT;
	stmt_used = 0;
	each_kept_since(kept_since, add_kept_row);
	flush_stmt();
	delete_taken();
	purge_old_kept();
	if (pending)
		update_place();
	return outcome;
}

void place_committed()
{
	if (purge_sent)
		last_purge = monotonic_seconds();
	taken_count = 0;
	pending = false;
}
