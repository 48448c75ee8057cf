// The dispatcher: numbers a record's tokens as the rules count them, picks
// the handler of a postfix record by the markers in tokens 6 and 7, then
// the common tail echoes and submits its statement.
#include <cstring>
#include <ctime>

#include "ledger.h"

namespace {

char no_text[1]; // the empty tokens in front of an RFC 3339 record

bool is_postfix_record(char **tok, int n)
{
	return n >= 5 && (contains(tok[4], "postfix") || contains(tok[4], "vmailer"));
}

void common_tail(const statement_buffers *b, const ledger_env *env)
{
	fprintf(env->out, "Query: \"%s\" !\n", b->text);
	if (b->text[0] == '\0')
		return;
	if (const char *error = env->submit(&b->s))
		fprintf(env->out, "Query: \"%s\" failed ! %s\n", b->text, error);
}

} // namespace

void split_record(char *record, record_tokens *t)
{
	t->own = t->slot + 2;
	t->own_n = tokenize(record, t->own);
	bool shifted = t->own_n > 0 && is_rfc3339_stamp(t->own[0]);
	t->slot[0] = t->slot[1] = no_text;
	t->rule = shifted ? t->slot : t->own;
	t->rule_n = shifted ? t->own_n + 2 : t->own_n;
}

record_handler choose_handler(const record_tokens *t)
{
	char **tok = t->rule;
	int n = t->rule_n;
	if (!is_postfix_record(tok, n))
		return nullptr;
	if (n >= 7 && contains(tok[6], "from="))
		return handle_sender;
	if (n >= 8 && contains(tok[7], "from="))
		return handle_sender;
	if (n <= 6)
		return default_echo;
	if (contains(tok[6], "client="))
		return handle_client;
	if (contains(tok[6], "message-id="))
		return handle_message_id;
	if (contains(tok[6], "to="))
		return handle_recipient;
	if (contains(tok[6], "reject:"))
		return handle_reject;
	return default_echo;
}

handler_result default_echo(record_tokens *t, const ledger_env *env, statement_buffers *)
{
	for (int i = 0; i < t->own_n; i++) {
		if (i > 0)
			putc(' ', env->out);
		fputs(t->own[i], env->out);
	}
	putc('\n', env->out);
	if (t->rule_n == 7 && strcmp(t->rule[6], "removed") == 0)
		return TOOK_REMOVAL;
	return contains(t->rule[4], "/bounce[") ? TOOK_NOTICE : HANDLED;
}

// "ID: removed": postfix is done with the message, and a short queue ID
// may be given to another one from now on. Said after the echo, which
// stays that of any record that no handler takes; a removal has no query
// line.
void note_removal(record_tokens *t, const ledger_env *env)
{
	cut_last(t->rule[5]);
	sql_scratch s;
	statement_buffers b;
	clear_statement(&b);
	made_statement(&b, STMT_REMOVAL, sql_value(env, &s, t->rule[5]), env);
	env->submit(&b.s);
}

void dispatch_record(char *record, const ledger_env *env)
{
	record_tokens t;
	statement_buffers made;
	clear_statement(&made);
	// The handlers cut the record; its event is read from it as it came.
	char original[RECORD_MAX + 1];
	if (env->events_table || env->summary_table)
		snprintf(original, sizeof original, "%s", record);
	split_record(record, &t);
	record_handler handler = choose_handler(&t);
	handler_result took = handler ? handler(&t, env, &made) : ABANDONED;
	if (took == ABANDONED)
		return;
	statement_buffers more;
	// A message handed on under a new queue ID: its summary is marked gone
	// before its row goes (the statement finds the row).
	if (env->summary_table && made.s.kind == STMT_HANDOVER) {
		clear_statement(&more);
		if (summary_statement(original, SUMMARY_OUTCOME, "gone", env,
		            (long long)time(nullptr), &more))
			common_tail(&more, env);
	}
	common_tail(&made, env);
	bool attempt = false;
	char status[32] = "";
	if (env->events_table) {
		clear_statement(&more);
		attempt = event_statement(original, took, env, &more, status, sizeof status);
		if (attempt)
			common_tail(&more, env);
	}
	// The message's summary: its log time with its INSERT, its outcome
	// after each attempt and a reject; with the hourly counts, its sender
	// counted again.
	bool arrival = made.s.kind == STMT_INSERT && made.text[0] != '\0';
	bool sender = env->hours && took == TOOK_SENDER;
	if (env->summary_table && (arrival || attempt || sender || took == TOOK_REJECT)) {
		clear_statement(&more);
		summary_cause cause = arrival ? SUMMARY_ARRIVAL
		        : sender              ? SUMMARY_TOUCH
		                              : SUMMARY_OUTCOME;
		if (summary_statement(original, cause, took == TOOK_REJECT ? "reject" : status, env,
		            (long long)time(nullptr), &more))
			common_tail(&more, env);
	}
	if (took == TOOK_REMOVAL)
		note_removal(&t, env);
}
