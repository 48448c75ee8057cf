// mxledger: postfix log records into SQL statements on the delivery table.
// Headers here: ledger.h declares the record logic, which runs without a
// server (tokeniser, escaping, handlers, dispatcher, line reader); each
// resource that main wires to it has its own header (config.h, database.h).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

// One record: at most 1023 bytes of a log line and the string end.
constexpr size_t RECORD_MAX = 1023;
// Every token that a 1023-byte record can hold (a byte and a space, repeated).
constexpr int TOKENS_MAX = (RECORD_MAX + 1) / 2;
// A table name: database "." table, each part at most 64 characters.
constexpr size_t TABLE_NAME_MAX = 64 + 1 + 64;
// Room for escaped values: each value may double when escaped, and the values
// of one statement are disjoint pieces of one record plus short fixed texts.
constexpr size_t SCRATCH_SIZE = 2 * (RECORD_MAX + 16) + 16;
// The longest statement: its format text, two table names and escaped
// values (a delivery event names its queue ID twice).
constexpr size_t STMT_SIZE = 512 + 2 * TABLE_NAME_MAX + 2 * SCRATCH_SIZE;
// The longest queue ID of a next hop that an event keeps (postfix's are
// at most 16 characters).
constexpr size_t NEXT_HOP_MAX = 64;

// Writes an escaped copy of from[0..length) to `to` (room for 2 * length + 1
// bytes) and returns its length, as the client library's escaping calls do.
typedef unsigned long (*sql_escape_fn)(char *to, const char *from, unsigned long length);

// What a statement is to the database side, said where it is made: the
// database side sends, keeps and checks statements by their kind and
// queue ID, never by reading their text.
enum statement_kind {
	STMT_INSERT, // a message's row, made by its message-id record
	STMT_UPDATE, // a change of the message's row (sender, recipient, reject)
	STMT_HANDOVER, // the DELETE of a message handed on under a new queue ID
	STMT_EVENT, // a delivery attempt's row, which names its message's row
	STMT_REMOVAL, // postfix removed the message: a mark kept, never sent
	STMT_SUMMARY, // the message's summary row, worked out from its row and events
};

// One statement. The texts are strings of their own; `sql` is `text`
// itself when the server gets the statement as it was made.
struct statement {
	statement_kind kind;
	const char *queue_id; // the queue ID it names, escaped as in its text
	const char *text; // as made: the query line and a failure line show it
	const char *sql; // as the server gets it (narrowed to the newest row, guarded)
	const char *check; // an INSERT's or event's query that returns a row when
	        // its row stands (after a commit that was cut off); else null
};

// Submits one statement right after its query line was echoed (a removal
// has none); returns null, or an error text to report at once. (A failure
// known only later is put into the echo after that query line by the
// submitter.)
typedef const char *(*sql_submit_fn)(const statement *s);

struct ledger_env;
// Handles one record (1 to RECORD_MAX bytes, no newline), changing it in place.
typedef void (*record_fn)(char *record, const ledger_env *env);

// What the reader, the handlers and the common tail work with besides the
// record: where the echo goes and where records and statements go.
struct ledger_env {
	FILE *out; // the echo: messages, query lines, failure reports
	const char *table; // the delivery table's name, put unquoted into statements
	sql_escape_fn escape; // makes a log value safe between single quotes
	sql_submit_fn submit; // sends a statement to the server
	void (*sync)(); // makes every statement submitted so far durable
	record_fn dispatch; // where the line reader hands each record
	// The table that gets a row for each delivery attempt; null for none.
	const char *events_table;
	// The table that gets a row for each message (its log time and
	// outcome); null for none. Set only with events_table.
	const char *summary_table;
	// The hourly counts are kept (from the summaries): a sender record
	// marks its message's summary to be counted again.
	bool hours;
	// The delivery table has row_id: a change for a short queue ID goes to
	// the newest row of the ID only (postfix gives such IDs again).
	bool newest_row_only;
	// Seconds that a source with nothing to read waits before it writes
	// the echo out again (which gives the upkeep of the tables its turn);
	// null: a second.
	double (*idle_wait)();
	// The events table has next_queue_id: an attempt that handed the
	// message to another postfix keeps the queue ID it got there.
	bool next_hop;
};

// env->idle_wait's answer, or a second without it.
double idle_wait_seconds(const ledger_env *env);

// --- tokens.cpp: the tokeniser and the in-place cuts the handlers make.

// Splits `record` at spaces in place; tokens[0..n) point into it and
// tokens[n] is null. Returns n. `tokens` has room for TOKENS_MAX + 1 entries.
int tokenize(char *record, char **tokens);
// True when `needle` occurs anywhere in `s` (case-sensitive).
bool contains(const char *s, const char *needle);
// Overwrites the last character of `s` with the string end; "" stays "".
void cut_last(char *s);
// Cuts characters of `set` from the end of `s` while `s` holds more than `keep`.
void cut_trailing(char *s, const char *set, size_t keep = 0);
// The text after the first `c` in `s`, or null when there is none.
char *after_first(char *s, char c);
// The length of the valid UTF-8 sequence at the start of `s` (no
// overlong form, surrogate or code point past U+10FFFF), or 0.
size_t utf8_length(std::string_view s);
// True when `token` begins with an RFC 3339 date and time, YYYY-MM-DDTHH:MM:SS.
bool is_rfc3339_stamp(const char *token);
// The length of a domain as the hourly counts keep it: its first 255
// bytes, whole characters.
size_t domain_key_length(std::string_view domain);

// --- logtime.cpp

// Seconds since the epoch at which `record` was logged, by its time stamp:
// an RFC 3339 stamp as it says (local time without an offset), a
// traditional one ("Mar 14 00:06:33", local time) in the year that puts it
// last before `now`, a day's grace allowed. False when the record begins
// with neither.
bool logged_seconds(const char *record, long long now, long long *seconds);

// --- sql_scratch.cpp: escaped values for statements, in one scratch buffer.

struct sql_scratch {
	char buf[SCRATCH_SIZE];
	size_t used = 0;
};
// An escaped copy of `value` inside `s`, valid while `s` lives.
const char *sql_value(const ledger_env *env, sql_scratch *s, const char *value);

// --- dispatch.cpp: a record's tokens, as the record has them and as the
// dispatch rules number them.

// The rules count tokens as the traditional syslog layout has them ("Mar
// 14 00:06:33 host postfix/qmgr[812]: ..."): month, day and time, then the
// host, the tag in token 4. An RFC 3339 record ("2023-03-14T00:06:33.1+01:00
// host postfix/qmgr[812]: ...") holds those three in one token, so the rules
// see it through two empty tokens in front: its token k is their token k + 2.
struct record_tokens {
	char **own; // the record's tokens, null after the last
	int own_n;
	char **rule; // the same tokens as the rules number them
	int rule_n;
	char *slot[2 + TOKENS_MAX + 1]; // two slots in front of the record's own tokens
};
// Tokenises `record` in place into `t` (see tokenize) and numbers its
// tokens for the rules.
void split_record(char *record, record_tokens *t);

// The statement that a handler makes, in buffers of its own: `s` points
// into them once made_statement has been called.
struct statement_buffers {
	char text[STMT_SIZE];
	char sql[STMT_SIZE + 256];
	char check[STMT_SIZE + 64];
	char queue_id[SCRATCH_SIZE];
	statement s;
};
// Empties `b`: no statement.
void clear_statement(statement_buffers *b);
// Completes the statement whose text is in b->text: its kind, its queue ID
// (escaped), and the text the server gets: an UPDATE, DELETE or event for
// a short queue ID goes to the ID's newest row only when the table has
// row_id (`server_text`, when given, is the server's text before that).
void made_statement(statement_buffers *b, statement_kind kind, const char *queue_id,
        const ledger_env *env, const char *server_text = nullptr);
// True for postfix's long queue IDs (enable_long_queue_ids): time and
// inode number in letters and digits, with a 'z' between them; never
// given to another message. Short IDs are upper-case hexadecimal, and
// are given again once their message is removed.
bool is_long_queue_id(std::string_view queue_id);

// --- arrival.cpp and recipient.cpp: the handlers. Each gets the record's
// tokens (and reads them as the rules number them), the environment and
// the empty statement buffers, and says what it took the record for.

enum handler_result {
	ABANDONED, // the common tail does not run
	HANDLED, // a record of no further interest
	TOOK_ATTEMPT, // a delivery attempt to a recipient (the message's UPDATE)
	TOOK_EXPIRY, // the queue manager's status of the whole message ("expired")
	TOOK_NOTICE, // the bounce daemon's notice to the sender
	TOOK_REMOVAL, // postfix removed the message ("ID: removed")
	TOOK_REJECT, // a reject of the message ("reject: ...")
	TOOK_SENDER, // the message's sender and size
};
typedef handler_result (*record_handler)(
        record_tokens *t, const ledger_env *env, statement_buffers *out);

handler_result handle_sender(record_tokens *t, const ledger_env *env, statement_buffers *out);
handler_result handle_client(record_tokens *t, const ledger_env *env, statement_buffers *out);
handler_result handle_message_id(record_tokens *t, const ledger_env *env, statement_buffers *out);
handler_result handle_reject(record_tokens *t, const ledger_env *env, statement_buffers *out);
handler_result handle_recipient(record_tokens *t, const ledger_env *env, statement_buffers *out);

// --- events.cpp: a row for each delivery attempt, when env->events_table
// names a table.

// The event of `record` (as read, before its handler cut it), which its
// handler took as `took`, into `out`: an INSERT ... SELECT that reads the
// message's row_id from the delivery table; its status word into
// `status`. False when the record is no delivery attempt.
bool event_statement(const char *record, handler_result took, const ledger_env *env,
        statement_buffers *out, char *status, size_t status_size);

// --- summary.cpp: a row for each message, when env->summary_table names
// a table.

enum summary_cause {
	SUMMARY_ARRIVAL, // the message-id record: the message's log time
	SUMMARY_OUTCOME, // an attempt of `status`, a reject ("reject") or a hand-over
	// ("gone"): its outcome
	SUMMARY_TOUCH, // a sender record: counted again, nothing else changes
};
// The upsert of the summary row of `record`'s message (the record as read,
// before its handler cut it), `now` being the time of reading; false when
// the record has no time stamp or changes no outcome.
bool summary_statement(const char *record, summary_cause cause, const char *status,
        const ledger_env *env, long long now, statement_buffers *out);

// --- dispatch.cpp: one record to the server.

// The handler that the dispatch rules pick, or default_echo; null when the
// record is not a postfix record and is ignored.
record_handler choose_handler(const record_tokens *t);
// Echoes the record's own tokens, whatever its layout; says whether the
// record is the bounce daemon's notice or a removal.
handler_result default_echo(record_tokens *t, const ledger_env *env, statement_buffers *out);
// Splits the record, dispatches it, and runs the common tail unless the
// handler abandoned it.
void dispatch_record(char *record, const ledger_env *env);

// --- line_reader.cpp

// The echo's buffer (echo.h): the reader writes it out only after a commit,
// so the buffer must hold the echo of every record of a transaction. The
// reader commits and writes out before the echo held comes within
// ECHO_RECORD_MAX of the end, the most that one record can add (its
// handler's lines, its query lines and failure reports with the server's
// text: a delivery event and a message's summary add a second and a
// third statement); the failure lines of a whole packet have room of their
// own.
constexpr size_t ECHO_BUFFER = 1 << 18;
constexpr size_t ECHO_RECORD_MAX = 4 * RECORD_MAX + 6 * STMT_SIZE + 1024;

// Reads descriptor `fd` to its end (end of file, a read error, a NUL byte or
// a stop signal) and hands every record to env->dispatch as soon as its
// newline arrives. Before it waits for input, and at its end, the
// statements are made durable and then the echo is written out, so that
// the echo never runs ahead of the table.
void read_records(int fd, const ledger_env *env);
