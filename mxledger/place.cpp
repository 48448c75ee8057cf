// The tail of a transaction, statement by statement.
#include "place.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "kept.h"
#include "stop.h"

namespace {

constexpr size_t TAIL_STATEMENT = 1 << 18; // one statement of the tail at most

// One statement in the making, and where it goes when done.
struct tail_builder {
	place_tail *t;
	const connection *c;
	tail_emit emit;
	void *context;
	size_t used;
};

char stmt[TAIL_STATEMENT];

void flush_stmt(tail_builder *b)
{
	if (b->used > 0)
		b->emit(b->context, stmt, b->used);
	b->used = 0;
}

void append(tail_builder *b, const char *text)
{
	size_t n = strlen(text);
	memcpy(stmt + b->used, text, n);
	b->used += n;
	stmt[b->used] = '\0';
}

// Appends `value` escaped and quoted, or NULL for none.
void append_value(tail_builder *b, const char *value)
{
	if (!value) {
		append(b, "NULL");
		return;
	}
	append(b, "'");
	b->used += escape_for(b->c, stmt + b->used, value, strlen(value));
	append(b, "'");
}

// One row of the kept statements' table, as a value list of a REPLACE:
// the statement's fields each in a column of its own, its text as made
// only where the server's differs.
void add_kept_row(void *context, const statement *kept, unsigned long serial)
{
	auto *b = static_cast<tail_builder *>(context);
	char head[2 * 4096 + 2 * 255 + 160];
	const char *sql = kept->sql ? kept->sql : kept->text;
	bool own_text = strcmp(sql, kept->text) != 0;
	size_t len = strlen(kept->queue_id) + strlen(sql) + (own_text ? strlen(kept->text) : 0) +
	        (kept->check ? strlen(kept->check) : 0);
	// The escaped texts may double; the head and the row's end come too.
	size_t need = sizeof head + 2 * len + 32;
	if (b->used > 0 && b->used + need >= sizeof stmt)
		flush_stmt(b);
	if (b->used == 0) {
		snprintf(head, sizeof head,
		        "REPLACE INTO %s (host, source, serial, kept_at, kind, queue_id, statement, "
		        "echo_text, presence_check) VALUES",
		        b->t->kept_table);
		append(b, head);
	} else {
		append(b, ",");
	}
	snprintf(head, sizeof head, "('%s', '%s', %lu, %lld, '%s', ", b->t->host_value,
	        b->t->source_value, serial, static_cast<long long>(time(nullptr)),
	        kind_name(kept->kind));
	append(b, head);
	append_value(b, kept->queue_id);
	append(b, ", ");
	append_value(b, sql);
	append(b, ", ");
	append_value(b, own_text ? kept->text : nullptr);
	append(b, ", ");
	append_value(b, kept->check);
	append(b, ")");
}

void delete_taken(tail_builder *b)
{
	const place_tail *t = b->t;
	for (int i = 0; i < t->taken_count;) {
		snprintf(stmt, sizeof stmt, "DELETE FROM %s WHERE %s AND serial IN (",
		        t->kept_table, t->owner);
		b->used = strlen(stmt);
		for (int n = 0; i < t->taken_count && n < 1000; n++, i++) {
			char num[32];
			snprintf(num, sizeof num, n ? ",%lu" : "%lu", t->taken[i]);
			append(b, num);
		}
		append(b, ")");
		flush_stmt(b);
	}
}

// Kept statements that went unused (expired or crowded out) leave their
// rows behind; they are removed once they are too old to be used.
void purge_old_kept(tail_builder *b)
{
	place_tail *t = b->t;
	t->purge_sent = monotonic_seconds() - t->last_purge >= KEPT_SECONDS;
	if (!t->purge_sent)
		return;
	snprintf(stmt, sizeof stmt, "DELETE FROM %s WHERE %s AND kept_at < %lld", t->kept_table,
	        t->owner,
	        static_cast<long long>(time(nullptr)) - static_cast<long long>(KEPT_SECONDS));
	b->used = strlen(stmt);
	flush_stmt(b);
}

void update_place(tail_builder *b)
{
	const place_tail *t = b->t;
	size_t at = size_t(snprintf(stmt, sizeof stmt, "UPDATE %s SET position='", t->place_table));
	at += escape_for(b->c, stmt + at, t->place, strlen(t->place));
	snprintf(stmt + at, sizeof stmt - at, "' WHERE %s", t->owner);
	b->used = strlen(stmt);
	flush_stmt(b);
}

} // namespace

void keep_place_in(place_tail *t, const connection *c, const char *places, const char *kept,
        const char *host, const char *source)
{
	snprintf(t->place_table, sizeof t->place_table, "%s", places);
	snprintf(t->kept_table, sizeof t->kept_table, "%s", kept);
	escape_for(c, t->host_value, host, strnlen(host, 255));
	escape_for(c, t->source_value, source, strnlen(source, 4096));
	snprintf(t->owner, sizeof t->owner, "host='%s' AND source='%s'", t->host_value,
	        t->source_value);
	t->keeping = true;
	t->last_purge = monotonic_seconds();
}

void note_place(place_tail *t, const char *text)
{
	snprintf(t->place, sizeof t->place, "%s", text);
	t->pending = true;
}

void note_taken(place_tail *t, unsigned long serial)
{
	if (t->taken_count < TAKEN_MAX)
		t->taken[t->taken_count++] = serial;
}

void build_tail(
        place_tail *t, const connection *c, unsigned long kept_since, tail_emit emit, void *context)
{
	tail_builder b = {t, c, emit, context, 0};
	each_kept_since(kept_since, add_kept_row, &b);
	flush_stmt(&b);
	delete_taken(&b);
	purge_old_kept(&b);
	if (t->pending)
		update_place(&b);
}

void place_committed(place_tail *t)
{
	if (t->purge_sent)
		t->last_purge = monotonic_seconds();
	t->taken_count = 0;
	t->pending = false;
}
