// mxledger: postfix log records into SQL statements on the delivery table.
// Headers here: ledger.h declares the record logic, which runs without a
// server (tokeniser, escaping, handlers, dispatcher, line reader); each
// resource that main wires to it has its own header (config.h, database.h).
#pragma once

#include <cstddef>
#include <cstdio>

// One record: at most 1023 bytes of a log line and the string end.
constexpr size_t RECORD_MAX = 1023;
// Every token that a 1023-byte record can hold (a byte and a space, repeated).
constexpr int TOKENS_MAX = (RECORD_MAX + 1) / 2;
// A table name: database "." table, each part at most 64 characters.
constexpr size_t TABLE_NAME_MAX = 64 + 1 + 64;
// Room for escaped values: each value may double when escaped, and the values
// of one statement are disjoint pieces of one record plus short fixed texts.
constexpr size_t SCRATCH_SIZE = 2 * (RECORD_MAX + 16) + 16;
// The longest statement: its format text, the table name and escaped values.
constexpr size_t STMT_SIZE = 256 + TABLE_NAME_MAX + SCRATCH_SIZE;

// Writes an escaped copy of from[0..length) to `to` (room for 2 * length + 1
// bytes) and returns its length, as the client library's escaping calls do.
typedef unsigned long (*sql_escape_fn)(char *to, const char *from, unsigned long length);
// Submits one statement; returns null on success, else the server's error text.
typedef const char *(*sql_submit_fn)(const char *statement);

// What the handlers and the common tail work with besides the record.
struct ledger_env {
	FILE *out; // the echo: messages, query lines, failure reports
	const char *table; // the delivery table's name, put unquoted into statements
	sql_escape_fn escape; // makes a log value safe between single quotes
	sql_submit_fn submit; // sends a statement to the server
	void (*sync)(); // makes every statement submitted so far durable
};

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

// --- sql_scratch.cpp: escaped values for statements, in one scratch buffer.

struct sql_scratch {
	char buf[SCRATCH_SIZE];
	size_t used = 0;
};
// An escaped copy of `value` inside `s`, valid while `s` lives.
const char *sql_value(const ledger_env *env, sql_scratch *s, const char *value);

// --- sender_client_msgid_reject.cpp and recipient.cpp: the handlers. Each gets the tokens, the
// token count, the environment and the zeroed statement buffer (STMT_SIZE).

enum handler_result { HANDLED, ABANDONED };

handler_result handle_sender(char **tok, int n, const ledger_env *env, char *stmt);
handler_result handle_client(char **tok, int n, const ledger_env *env, char *stmt);
handler_result handle_message_id(char **tok, int n, const ledger_env *env, char *stmt);
handler_result handle_reject(char **tok, int n, const ledger_env *env, char *stmt);
handler_result handle_recipient(char **tok, int n, const ledger_env *env, char *stmt);

// --- dispatch.cpp: one record from the line reader to the server.

typedef handler_result (*record_handler)(char **tok, int n, const ledger_env *env, char *stmt);
// The handler that the dispatch rules pick, or default_echo; null when the
// record is not a postfix record and is ignored.
record_handler choose_handler(char **tok, int n);
handler_result default_echo(char **tok, int n, const ledger_env *env, char *stmt);
// True when `token` begins with an RFC 3339 date and time, YYYY-MM-DDTHH:MM:SS.
bool is_rfc3339_stamp(const char *token);
// Tokenises, dispatches, and runs the common tail unless the handler abandoned.
// A record that begins with an RFC 3339 stamp is seen by the dispatch rules
// and the handlers as if the stamp were the three tokens month, day and time.
void dispatch_record(char *record, const ledger_env *env);

// --- line_reader.cpp

// The echo's buffer: the reader writes it out only after a commit, so the
// buffer must hold the echo of every record of a transaction. The reader
// commits and writes out before the echo comes within ECHO_RECORD_MAX of
// the end, the most that one record can add (its handler's lines, its query
// line and a failure report with the server's text).
constexpr size_t ECHO_BUFFER = 1 << 18;
constexpr size_t ECHO_RECORD_MAX = 4 * RECORD_MAX + 2 * STMT_SIZE + 1024;

// Reads descriptor `fd` to its end (end of file, a read error, a NUL byte or
// a stop signal) and hands every record to dispatch_record as soon as its
// newline arrives. Before it waits for input, and at its end, the
// statements are made durable and then the echo is written out, so that
// the echo never runs ahead of the table.
void read_records(int fd, const ledger_env *env);
