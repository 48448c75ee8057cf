// The dispatcher: numbers a record's tokens as the rules count them, picks
// the handler of a postfix record by the markers in tokens 6 and 7, then
// the common tail echoes and submits its statement.
#include <cstring>

#include "ledger.h"

namespace {

char no_text[1]; // the empty tokens in front of an RFC 3339 record

bool is_postfix_record(char **tok, int n)
{
	return n >= 5 && (contains(tok[4], "postfix") || contains(tok[4], "vmailer"));
}

void common_tail(const char *stmt, const ledger_env *env)
{
	fprintf(env->out, "Query: \"%s\" !\n", stmt);
	if (*stmt == '\0')
		return;
	if (const char *error = env->submit(stmt))
		fprintf(env->out, "Query: \"%s\" failed ! %s\n", stmt, error);
}

} // namespace

bool is_rfc3339_stamp(const char *token)
{
	// "YYYY-MM-DDTHH:MM:SS": d stands for a digit, any other character for itself.
	const char form[] = "dddd-dd-ddTdd:dd:dd";
	for (size_t i = 0; i < sizeof form - 1; i++) {
		bool ok = form[i] == 'd' ? token[i] >= '0' && token[i] <= '9' : token[i] == form[i];
		if (!ok)
			return false;
	}
	return true;
}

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

handler_result default_echo(record_tokens *t, const ledger_env *env, char *)
{
	for (int i = 0; i < t->own_n; i++) {
		if (i > 0)
			putc(' ', env->out);
		fputs(t->own[i], env->out);
	}
	putc('\n', env->out);
	return HANDLED;
}

// "ID: removed": postfix is done with the message, and a short queue ID
// may be given to another one from now on. Said after the echo, which
// stays that of any record that no handler takes.
void note_removal(record_tokens *t, const ledger_env *env)
{
	if (!env->removed || t->rule_n != 7 || strcmp(t->rule[6], "removed") != 0)
		return;
	cut_last(t->rule[5]);
	sql_scratch s;
	env->removed(sql_value(env, &s, t->rule[5]));
}

void dispatch_record(char *record, const ledger_env *env)
{
	record_tokens t;
	char stmt[STMT_SIZE] = {};
	// The handlers cut the record; its event is read from it as it came.
	char original[RECORD_MAX + 1];
	if (env->events_table)
		snprintf(original, sizeof original, "%s", record);
	split_record(record, &t);
	record_handler handler = choose_handler(&t);
	if (!handler || handler(&t, env, stmt) != HANDLED)
		return;
	common_tail(stmt, env);
	if (env->events_table) {
		char event[STMT_SIZE];
		if (event_statement(original, handler, stmt, env, event))
			common_tail(event, env);
	}
	if (handler == default_echo)
		note_removal(&t, env);
}
