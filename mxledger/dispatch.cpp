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

void dispatch_record(char *record, const ledger_env *env)
{
	// Two slots in front of the record's own tokens: an RFC 3339 record
	// fills them with empty tokens, so that its host and tag stand where
	// the traditional layout has them (token k counts as token k + 2).
	static char no_text[1];
	static char *slots[2 + TOKENS_MAX + 1];
	static char stmt[STMT_SIZE];
	memset(stmt, 0, sizeof stmt);
	char **own = slots + 2;
	int own_n = tokenize(record, own);
	char **tok = own;
	int n = own_n;
	if (own_n > 0 && is_rfc3339_stamp(own[0])) {
		no_text[0] = '\0';
		slots[0] = slots[1] = no_text;
		tok = slots;
		n = own_n + 2;
	}
	record_handler handler = choose_handler(tok, n);
	if (handler == default_echo) // the record as it came, not the shifted view
		tok = own, n = own_n;
	if (handler && handler(tok, n, env, stmt) == HANDLED)
		common_tail(stmt, env);
}
