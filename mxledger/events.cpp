// Delivery events: when an events table is configured, every delivery
// attempt that postfix logs (sent, deferred, bounced, expired, and the
// bounce daemon's notice to the sender) also becomes a row of its own,
// with the reason postfix gave. The row names the message by the row_id of
// the newest delivery row of its queue ID, read by the statement itself,
// so a short queue ID given again to a later message cannot mix the two.
// The statement is an INSERT ... SELECT that finds no row before the
// message's own INSERT: it is kept and sent again after it, as an UPDATE
// that finds no row is.
#include <cctype>
#include <cstring>

#include "ledger.h"

namespace {

// A piece of the record: `from` up to the first character of `stops`
// (or the end), cut in place; the rest follows the string end.
char *cut_field(char *from, const char *stops)
{
	char *end = from + strcspn(from, stops);
	if (*end != '\0')
		*end++ = '\0';
	return end;
}

// The value after `key` (" relay=", say) in `*at`, cut at the first of
// `stops`; *at moves past it. Null, and *at unchanged, when `key` is not
// there.
char *field_after(char **at, const char *key, const char *stops)
{
	char *p = strstr(*at, key);
	if (!p)
		return nullptr;
	char *value = p + strlen(key);
	*at = cut_field(value, stops);
	return value;
}

// What postfix said of the attempt: the text after the status word
// ("(250 2.0.0 Ok)", ", returned to sender"), without its separator and
// without one pair of enclosing parentheses.
char *reason_text(char *rest)
{
	while (*rest == ' ' || *rest == ',')
		rest++;
	size_t n = strlen(rest);
	if (n >= 2 && rest[0] == '(' && rest[n - 1] == ')') {
		rest[n - 1] = '\0';
		rest++;
	}
	return rest;
}

struct event {
	const char *log_time, *queue_id, *recipient, *orig_to, *relay, *delay, *dsn, *status,
	        *reason;
};

// The fields of a recipient record ("to=<r>, orig_to=<o>, relay=x,
// delay=1, delays=.., dsn=2.0.0, status=sent (...)") or of qmgr's expiry
// ("from=<s>, status=expired, returned to sender"), found in order after
// the queue ID. False when the record names no status.
bool status_fields(char *rest, event *e)
{
	static char none[1];
	e->recipient = e->orig_to = e->relay = e->delay = e->dsn = none;
	char *at = rest;
	if (strncmp(at, "to=<", 4) == 0) {
		e->recipient = at + 4;
		at = cut_field(at + 4, ">");
		if (strncmp(at, ", orig_to=<", 11) == 0) {
			e->orig_to = at + 11;
			at = cut_field(at + 11, ">");
		}
		if (char *v = field_after(&at, " relay=", ","))
			e->relay = v;
		if (char *v = field_after(&at, " delay=", ","))
			e->delay = v;
		if (char *v = field_after(&at, " dsn=", ","))
			e->dsn = v;
	}
	char *status = strstr(at, " status=");
	if (!status)
		return false;
	status += 8;
	size_t n = strcspn(status, " ,");
	char *after = status + n;
	bool more = *after != '\0';
	*after = '\0';
	e->status = status;
	e->reason = more ? reason_text(after + 1) : none;
	return *status != '\0';
}

// The bounce daemon's notice ("sender non-delivery notification: ID"):
// the whole text is its reason.
bool notice_fields(const char *tag, char *rest, event *e)
{
	static char none[1], notice[] = "notice";
	if (!contains(tag, "/bounce[") || !contains(rest, " notification: "))
		return false;
	e->recipient = e->orig_to = e->relay = e->delay = e->dsn = none;
	e->status = notice;
	e->reason = rest;
	return true;
}

// The events table holds text: a byte that is no UTF-8 would make the
// server refuse the whole row, so each becomes "?".
void replace_invalid_utf8(char *s)
{
	size_t left = strlen(s);
	while (left > 0) {
		size_t n = utf8_length(std::string_view(s, left));
		if (n == 0) {
			*s = '?';
			n = 1;
		}
		s += n;
		left -= n;
	}
}

unsigned long long record_hash(const char *record)
{
	unsigned long long h = 14695981039346656037ull; // FNV-1a, 64 bits
	for (const char *p = record; *p; p++)
		h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
	return h;
}

// The queue ID that the postfix at the other end gave a message it took
// ("250 2.0.0 Ok: queued as 4ZbK1x2yQnz3tBr"; the last one, where a
// content filter quotes the answer it got), copied into `id`; "" for an
// attempt not sent, and for an answer in another form (an LMTP server's,
// a non-postfix server's own text).
void next_hop_id(const char *status, const char *reason, char *id, size_t size)
{
	id[0] = '\0';
	if (strcmp(status, "sent") != 0)
		return;
	const char *key = "queued as ", *last = nullptr;
	for (const char *p = strstr(reason, key); p; p = strstr(p + 1, key))
		last = p;
	if (!last)
		return;
	last += strlen(key);
	size_t n = 0;
	while (isalnum(static_cast<unsigned char>(last[n])))
		n++;
	if (n == 0 || n >= size || (last[n] != '\0' && last[n] != ' ' && last[n] != ')'))
		return;
	memcpy(id, last, n);
	id[n] = '\0';
}

// An event's values, each made safe between single quotes.
struct event_values {
	const char *when, *recipient, *orig_to, *relay, *delay, *dsn, *status, *reason;
};

// The INSERT of an event into `to`, with the next hop's column when
// `next` is not null; snprintf's count.
int format_event(char *to, size_t size, const ledger_env *env, const char *id,
        unsigned long long hash, const event_values &v, const char *next)
{
	return snprintf(to, size,
	        "INSERT INTO %s (delivery_row, queue_id, record_hash, log_time, recipient, orig_to, "
	        "relay, delay, dsn, status, reason%s) SELECT row_id, '%s', %llu, '%s', '%s', '%s', "
	        "'%s', '%s', '%s', '%s', '%s'%s%s%s FROM %s WHERE delivery_id_text='%s'",
	        env->events_table, next ? ", next_queue_id" : "", id, hash, v.when, v.recipient,
	        v.orig_to, v.relay, v.delay, v.dsn, v.status, v.reason, next ? ", '" : "",
	        next ? next : "", next ? "'" : "", env->table, id);
}

} // namespace

bool event_statement(const char *record, handler_result took, const ledger_env *env,
        statement_buffers *out, char *status, size_t status_size)
{
	// A recipient record that hands the message on under a new queue ID
	// deletes its row: that hop is no delivery of the message, and its
	// handler took it for no attempt.
	if (took != TOOK_ATTEMPT && took != TOOK_EXPIRY && took != TOOK_NOTICE)
		return false;
	char copy[RECORD_MAX + 1];
	snprintf(copy, sizeof copy, "%s", record);
	char *tokens[TOKENS_MAX + 1];
	int n = tokenize(copy, tokens);
	// Tokens as the dispatch rules number them: the time stamp in 0 to 2
	// (one token in an RFC 3339 record), the tag in 4, the queue ID in 5.
	int shift = n > 0 && is_rfc3339_stamp(tokens[0]) ? 2 : 0;
	if (n + shift < 7)
		return false;
	char *time_end = tokens[2 - shift] + strlen(tokens[2 - shift]);
	const char *tag = tokens[4 - shift];
	char *qid = tokens[5 - shift];
	// The text from token 6 on, with its own spacing, for the reason.
	char text[RECORD_MAX + 1];
	snprintf(text, sizeof text, "%s", record + (tokens[6 - shift] - copy));
	replace_invalid_utf8(text);
	cut_last(qid);

	event e;
	bool found = took == TOOK_NOTICE ? notice_fields(tag, text, &e) : status_fields(text, &e);
	if (!found)
		return false;
	char when[RECORD_MAX + 1];
	snprintf(when, sizeof when, "%.*s", int(time_end - copy), record);
	replace_invalid_utf8(when);
	sql_scratch q;
	const char *id = sql_value(env, &q, qid);
	unsigned long long hash = record_hash(record);
	const event_values v = {sql_value(env, &q, when), sql_value(env, &q, e.recipient),
	        sql_value(env, &q, e.orig_to), sql_value(env, &q, e.relay),
	        sql_value(env, &q, e.delay), sql_value(env, &q, e.dsn),
	        sql_value(env, &q, e.status), sql_value(env, &q, e.reason)};
	int len = format_event(out->text, STMT_SIZE, env, id, hash, v, nullptr);
	if (len <= 0 || size_t(len) >= STMT_SIZE)
		return false;
	// The echo shows the statement as it has always been; a table with the
	// column for it gets the next hop's queue ID as well (the column and
	// the ID fit in the room beyond the statement's).
	char next[NEXT_HOP_MAX + 1], with_next[STMT_SIZE + NEXT_HOP_MAX + 32];
	if (env->next_hop) {
		next_hop_id(e.status, e.reason, next, sizeof next);
		format_event(with_next, sizeof with_next, env, id, hash, v, next);
	}
	// An event sent again after a commit that was cut off is known by its
	// queue ID and its record's hash.
	snprintf(out->check, sizeof out->check,
	        "SELECT 1 FROM %s WHERE queue_id='%s' AND record_hash=%llu LIMIT 1",
	        env->events_table, id, hash);
	made_statement(out, STMT_EVENT, id, env, env->next_hop ? with_next : nullptr);
	snprintf(status, status_size, "%s", e.status);
	return true;
}
