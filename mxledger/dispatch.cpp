// The dispatcher: picks the handler of a postfix record by the markers in
// tokens 6 and 7, then the common tail echoes and submits its statement.
#include <cstring>

#include "ledger.h"

namespace {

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

record_handler choose_handler(char **tok, int n)
{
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

handler_result default_echo(char **tok, int n, const ledger_env *env, char *)
{
	for (int i = 0; i < n; i++) {
		if (i > 0)
			putc(' ', env->out);
		fputs(tok[i], env->out);
	}
	putc('\n', env->out);
	return HANDLED;
}

void dispatch_record(char *record, const ledger_env *env)
{
	static char *tok[TOKENS_MAX + 1];
	static char stmt[STMT_SIZE];
	memset(stmt, 0, sizeof stmt);
	int n = tokenize(record, tok);
	record_handler handler = choose_handler(tok, n);
	if (handler && handler(tok, n, env, stmt) == HANDLED)
		common_tail(stmt, env);
}
