// The statements of the open transaction. Each statement is copied here
// before it is sent, so that when the transaction is undone (the server
// went away, or a conflict rolled it back) the whole of it can be sent
// again, in order, on the next server that answers. After a commit that
// was cut off while the server ran it, the transaction may stand: its
// INSERTs are then sent again only where their row is missing, so no row
// is doubled (UPDATEs and DELETEs set fixed values and may run twice).
#include <cstring>
#include <stdio_ext.h>
#include <string_view>

#include "connection.h"
#include "database.h"
#include "kept.h"
#include "ledger.h"
#include "stop.h"

namespace {

// While input is waiting, statements are grouped in one transaction: a
// commit waits for the log to reach the disk (and, on a Galera cluster,
// for the other nodes), so one commit for many statements is what lets a
// backlog be caught up. The reader commits whenever it is about to wait;
// these bound a transaction while input keeps coming.
constexpr int GROUP_MAX = 500; // statements in one transaction
constexpr double GROUP_SECONDS = 0.2; // age of a transaction's first statement
constexpr int CONFLICT_TRIES = 5; // sends of a transaction that keeps conflicting
constexpr int GROUP_ENTRIES = 1024; // room for GROUP_MAX and the kept statements they bring
constexpr size_t GROUP_BYTES = 1 << 20;

struct group_entry {
	size_t offset; // the text in group_text, with its string end
	bool rejected; // reported failed: not sent again
	bool replayed; // a kept statement, sent after its INSERT: never kept again
};

group_entry group[GROUP_ENTRIES];
int group_count;
char group_text[GROUP_BYTES];
size_t group_used;
double group_started; // when its first statement was sent
bool maybe_applied; // a commit of this transaction was cut off: it may stand
unsigned long kept_at_start; // the kept list's mark before this transaction
int conflicts;
bool abandoned; // a stop signal ended a wait: every statement fails from now on
FILE *echo;
bool echo_dropped; // statements given up on a stop: their echo is not written

const char *text_of(int i)
{
	return group_text + group[i].offset;
}

void report_failed(int i)
{
	fprintf(echo, "Query: \"%s\" failed ! %s\n", text_of(i), database_error());
}

void clear_group()
{
	group_count = 0;
	group_used = 0;
	maybe_applied = false;
	conflicts = 0;
	kept_at_start = kept_mark();
}

// The transaction is lost for good: every statement in it but `skip`
// (which its caller reports) is reported failed on the echo.
void give_up_group(int skip)
{
	for (int i = 0; i < group_count; i++)
		if (i != skip && !group[i].rejected)
			report_failed(i);
	clear_group();
}

bool group_full()
{
	return group_count >= GROUP_MAX ||
	        (group_count > 0 && monotonic_seconds() - group_started >= GROUP_SECONDS);
}

// Sends statement `i`. Pickup's sender record (the update without size)
// may come after the queue manager's, which carries the size: it must not
// replace that sender, so it is sent on the condition that the size is
// not there yet. `keep` tells whether an UPDATE or DELETE found no row to
// change and is to be kept for its INSERT.
send_outcome send_statement(int i, bool *keep)
{
	static char guarded[STMT_SIZE + 32];
	const char *text = text_of(i);
	bool guard = is_sender_without_size(text);
	if (guard) {
		size_t len = strlen(text);
		if (len > 0 && text[len - 1] == ';')
			len--;
		snprintf(guarded, sizeof guarded, "%.*s AND bytes IS NULL;", int(len), text);
	}
	unsigned long long matched = 0;
	send_outcome r = send_one(guard ? guarded : text, &matched);
	*keep = r == SENT && matched == 0 && !is_insert(text) && !group[i].replayed;
	// Found nothing: no row yet, or a row whose sender stands.
	if (*keep && guard)
		*keep = update_row_present(text) == ROW_ABSENT;
	return r;
}

// Sends the statements before `upto` again, in a new transaction.
send_outcome resend(int upto)
{
	for (int i = 0; i < upto; i++) {
		if (group[i].rejected)
			continue;
		bool insert = is_insert(text_of(i));
		if (maybe_applied && insert) {
			presence p = insert_row_present(text_of(i));
			if (p == PRESENCE_UNKNOWN)
				return SERVER_GONE;
			if (p == ROW_PRESENT)
				continue;
		}
		bool keep;
		send_outcome r = send_statement(i, &keep);
		if (r == REJECTED) {
			group[i].rejected = true;
			report_failed(i);
		} else if (r != SENT) {
			return r;
		} else if (keep && !maybe_applied) {
			keep_statement(text_of(i), monotonic_seconds());
		}
	}
	return SENT;
}

// Brings back the transaction that `why` undid: waits for a server (or,
// after a conflict, rolls back) and sends its statements before `upto`
// again. False when it is given up, its statements but `skip` reported
// failed: a stop signal came while waiting, or the conflicts went on.
bool recover(send_outcome why, int upto, int skip)
{
	for (;;) {
		if (why == CONFLICT) {
			if (++conflicts >= CONFLICT_TRIES) {
				give_up_group(skip);
				return false;
			}
			rollback_all();
		} else if (!hold_for_server()) {
			if (keeping_place()) {
				// The records wait in the log: the next start reads
				// them again from the committed place, so nothing is
				// reported, and the run ends.
				clear_group();
				abandoned = true;
				echo_dropped = true;
				__fpurge(echo);
				return false;
			}
			give_up_group(skip);
			abandoned = true;
			// The signal is answered: the rest of the input is read
			// without the database, and a further signal ends the run.
			stop_requested = 0;
			return false;
		}
		// The cut-off commit must have stood or failed for good before
		// its rows are looked for.
		if (maybe_applied)
			settle_lost_session();
		// What the undone transaction kept is kept anew as it is sent.
		forget_kept_since(kept_at_start);
		why = resend(upto);
		if (why == SENT)
			return true;
	}
}

// Commits the transaction, bringing it back as often as it is undone; a
// transaction given up has been reported. A source that keeps its place
// sends the place and the kept statements' changes last (see place.cpp).
void commit_group()
{
	bool keeping = keeping_place();
	bool committed = false;
	while ((group_count > 0 || (keeping && place_pending())) && !abandoned) {
		send_outcome r = keeping ? send_place_tail(kept_at_start) : SENT;
		if (r == SENT)
			r = commit_all();
		if (r == SENT) {
			hold_ended();
			committed = true;
			break;
		}
		if (r == LOST_IN_COMMIT) {
			maybe_applied = true;
			r = SERVER_GONE;
		} else if (r == REJECTED) {
			r = CONFLICT; // a commit the server refuses is undone: send it again
		}
		if (!recover(r, group_count, -1))
			return;
	}
	clear_group();
	// Sources that keep their place commit between records: the echo
	// in hand is that of the records now committed.
	if (keeping && committed) {
		place_committed();
		fflush(echo);
	}
}

// A copy of `stmt` at the end of the transaction; its index. A full
// transaction is committed first.
int add_to_group(const char *stmt, bool replayed)
{
	size_t size = strlen(stmt) + 1;
	if (group_count == GROUP_ENTRIES || group_used + size > sizeof group_text)
		commit_group();
	if (group_count == 0) {
		group_started = monotonic_seconds();
		kept_at_start = kept_mark();
	}
	memcpy(group_text + group_used, stmt, size);
	group[group_count] = {group_used, false, replayed};
	group_used += size;
	return group_count++;
}

void replay_kept(std::string_view insert);

// Sends statement `i` of the transaction: null, or the error text when it
// was refused or given up.
const char *send_entry(int i)
{
	while (!abandoned) {
		bool keep;
		send_outcome r = send_statement(i, &keep);
		if (r == SENT) {
			hold_ended();
			std::string_view s = text_of(i);
			if (is_insert(s))
				replay_kept(s);
			else if (keep)
				keep_statement(s, monotonic_seconds());
			return nullptr;
		}
		if (r == REJECTED) {
			group[i].rejected = true;
			return database_error();
		}
		if (!recover(r, i, i))
			break;
	}
	return database_error();
}

// The statements kept for the queue ID of `insert` follow it, in the order
// they came; they are not echoed again.
void replay_kept(std::string_view insert)
{
	// Copies: adding to the transaction may commit it and reuse its text.
	char id[2 * RECORD_MAX + 1], stmt[STMT_SIZE];
	std::string_view qid = statement_queue_id(insert);
	if (qid.size() >= sizeof id)
		return;
	memcpy(id, qid.data(), qid.size());
	qid = std::string_view(id, qid.size());
	unsigned long serial;
	while (const char *k = take_kept(qid, monotonic_seconds(), &serial)) {
		snprintf(stmt, sizeof stmt, "%s", k);
		// Added first: a full transaction committed by the adding must not
		// take the kept row away without the statement that replays it.
		int j = add_to_group(stmt, true);
		// One kept before this transaction has a row to remove with it.
		if (serial < kept_at_start)
			note_taken(serial);
		if (send_entry(j))
			fprintf(echo, "Query: \"%s\" failed ! %s\n", stmt, database_error());
	}
}

} // namespace

void transaction_echo(FILE *out)
{
	echo = out;
}

void abandon_database()
{
	abandoned = true;
	// The signal is answered, as while holding: the input is read to its
	// end, and a further signal ends the run.
	stop_requested = 0;
}

const char *submit_statement(const char *statement)
{
	if (abandoned)
		return database_error();
	// The refusal's own text: a commit that follows and fails overwrites
	// the last failure's.
	static char refusal[512];
	int i = add_to_group(statement, false);
	const char *error = send_entry(i);
	if (error) {
		snprintf(refusal, sizeof refusal, "%s", error);
		error = refusal;
	}
	if (!keeping_place() && group_full())
		commit_group();
	return error;
}

void place_reached(const char *text)
{
	note_place(text);
	// The echo of a transaction must fit its buffer until the commit.
	if (group_full() || __fpending(echo) > ECHO_BUFFER - ECHO_RECORD_MAX)
		commit_group();
}

void write_out_echo()
{
	commit_group();
	if (echo_dropped)
		__fpurge(echo);
	else
		fflush(echo);
}

void sync_statements()
{
	commit_group();
}
