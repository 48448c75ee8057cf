// The kept statements live in two rings: one of entries, oldest first, and
// one of text, laid end to end and wrapping to the start when a text does
// not fit before the end. Adding drops the oldest entries that stand in
// the way; a taken entry stays as a dead slot until it is the oldest. An
// entry's text holds the statement's strings one after the other: its
// queue ID, its text as made, the server's text (when it differs) and its
// check (when it has one).
#include "kept.h"

#include <cstdio>
#include <cstring>

namespace {

struct kept_entry {
	double time;
	unsigned long serial; // counts every statement ever kept
	size_t offset, length; // the strings, each with its string end
	size_t id_length; // the queue ID, first of them
	unsigned hash; // of the queue ID, to pass most entries by quickly
	statement_kind kind;
	bool own_sql; // the server's text is a string of its own
	bool has_check;
	bool live;
	bool sticky; // kept for what the log says: a transaction sent anew keeps it
};

kept_entry entries[KEPT_MAX];
int oldest, count;
char text[KEPT_BYTES];
unsigned long serials;
// Live entries by the low bits of their queue ID's hash. Every INSERT
// looks for statements kept for its ID, and every UPDATE for its ID's
// removal mark; most IDs have neither, and the list is full of the marks
// of recent messages, so the answer is mostly had without a walk.
constexpr unsigned BUCKETS = 1 << 16;
unsigned short live_in[BUCKETS];
statement taken; // what take_kept returned last

kept_entry &nth(int i)
{
	return entries[(oldest + i) % KEPT_MAX];
}

void end_entry(kept_entry &e)
{
	if (e.live)
		live_in[e.hash % BUCKETS]--;
	e.live = false;
}

void drop_oldest()
{
	end_entry(nth(0));
	oldest = (oldest + 1) % KEPT_MAX;
	count--;
}

// Drops dead and expired entries from the old end.
void expire(double now)
{
	while (count > 0 && (!nth(0).live || now - nth(0).time > KEPT_SECONDS))
		drop_oldest();
}

bool overlaps(const kept_entry &e, size_t start, size_t length)
{
	return e.offset < start + length && start < e.offset + e.length;
}

// Where a text of `length` bytes goes, dropping the oldest entries that
// are in the way.
size_t make_room(size_t length)
{
	size_t at = 0;
	if (count > 0) {
		const kept_entry &newest = nth(count - 1);
		at = newest.offset + newest.length;
	}
	if (at + length > KEPT_BYTES)
		at = 0;
	while (count > 0 && (count == KEPT_MAX || overlaps(nth(0), at, length)))
		drop_oldest();
	return at;
}

std::string_view queue_id_of(const kept_entry &e)
{
	return std::string_view(text + e.offset, e.id_length);
}

// The statement that entry `e` holds, its strings in the ring.
statement statement_of(const kept_entry &e)
{
	const char *id = text + e.offset;
	const char *made = id + e.id_length + 1;
	const char *sql = e.own_sql ? made + strlen(made) + 1 : made;
	const char *check = e.has_check ? sql + strlen(sql) + 1 : nullptr;
	return statement{e.kind, id, made, sql, check};
}

// Appends `s` and its string end at `at`.
size_t put(size_t at, std::string_view s)
{
	memcpy(text + at, s.data(), s.size());
	text[at + s.size()] = '\0';
	return at + s.size() + 1;
}

void keep_as(const statement &s, double now, unsigned long serial, bool sticky)
{
	std::string_view id = s.queue_id, made = s.text, sql = s.sql ? s.sql : s.text;
	std::string_view check = s.check ? s.check : "";
	bool own_sql = sql != made;
	size_t length = id.size() + made.size() + 2 + (own_sql ? sql.size() + 1 : 0) +
	        (s.check ? check.size() + 1 : 0);
	if (id.empty() || id == "NOQUEUE" || length > KEPT_BYTES)
		return;
	expire(now);
	size_t at = make_room(length);
	size_t end = put(put(at, id), made);
	if (own_sql)
		end = put(end, sql);
	if (s.check)
		put(end, check);
	kept_entry &e = entries[(oldest + count) % KEPT_MAX];
	e = {now, serial, at, length, id.size(), queue_id_hash(id), s.kind, own_sql,
	        s.check != nullptr, true, sticky};
	live_in[e.hash % BUCKETS]++;
	count++;
}

} // namespace

unsigned queue_id_hash(std::string_view queue_id)
{
	unsigned h = 2166136261u; // FNV-1a
	for (char c : queue_id)
		h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
	return h;
}

void keep_statement(const statement &s, double now, bool sticky)
{
	keep_as(s, now, serials++, sticky);
}

bool is_removed(std::string_view queue_id, double now)
{
	expire(now);
	unsigned h = queue_id_hash(queue_id);
	if (live_in[h % BUCKETS] == 0)
		return false;
	for (int i = count - 1; i >= 0; i--) {
		const kept_entry &e = nth(i);
		if (e.kind == STMT_REMOVAL && e.live && e.hash == h && queue_id_of(e) == queue_id)
			return true;
	}
	return false;
}

void restore_kept(const statement &s, double time, unsigned long serial)
{
	keep_as(s, time, serial, false);
	if (serial >= serials)
		serials = serial + 1;
}

void each_kept_since(unsigned long mark,
        void (*fn)(void *context, const statement *s, unsigned long serial), void *context)
{
	for (int i = 0; i < count; i++)
		if (nth(i).live && nth(i).serial >= mark) {
			statement s = statement_of(nth(i));
			fn(context, &s, nth(i).serial);
		}
}

const statement *take_kept(std::string_view queue_id, double now, unsigned long *serial)
{
	expire(now);
	unsigned h = queue_id_hash(queue_id);
	if (live_in[h % BUCKETS] == 0)
		return nullptr;
	for (int i = 0; i < count; i++) {
		kept_entry &e = nth(i);
		if (e.live && e.hash == h && queue_id_of(e) == queue_id) {
			end_entry(e);
			if (serial)
				*serial = e.serial;
			taken = statement_of(e);
			return &taken;
		}
	}
	return nullptr;
}

unsigned long kept_mark()
{
	return serials;
}

void forget_kept_since(unsigned long mark)
{
	for (int i = 0; i < count; i++)
		if (nth(i).serial >= mark && !nth(i).sticky)
			end_entry(nth(i));
}

int kept_count(double now)
{
	expire(now);
	int live = 0;
	for (int i = 0; i < count; i++)
		live += nth(i).live ? 1 : 0;
	return live;
}

namespace {

const char *const KIND_NAMES[] = {"insert", "update", "handover", "event", "removal", "summary"};

} // namespace

const char *kind_name(statement_kind kind)
{
	return KIND_NAMES[kind];
}

bool kind_of_name(std::string_view name, statement_kind *kind)
{
	for (size_t i = 0; i < sizeof KIND_NAMES / sizeof *KIND_NAMES; i++)
		if (name == KIND_NAMES[i]) {
			*kind = statement_kind(i);
			return true;
		}
	return false;
}
