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

const char *text_of(const room *r, int i)
{
	return r->text + r->entry[i].offset;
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
			echo_failure(r->entry[i].mark, text_of(r, i), why);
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

// Pickup's sender record (the update without size) may come after the
// queue manager's, which carries the size: it must not replace that
// sender. Sent as "SET sender_user=IF(bytes IS NULL, 'u', sender_user),
// ...", it still matches its row when the sender stands, so that no row
// found means no row yet. The values hold no blank: the separators below
// cannot occur inside them.
bool guard_sender(std::string_view s, char *out, size_t size)
{
	constexpr std::string_view user = " SET sender_user='", domain = "', sender_domain='",
	                           where = "' WHERE ";
	size_t u = s.find(user), d = s.find(domain), w = s.find(where);
	if (u == s.npos || d == s.npos || w == s.npos || !(u < d && d < w))
		return false;
	std::string_view head = s.substr(0, u), uv = s.substr(u + user.size(), d - u - user.size()),
	                 dv = s.substr(d + domain.size(), w - d - domain.size()),
	                 rest = s.substr(w + 1);
	int n = snprintf(out, size,
	        "%.*s SET sender_user=IF(bytes IS NULL, '%.*s', sender_user), "
	        "sender_domain=IF(bytes IS NULL, '%.*s', sender_domain)%.*s",
	        int(head.size()), head.data(), int(uv.size()), uv.data(), int(dv.size()), dv.data(),
	        int(rest.size()), rest.data());
	return n > 0 && size_t(n) < size;
}

// " ORDER BY row_id DESC LIMIT 1" after an UPDATE or DELETE: postfix
// reuses short queue IDs, and a statement for a queue ID is about the
// message that holds it now, whose row is the newest with that ID. (The
// server sorts the ID's rows for it: a long ID, never reused, goes
// without.)
bool narrow_to_newest(std::string_view text, char *out, size_t size)
{
	if (!text.empty() && text.back() == ';')
		text.remove_suffix(1);
	int n = snprintf(
	        out, size, "%.*s ORDER BY row_id DESC LIMIT 1", int(text.size()), text.data());
	return n > 0 && size_t(n) < size;
}

// Packs entry `i` unless it is not to be sent: refused before, or an
// INSERT (a message's or an event's) whose row a commit that may stand
// has made.
send_outcome pack_entry(room *r, int i)
{
	if (r->entry[i].rejected)
		return SENT;
	const char *text = text_of(r, i);
	if (r->maybe_applied && (is_insert(text) || is_event(text))) {
		presence p = insert_row_present(&r->conn, text);
		if (p == PRESENCE_UNKNOWN)
			return SERVER_GONE;
		if (p == ROW_PRESENT)
			return SENT;
	}
	char guarded[STMT_SIZE + 128], narrowed[STMT_SIZE + 192];
	if (is_sender_without_size(text) && guard_sender(text, guarded, sizeof guarded))
		text = guarded;
	if (r->newest_row_only && !is_insert(text) && !is_long_queue_id(statement_queue_id(text)) &&
	        narrow_to_newest(text, narrowed, sizeof narrowed))
		text = narrowed;
	pack(r, text, i);
	return SENT;
}

// Entry `i` ran and found `matched` rows: an UPDATE or DELETE that found
// none is kept for its INSERT.
void entry_ran(room *r, int i, unsigned long long matched)
{
	const char *text = text_of(r, i);
	if (matched == 0 && !r->entry[i].replayed && !is_insert(text))
		keep_statement(text, monotonic_seconds());
	r->answered = i + 1;
}

// Entry `i` was refused, with the server's text for it. The kept
// statements packed after a refused INSERT find no row now: they may be
// kept again.
void entry_refused(room *r, int i)
{
	r->entry[i].rejected = true;
	echo_failure(r->entry[i].mark, text_of(r, i), r->conn.error);
	if (is_insert(text_of(r, i)))
		for (int j = i + 1; j < r->count && r->entry[j].replayed; j++)
			r->entry[j].replayed = false;
	r->answered = i + 1;
}

// True when an UPDATE or DELETE in the packet may find no row and be kept.
bool packet_may_keep(const room *r)
{
	for (int k = 0; k < r->packet_count; k++) {
		int i = r->slot[k];
		if (i >= 0 && !r->entry[i].replayed && !is_insert(text_of(r, i)))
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

// A copy of `statement` at the end of the transaction. A full transaction
// is committed first; false when a stop signal gave it up meanwhile.
bool add_entry(room *r, const char *statement, size_t mark, bool replayed)
{
	size_t size = strlen(statement) + 1;
	if (r->count == GROUP_ENTRIES || r->used + size > sizeof r->text)
		room_commit(r);
	if (r->abandoned)
		return false;
	// The kept mark stays where the last commit left it: what the log had
	// kept since (a removal, a statement for a removed queue ID) is this
	// transaction's to write.
	if (r->count == 0)
		r->started = monotonic_seconds();
	memcpy(r->text + r->used, statement, size);
	r->entry[r->count] = {
	        r->used, mark, queue_id_hash(statement_queue_id(statement)), false, replayed};
	r->used += size;
	r->count++;
	return true;
}

// True when an UPDATE or DELETE for `queue_id` waits unsent: its outcome
// decides whether it is kept for the INSERT that comes now.
bool unsent_change_for(const room *r, std::string_view queue_id)
{
	unsigned h = queue_id_hash(queue_id);
	for (int i = r->answered; i < r->count; i++)
		if (r->entry[i].id_hash == h && !r->entry[i].replayed &&
		        statement_queue_id(text_of(r, i)) == queue_id && !is_insert(text_of(r, i)))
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

// Postfix removed the message of `queue_id`: what was kept for it will
// never see its INSERT, and the statements for it in the transaction that
// find no row are not to be kept; until the next INSERT for it, the
// statements for it are kept (see room_submit).
void removed(room *r, std::string_view queue_id)
{
	char mark[2 * RECORD_MAX + 64];
	if (!removal_mark(queue_id, mark, sizeof mark))
		return;
	unsigned h = queue_id_hash(queue_id);
	for (int i = 0; i < r->count; i++)
		if (r->entry[i].id_hash == h && !is_insert(text_of(r, i)) &&
		        statement_queue_id(text_of(r, i)) == queue_id)
			r->entry[i].replayed = true;
	unsigned long serial;
	while (take_kept(queue_id, monotonic_seconds(), &serial))
		taken_back(r, serial);
	keep_statement(mark, monotonic_seconds(), true);
}

// The statements kept for the queue ID of an INSERT follow it, in the
// order they came; they are not echoed again. The removal mark ends.
void add_kept_after(room *r, std::string_view queue_id, size_t mark)
{
	// Copies: adding to the transaction may commit it and reuse its text.
	char id[2 * RECORD_MAX + 1], statement[STMT_SIZE];
	if (queue_id.size() >= sizeof id)
		return;
	memcpy(id, queue_id.data(), queue_id.size());
	queue_id = std::string_view(id, queue_id.size());
	unsigned long serial;
	while (const char *k = take_kept(queue_id, monotonic_seconds(), &serial)) {
		if (is_removal_mark(k)) {
			taken_back(r, serial);
			continue;
		}
		snprintf(statement, sizeof statement, "%s", k);
		// Added first: a full transaction committed by the adding must not
		// take the kept row away without the statement that replays it.
		if (!add_entry(r, statement, mark, true))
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

const char *room_submit(room *r, const char *statement)
{
	size_t mark = echo_mark(r->echo);
	std::string_view id = statement_queue_id(statement);
	bool insert = is_insert(statement);
	// The statement of a record of the queue ID's next message, come
	// before its INSERT: it waits for that INSERT, as one that finds no row.
	if (!r->abandoned && !id.empty() && !insert && !is_long_queue_id(id) &&
	        is_removed(id, monotonic_seconds())) {
		keep_statement(statement, monotonic_seconds(), true);
		return nullptr;
	}
	// A change for the queue ID of an INSERT must have found its row or
	// not (and been kept) before the kept statements are taken.
	if (insert && !r->abandoned && unsent_change_for(r, id))
		send_pending(r, false);
	if (r->abandoned || !add_entry(r, statement, mark, false))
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

void room_removed(room *r, const char *queue_id)
{
	if (!r->abandoned && !is_long_queue_id(queue_id))
		removed(r, queue_id);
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
