// The open transaction, its packets and what becomes of each statement.
// After a commit that was cut off while the server ran it, the transaction
// may stand: its INSERTs are then sent again only where their row is
// missing, so no row is doubled (UPDATEs and DELETEs set fixed values and
// may run twice).
#include "transaction.h"

#include <cstring>
#include <string_view>

#include "echo.h"
#include "kept.h"
#include "ledger.h"
#include "stop.h"

namespace {

// Entry i's strings.
const char *made_of(const room *r, int i)
{
	return r->text + r->entry[i].made;
}

std::string_view queue_id_of(const room *r, int i)
{
	return r->text + r->entry[i].queue_id;
}

bool is_insert(const room *r, int i)
{
	return r->entry[i].kind == STMT_INSERT;
}

// Entry i as a statement, its strings in the transaction's text.
statement statement_at(const room *r, int i)
{
	const group_entry &e = r->entry[i];
	return statement{e.kind, r->text + e.queue_id, r->text + e.made, r->text + e.sql,
	        e.check ? r->text + e.check : nullptr};
}

// A statement that finds no row is kept for its message's INSERT: a
// change of the row, a hand-over, an event, a summary.
bool keeps_without_row(statement_kind kind)
{
	return kind == STMT_UPDATE || kind == STMT_HANDOVER || kind == STMT_EVENT ||
	        kind == STMT_SUMMARY;
}

void clear_group(room *r)
{
	r->count = 0;
	r->answered = 0;
	r->used = 0;
	r->maybe_applied = false;
	r->lost_server = -1;
	r->conflicts = 0;
	r->kept_at_start = kept_mark();
}

// The transaction is lost for good: every statement in it that has not
// been reported is reported failed, for `why`.
void give_up_group(room *r, const char *why)
{
	for (int i = 0; i < r->count; i++)
		if (!r->entry[i].rejected)
			echo_failure(r->entry[i].mark, made_of(r, i), why);
	clear_group(r);
}

bool group_full(const room *r)
{
	return r->count >= GROUP_MAX ||
	        (r->count > 0 && monotonic_seconds() - r->started >= GROUP_SECONDS);
}

bool packet_full(const room *r)
{
	return r->packet_count >= PACKET_MAX || r->packet_length >= PACKET_BYTES;
}

// Adds `text` (its last semicolon left out) to the packet, in `slot`.
void pack(room *r, std::string_view text, int slot)
{
	if (!text.empty() && text.back() == ';')
		text.remove_suffix(1);
	if (r->packet_count > 0)
		r->packet[r->packet_length++] = ';';
	memcpy(r->packet + r->packet_length, text.data(), text.size());
	r->packet_length += text.size();
	r->slot[r->packet_count++] = slot;
}

// Packs entry `i` unless it is not to be sent: refused before, or an
// INSERT (a message's or an event's) whose row a commit that may stand
// has made.
send_outcome pack_entry(room *r, int i)
{
	const group_entry &e = r->entry[i];
	if (e.rejected)
		return SENT;
	if (r->maybe_applied && e.check) {
		presence p = insert_row_present(&r->conn, r->text + e.check);
		if (p == PRESENCE_UNKNOWN)
			return SERVER_GONE;
		if (p == ROW_PRESENT)
			return SENT;
	}
	pack(r, r->text + e.sql, i);
	return SENT;
}

// Entry `i` ran and found `matched` rows: an UPDATE or DELETE that found
// none is kept for its INSERT.
void entry_ran(room *r, int i, unsigned long long matched)
{
	const group_entry &e = r->entry[i];
	if (matched == 0 && !e.replayed && keeps_without_row(e.kind))
		keep_statement(statement_at(r, i), monotonic_seconds());
	r->answered = i + 1;
}

// Entry `i` was refused, with the server's text for it. The kept
// statements packed after a refused INSERT find no row now: they may be
// kept again.
void entry_refused(room *r, int i)
{
	r->entry[i].rejected = true;
	echo_failure(r->entry[i].mark, made_of(r, i), r->conn.error);
	if (is_insert(r, i))
		for (int j = i + 1; j < r->count && r->entry[j].replayed; j++)
			r->entry[j].replayed = false;
	r->answered = i + 1;
}

// True when an UPDATE or DELETE in the packet may find no row and be kept.
bool packet_may_keep(const room *r)
{
	for (int k = 0; k < r->packet_count; k++) {
		int i = r->slot[k];
		if (i >= 0 && !r->entry[i].replayed && keeps_without_row(r->entry[i].kind))
			return true;
	}
	return false;
}

// Sends the packet and settles what its answers tell. REJECTED: one entry
// was refused and reported; the entries after it did not run. A refused
// tail or COMMIT is a CONFLICT: the transaction is sent again.
send_outcome send_built_packet(room *r, bool commits)
{
	unsigned long long matched[PACKET_SLOTS];
	int ran;
	send_outcome o = send_packet(
	        &r->conn, r->packet, r->packet_length, r->packet_count, commits, matched, &ran);
	if (ran > 0)
		hold_ended(&r->servers);
	for (int k = 0; k < ran; k++)
		if (r->slot[k] >= 0)
			entry_ran(r, r->slot[k], matched[k]);
	r->packet_length = 0;
	r->packet_count = 0;
	if (o != REJECTED)
		return o;
	if (r->slot[ran] < 0)
		return CONFLICT;
	entry_refused(r, r->slot[ran]);
	return REJECTED;
}

// A statement of the tail. One that does not fit sends the packet first.
void pack_tail(void *context, const char *statement, size_t length)
{
	auto *r = static_cast<room *>(context);
	if (r->tail_outcome != SENT)
		return;
	if (r->packet_length + length + 8 > sizeof r->packet ||
	        r->packet_count + 2 > PACKET_SLOTS) {
		r->tail_outcome = send_built_packet(r, false);
		if (r->tail_outcome != SENT)
			return;
		r->answered = r->count;
	}
	pack(r, std::string_view(statement, length), SLOT_TAIL);
}

// One pass over what the server has not run: the entries in packets, with
// `commit` the tail and the COMMIT in the last one. SENT when all of it
// ran; REJECTED when an entry was refused (the pass is made again from the
// entry after it); else what undid the transaction.
send_outcome send_pass(room *r, bool commit)
{
	for (;;) {
		int next = r->answered;
		for (; next < r->count && !packet_full(r); next++)
			if (send_outcome o = pack_entry(r, next); o != SENT)
				return o;
		bool last = next == r->count;
		// The tail writes what was kept: it comes after the answers of
		// the statements that may be kept.
		if (last && commit && r->tail.keeping && packet_may_keep(r))
			last = false;
		if (last && commit) {
			r->tail_outcome = SENT;
			if (r->tail.keeping)
				build_tail(&r->tail, &r->conn, r->kept_at_start, pack_tail, r);
			if (r->tail_outcome != SENT)
				return r->tail_outcome;
			pack(r, "COMMIT", SLOT_COMMIT);
		}
		if (r->packet_count == 0)
			return SENT;
		send_outcome o = send_built_packet(r, last && commit);
		if (o != SENT)
			return o;
		r->answered = next;
		if (last)
			return SENT;
	}
}

// A stop signal ended the wait for a server.
void stopped_while_holding(room *r)
{
	r->abandoned = true;
	if (r->tail.keeping) {
		// The records wait in the log: the next start reads them again
		// from the committed place, so nothing is reported, and the run ends.
		clear_group(r);
		r->echo_dropped = true;
		echo_drop(r->echo);
		return;
	}
	give_up_group(r, r->servers.error);
	// The signal is answered: the rest of the input is read without the
	// database, and a further signal ends the run.
	stop_requested = 0;
}

// Brings back the transaction that `why` undid: waits for a server (or,
// after a conflict, rolls back), to send it again from its start. False
// when it is given up and reported: a stop signal came while waiting, or
// the conflicts went on.
bool recover(room *r, send_outcome why)
{
	r->packet_length = 0;
	r->packet_count = 0;
	if (why == CONFLICT) {
		if (++r->conflicts >= CONFLICT_TRIES) {
			give_up_group(r, r->conn.error);
			return false;
		}
		rollback_open(&r->conn);
	} else {
		if (why == LOST_IN_COMMIT) {
			r->maybe_applied = true;
			r->lost_server = r->servers.in_use;
			r->lost_session = r->conn.session;
		}
		if (!hold_for_server(&r->servers, &r->conn, r->conn.error)) {
			stopped_while_holding(r);
			return false;
		}
	}
	// The cut-off commit must have stood or failed for good before its
	// rows are looked for.
	if (r->lost_server >= 0)
		settle_lost_session(&r->servers, r->lost_server, r->lost_session);
	r->lost_server = -1;
	// What the undone transaction kept is kept anew as it is sent.
	forget_kept_since(r->kept_at_start);
	r->answered = 0;
	return true;
}

// Sends what the server has not run, with `commit` up to the COMMIT.
// False when the transaction was given up.
bool send_pending(room *r, bool commit)
{
	while (!r->abandoned) {
		send_outcome o = send_pass(r, commit);
		if (o == SENT)
			return true;
		if (o != REJECTED && !recover(r, o))
			return false;
	}
	return false;
}

// Copies `s` to the end of `r->text`; the offset of the first string.
size_t add_strings(room *r, const statement &s)
{
	size_t start = r->used;
	const char *strings[] = {s.queue_id, s.text, s.sql ? s.sql : s.text, s.check};
	for (const char *p : strings) {
		if (!p)
			continue;
		size_t size = strlen(p) + 1;
		memcpy(r->text + r->used, p, size);
		r->used += size;
	}
	return start;
}

size_t strings_size(const statement &s)
{
	return strlen(s.queue_id) + strlen(s.text) + strlen(s.sql ? s.sql : s.text) +
	        (s.check ? strlen(s.check) + 1 : 0) + 3;
}

// A copy of `s` at the end of the transaction. A full transaction is
// committed first; false when a stop signal gave it up meanwhile.
bool add_entry(room *r, const statement &s, size_t mark, bool replayed)
{
	if (r->count == GROUP_ENTRIES || r->used + strings_size(s) > sizeof r->text)
		room_commit(r);
	if (r->abandoned)
		return false;
	// The kept mark stays where the last commit left it: what the log had
	// kept since (a removal, a statement for a removed queue ID) is this
	// transaction's to write.
	if (r->count == 0)
		r->started = monotonic_seconds();
	group_entry &e = r->entry[r->count];
	e.kind = s.kind;
	e.queue_id = add_strings(r, s);
	e.made = e.queue_id + strlen(s.queue_id) + 1;
	e.sql = e.made + strlen(s.text) + 1;
	e.check = s.check ? e.sql + strlen(s.sql ? s.sql : s.text) + 1 : 0;
	e.mark = mark;
	e.id_hash = queue_id_hash(s.queue_id);
	e.rejected = false;
	e.replayed = replayed;
	r->count++;
	return true;
}

// True when an UPDATE or DELETE for `queue_id` waits unsent: its outcome
// decides whether it is kept for the INSERT that comes now.
bool unsent_change_for(const room *r, std::string_view queue_id)
{
	unsigned h = queue_id_hash(queue_id);
	for (int i = r->answered; i < r->count; i++)
		if (r->entry[i].id_hash == h && !r->entry[i].replayed && !is_insert(r, i) &&
		        queue_id_of(r, i) == queue_id)
			return true;
	return false;
}

// A kept statement taken back that was kept before this transaction has
// a row to remove with it.
void taken_back(room *r, unsigned long serial)
{
	if (serial < r->kept_at_start)
		note_taken(&r->tail, serial);
}

// Postfix removed the message of `mark`'s queue ID: what was kept for it
// will never see its INSERT, and the statements for it in the transaction
// that find no row are not to be kept; until the next INSERT for it, the
// statements for it are kept (see room_submit).
void removed(room *r, const statement &mark)
{
	std::string_view queue_id = mark.queue_id;
	unsigned h = queue_id_hash(queue_id);
	for (int i = 0; i < r->count; i++)
		if (r->entry[i].id_hash == h && !is_insert(r, i) && queue_id_of(r, i) == queue_id)
			r->entry[i].replayed = true;
	unsigned long serial;
	while (take_kept(queue_id, monotonic_seconds(), &serial))
		taken_back(r, serial);
	keep_statement(mark, monotonic_seconds(), true);
}

// Copies of a kept statement's strings, which adding to the transaction
// may overwrite in the kept ring.
struct statement_copy {
	char queue_id[SCRATCH_SIZE], text[STMT_SIZE], sql[STMT_SIZE + 256], check[STMT_SIZE + 64];
	statement s;
};

void copy_statement(const statement &from, statement_copy *to)
{
	snprintf(to->queue_id, sizeof to->queue_id, "%s", from.queue_id);
	snprintf(to->text, sizeof to->text, "%s", from.text);
	snprintf(to->sql, sizeof to->sql, "%s", from.sql ? from.sql : from.text);
	snprintf(to->check, sizeof to->check, "%s", from.check ? from.check : "");
	to->s = statement{
	        from.kind, to->queue_id, to->text, to->sql, from.check ? to->check : nullptr};
}

// The statements kept for the queue ID of an INSERT follow it, in the
// order they came; they are not echoed again. The removal mark ends.
void add_kept_after(room *r, std::string_view queue_id, size_t mark)
{
	// Copies: adding to the transaction may commit it and reuse its text.
	char id[SCRATCH_SIZE];
	if (queue_id.size() >= sizeof id)
		return;
	memcpy(id, queue_id.data(), queue_id.size());
	queue_id = std::string_view(id, queue_id.size());
	static statement_copy copy;
	unsigned long serial;
	while (const statement *k = take_kept(queue_id, monotonic_seconds(), &serial)) {
		if (k->kind == STMT_REMOVAL) {
			taken_back(r, serial);
			continue;
		}
		copy_statement(*k, &copy);
		// Added first: a full transaction committed by the adding must not
		// take the kept row away without the statement that replays it.
		if (!add_entry(r, copy.s, mark, true))
			return;
		taken_back(r, serial);
	}
}

} // namespace

start_wait room_start(room *r, const server_list *list, FILE *echo)
{
	r->servers.list = list;
	r->echo = echo;
	clear_group(r);
	return wait_at_start(&r->servers, &r->conn);
}

const char *room_submit(room *r, const statement *s)
{
	std::string_view id = s->queue_id;
	if (s->kind == STMT_REMOVAL) {
		if (!r->abandoned && !is_long_queue_id(id))
			removed(r, *s);
		return nullptr;
	}
	size_t mark = echo_mark(r->echo);
	bool insert = s->kind == STMT_INSERT;
	// The statement of a record of the queue ID's next message, come
	// before its INSERT: it waits for that INSERT, as one that finds no row.
	if (!r->abandoned && !id.empty() && !insert && !is_long_queue_id(id) &&
	        is_removed(id, monotonic_seconds())) {
		keep_statement(*s, monotonic_seconds(), true);
		return nullptr;
	}
	// A change for the queue ID of an INSERT must have found its row or
	// not (and been kept) before the kept statements are taken.
	if (insert && !r->abandoned && unsent_change_for(r, id))
		send_pending(r, false);
	if (r->abandoned || !add_entry(r, *s, mark, false))
		return r->servers.error;
	if (insert)
		add_kept_after(r, id, mark);
	// A full transaction goes with its COMMIT in the last packet.
	if (!r->tail.keeping && group_full(r))
		room_commit(r);
	else if (r->count - r->answered >= PACKET_MAX)
		send_pending(r, false);
	return nullptr;
}

void room_commit(room *r)
{
	bool keeping = r->tail.keeping;
	if (r->abandoned || (r->count == 0 && !(keeping && r->tail.pending)))
		return;
	if (!send_pending(r, true))
		return;
	clear_group(r);
	// Sources that keep their place commit between records: the echo in
	// hand is that of the records now committed.
	if (keeping) {
		place_committed(&r->tail);
		echo_write_out(r->echo);
	}
}

void room_place_reached(room *r, const char *place)
{
	note_place(&r->tail, place);
	// The echo of a transaction must fit its buffer until the commit.
	if (group_full(r) || echo_held(r->echo) > ECHO_BUFFER - ECHO_RECORD_MAX)
		room_commit(r);
}

void room_write_out(room *r)
{
	room_commit(r);
	if (r->echo_dropped)
		echo_drop(r->echo);
	else
		echo_write_out(r->echo);
}

void room_abandon(room *r)
{
	r->abandoned = true;
	// The signal is answered, as while holding: the input is read to its
	// end, and a further signal ends the run.
	stop_requested = 0;
}
