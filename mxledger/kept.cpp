// The kept statements live in two rings: one of entries, oldest first, and
// one of text, laid end to end and wrapping to the start when a text does
// not fit before the end. Adding drops the oldest entries that stand in
// the way; a taken entry stays as a dead slot until it is the oldest.
#include "kept.h"

#include <cstdio>
#include <cstring>

namespace {

struct kept_entry {
	double time;
	unsigned long serial; // counts every statement ever kept
	size_t offset, length; // the text, with its string end
	size_t id_offset, id_length; // the queue ID inside it
	unsigned hash; // of the queue ID, to pass most entries by quickly
	bool live;
	bool sticky; // kept for what the log says: a transaction sent anew keeps it
	bool mark; // a removal mark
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

bool starts_with(std::string_view s, std::string_view prefix)
{
	return s.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view s, std::string_view suffix)
{
	return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

} // namespace

unsigned queue_id_hash(std::string_view queue_id)
{
	unsigned h = 2166136261u; // FNV-1a
	for (char c : queue_id)
		h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
	return h;
}

bool is_event(std::string_view stmt)
{
	// "INSERT INTO t (delivery_row, ...": a table name holds no blank.
	if (!starts_with(stmt, "INSERT INTO "))
		return false;
	size_t blank = stmt.find(' ', 12);
	return blank != std::string_view::npos &&
	        starts_with(stmt.substr(blank), " (delivery_row, queue_id, record_hash, ");
}

bool is_insert(std::string_view stmt)
{
	return starts_with(stmt, "INSERT INTO ") && !is_event(stmt);
}

std::string_view statement_queue_id(std::string_view stmt)
{
	// A queue ID is one token of the log record: it holds no blank, so
	// the last "', '" of an INSERT and the last " delivery_id_text='"
	// are mxledger's own, whatever the values before them hold.
	if (is_insert(stmt)) {
		size_t at = stmt.rfind("', '");
		if (at == std::string_view::npos || !ends_with(stmt, "')"))
			return {};
		return stmt.substr(at + 4, stmt.size() - 2 - (at + 4));
	}
	if (!starts_with(stmt, "UPDATE ") && !starts_with(stmt, "DELETE FROM ") &&
	        !is_removal_mark(stmt) && !is_event(stmt))
		return {};
	constexpr std::string_view where = " delivery_id_text='";
	size_t at = stmt.rfind(where);
	if (at == std::string_view::npos)
		return {};
	size_t end = ends_with(stmt, "';") ? stmt.size() - 2 : stmt.size() - 1;
	if (end < at + where.size() || stmt[end] != '\'')
		return {};
	return stmt.substr(at + where.size(), end - (at + where.size()));
}

bool is_long_queue_id(std::string_view queue_id)
{
	return queue_id.find('z') != std::string_view::npos;
}

constexpr std::string_view REMOVED = "-- removed delivery_id_text='";

bool is_removal_mark(std::string_view stmt)
{
	return starts_with(stmt, REMOVED);
}

bool removal_mark(std::string_view queue_id, char *out, size_t size)
{
	int n = snprintf(out, size, "%.*s%.*s'", int(REMOVED.size()), REMOVED.data(),
	        int(queue_id.size()), queue_id.data());
	return n > 0 && size_t(n) < size;
}

bool is_sender_without_size(std::string_view stmt)
{
	return starts_with(stmt, "UPDATE ") &&
	        stmt.find(" SET sender_user='") != std::string_view::npos &&
	        stmt.find(", bytes='") == std::string_view::npos;
}

namespace {

void keep_as(std::string_view stmt, double now, unsigned long serial, bool sticky)
{
	std::string_view id = statement_queue_id(stmt);
	if (id.empty() || id == "NOQUEUE" || stmt.size() + 1 > KEPT_BYTES)
		return;
	expire(now);
	size_t at = make_room(stmt.size() + 1);
	memcpy(text + at, stmt.data(), stmt.size());
	text[at + stmt.size()] = '\0';
	kept_entry &e = entries[(oldest + count) % KEPT_MAX];
	e = {now, serial, at, stmt.size() + 1, at + size_t(id.data() - stmt.data()), id.size(),
	        queue_id_hash(id), true, sticky, is_removal_mark(stmt)};
	live_in[e.hash % BUCKETS]++;
	count++;
}

} // namespace

void keep_statement(std::string_view stmt, double now, bool sticky)
{
	keep_as(stmt, now, serials++, sticky);
}

bool is_removed(std::string_view queue_id, double now)
{
	expire(now);
	unsigned h = queue_id_hash(queue_id);
	if (live_in[h % BUCKETS] == 0)
		return false;
	for (int i = count - 1; i >= 0; i--) {
		const kept_entry &e = nth(i);
		if (e.mark && e.live && e.hash == h &&
		        std::string_view(text + e.id_offset, e.id_length) == queue_id)
			return true;
	}
	return false;
}

void restore_kept(std::string_view stmt, double time, unsigned long serial)
{
	keep_as(stmt, time, serial, false);
	if (serial >= serials)
		serials = serial + 1;
}

void each_kept_since(unsigned long mark,
        void (*fn)(void *context, const char *stmt, unsigned long serial), void *context)
{
	for (int i = 0; i < count; i++)
		if (nth(i).live && nth(i).serial >= mark)
			fn(context, text + nth(i).offset, nth(i).serial);
}

const char *take_kept(std::string_view queue_id, double now, unsigned long *serial)
{
	expire(now);
	unsigned h = queue_id_hash(queue_id);
	if (live_in[h % BUCKETS] == 0)
		return nullptr;
	for (int i = 0; i < count; i++) {
		kept_entry &e = nth(i);
		if (e.live && e.hash == h &&
		        std::string_view(text + e.id_offset, e.id_length) == queue_id) {
			end_entry(e);
			if (serial)
				*serial = e.serial;
			return text + e.offset;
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
