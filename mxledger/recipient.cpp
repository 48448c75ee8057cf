// Recipient records: what became of one recipient of a queued message. Each
// gives one UPDATE of the message's row, or a DELETE when a local relay
// handed the message on under a new queue ID.
#include <cstring>

#include "ledger.h"

namespace {

enum relay_class { RELAY_LOCAL, RELAY_VIRTUAL, RELAY_NONE, RELAY_REMOTE };

// The status token: token 10, else token 9, when it contains "status=".
// Postfix 2.3 and later write delays= and dsn= first, which moves the status
// past token 10; then the first later token that begins with "status=" is it.
char *status_token(char **tok, int n)
{
	if (n > 10 && contains(tok[10], "status="))
		return tok[10];
	if (n > 9 && contains(tok[9], "status="))
		return tok[9];
	for (int i = 11; i < n; i++)
		if (strncmp(tok[i], "status=", 7) == 0)
			return tok[i];
	return nullptr;
}

// The new queue ID of a requeued message: the token after the words
// "queued" (or "forwarded") and "as", its closing character cut.
char *requeue_id(char **tok, int n)
{
	bool queued_seen = false, as_seen = false;
	for (int i = 0; i < n; i++) {
		if (contains(tok[i], "queued") || contains(tok[i], "forwarded")) {
			queued_seen = true;
		} else if (!queued_seen) {
			continue;
		} else if (contains(tok[i], "as")) {
			as_seen = true;
		} else if (as_seen) {
			cut_last(tok[i]);
			return tok[i];
		}
	}
	return nullptr;
}

relay_class classify_relay(const char *relay)
{
	if (strcmp(relay, "local") == 0 || contains(relay, "127.0.0.1"))
		return RELAY_LOCAL;
	if (strcmp(relay, "virtual") == 0)
		return RELAY_VIRTUAL;
	if (strcmp(relay, "none") == 0)
		return RELAY_NONE;
	return RELAY_REMOTE;
}

// Prints what the relay token says of the relay and returns its class.
relay_class relay_of(char **tok, int n, FILE *out)
{
	if (n < 9 || !contains(tok[8], "relay="))
		return RELAY_REMOTE;
	char *relay = after_first(tok[8], '=');
	cut_trailing(relay, ",(");
	relay_class c = classify_relay(relay);
	bool local = c == RELAY_LOCAL || c == RELAY_VIRTUAL;
	fprintf(out,
	        local ? "I'm treating %s as a local address\n"
	              : "I'm treating %s as a remote address\n",
	        relay);
	if (c == RELAY_VIRTUAL)
		fputs(" and I'm a virtual user!\n", out);
	else if (c == RELAY_NONE)
		fputs(" but I'm a not delivered yet... error?!\n", out);
	return c;
}

} // namespace

handler_result handle_recipient(record_tokens *t, const ledger_env *env, statement_buffers *out)
{
	char **tok = t->rule;
	int n = t->rule_n;
	cut_last(tok[5]);
	if (!contains(tok[6], "to=<"))
		return ABANDONED;
	char *rcpt = after_first(tok[6], '<');

	const char *status = "";
	if (char *token = status_token(tok, n)) {
		cut_trailing(token + 7, ",)");
		status = token + 7;
	}

	bool requeued = false;
	// An orig_to token without "<" names no address: no requeue scan either.
	char *orig = n >= 8 && contains(tok[7], "orig_to=") ? after_first(tok[7], '<') : nullptr;
	if (orig) {
		cut_trailing(orig, ">,");
		fprintf(env->out, "This message was originally to %s\n", orig);
		if (contains(orig, "@"))
			rcpt = orig;
		char *new_id = requeue_id(tok, n);
		requeued = new_id != nullptr;
		if (new_id && *new_id)
			fprintf(env->out, "This message is requeued as %s\n", new_id);
	}

	const char *user = rcpt, *domain = "null";
	if (char *at = strchr(rcpt, '@')) {
		*at = '\0';
		cut_trailing(at + 1, ">,");
		domain = at + 1;
	}

	relay_class relay = relay_of(tok, n, env->out);
	const char *success = contains(status, "sent") ? "yes" : "no";
	sql_scratch q;
	const char *qid = sql_value(env, &q, tok[5]);
	bool handover = (relay == RELAY_LOCAL || relay == RELAY_VIRTUAL) && requeued;
	if (handover)
		snprintf(out->text, STMT_SIZE, "DELETE FROM %s WHERE delivery_id_text='%s'",
		        env->table, qid);
	else
		snprintf(out->text, STMT_SIZE,
		        "UPDATE %s SET delivery_user='%s', delivery_domain='%s', "
		        "delivery_success='%s' WHERE delivery_id_text='%s';",
		        env->table, sql_value(env, &q, user), sql_value(env, &q, domain), success,
		        qid);
	made_statement(out, handover ? STMT_HANDOVER : STMT_UPDATE, qid, env);

	fprintf(env->out, "This is to line for %s\n", tok[5]);
	fprintf(env->out, "Delivery id = %s, Delivery User = %s, Delivery Domain = %s\n", tok[5],
	        user, domain);
	fprintf(env->out, "Send status = %s\n", success);
	// Handed on under a new queue ID, the message was not delivered yet.
	return handover ? HANDLED : TOOK_ATTEMPT;
}
