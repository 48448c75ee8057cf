// The records of a message's arrival: the client that handed it in, its
// message-id (which creates its row), its envelope sender and size (which
// fill the row in), and a reject (which marks it as not delivered).
#include <cstring>
#include <sys/time.h>

#include "ledger.h"

namespace {

struct sender_parts {
	const char *user;
	const char *domain;
};

// The envelope sender of a field that holds "from=<", split in place.
sender_parts split_sender(char *field)
{
	if (contains(field, "<>"))
		return {"null", "null"};
	char *user = after_first(field, '<');
	char *at = strchr(user, '@');
	if (!at) {
		// Without a domain only the closing character goes, whatever it is.
		cut_last(user);
		return {user, "null"};
	}
	*at = '\0';
	char *domain = at + 1;
	cut_last(domain);
	cut_trailing(domain, ">,", 1);
	return {user, domain};
}

// The size text of a size field: "size=1234," gives 1234.
char *size_text(char *field)
{
	char *size = contains(field, "size=") ? field + 5 : field;
	size_t len = strlen(size);
	if (len > 0 && size[len - 1] == ',')
		size[len - 1] = '\0';
	return size;
}

// True when a token after the sender field begins with "status=" and
// names one: the queue manager's record of what became of the whole
// message ("from=<s>, status=expired, returned to sender").
bool names_status(char **tok, int n)
{
	for (int i = 7; i < n; i++)
		if (strncmp(tok[i], "status=", 7) == 0 && tok[i][7] != '\0' && tok[i][7] != ',')
			return true;
	return false;
}

} // namespace

handler_result handle_sender(record_tokens *t, const ledger_env *env, statement_buffers *out)
{
	char **tok = t->rule;
	int n = t->rule_n;
	bool field_is_7 = n >= 8 && contains(tok[7], "from=");
	char *field = field_is_7 ? tok[7] : tok[6];
	fprintf(env->out, "This is from line for %s\n", tok[5]);
	cut_last(tok[5]);
	if (!contains(field, "from=<"))
		return ABANDONED;
	sender_parts s = split_sender(field);
	// A record that ends with its sender field has no size field.
	char *size = !field_is_7 && n >= 8 ? size_text(tok[7]) : nullptr;
	if (size)
		fprintf(env->out, "Bytes used = %s\n", size);
	fprintf(env->out, "Delivery id = %s, Sender User = %s, Sender Domain = %s\n", tok[5],
	        s.user, s.domain);

	sql_scratch q;
	const char *user = sql_value(env, &q, s.user);
	const char *domain = sql_value(env, &q, s.domain);
	const char *qid = sql_value(env, &q, tok[5]);
	bool status = names_status(tok, n);
	if (size) {
		snprintf(out->text, STMT_SIZE,
		        "UPDATE %s SET sender_user='%s', sender_domain='%s', bytes='%s' "
		        "WHERE delivery_id_text='%s';",
		        env->table, user, domain, sql_value(env, &q, size), qid);
		made_statement(out, STMT_UPDATE, qid, env);
		return status ? TOOK_EXPIRY : TOOK_SENDER;
	}
	snprintf(out->text, STMT_SIZE,
	        "UPDATE %s SET sender_user='%s', sender_domain='%s' WHERE delivery_id_text='%s';",
	        env->table, user, domain, qid);
	// Pickup's record (the update without size) may come after the queue
	// manager's, which carries the size: it must not replace that sender.
	// Sent as "SET sender_user=IF(bytes IS NULL, 'u', sender_user), ...",
	// it still matches its row when the sender stands, so that no row
	// found means no row yet.
	char guarded[STMT_SIZE + 128];
	snprintf(guarded, sizeof guarded,
	        "UPDATE %s SET sender_user=IF(bytes IS NULL, '%s', sender_user), "
	        "sender_domain=IF(bytes IS NULL, '%s', sender_domain) WHERE delivery_id_text='%s';",
	        env->table, user, domain, qid);
	made_statement(out, STMT_UPDATE, qid, env, guarded);
	return status ? TOOK_EXPIRY : TOOK_SENDER;
}

// A client record names the SMTP client that handed a message in. The
// delivery table has no column for it, so it yields no statement: only the
// common tail's empty query line.
handler_result handle_client(record_tokens *, const ledger_env *, statement_buffers *)
{
	return HANDLED;
}

handler_result handle_message_id(record_tokens *t, const ledger_env *env, statement_buffers *out)
{
	char **tok = t->rule;
	cut_last(tok[5]);
	char *msg_id = after_first(tok[6], '=');
	fprintf(env->out, "New message id [%s] with queue ID [%s]\n", msg_id, tok[5]);
	timeval now;
	gettimeofday(&now, nullptr);
	sql_scratch q;
	const char *id = sql_value(env, &q, msg_id), *qid = sql_value(env, &q, tok[5]);
	snprintf(out->text, STMT_SIZE,
	        "INSERT INTO %s (time_stamp,msg_id_text, delivery_id_text) "
	        "VALUES('%ld', '%s', '%s')",
	        env->table, long(now.tv_sec), id, qid);
	// After a commit that was cut off, the row is looked for by all that
	// the INSERT wrote before it is sent again.
	snprintf(out->check, sizeof out->check,
	        "SELECT 1 FROM %s WHERE (time_stamp,msg_id_text, delivery_id_text) = "
	        "('%ld', '%s', '%s') LIMIT 1",
	        env->table, long(now.tv_sec), id, qid);
	made_statement(out, STMT_INSERT, qid, env);
	return HANDLED;
}

handler_result handle_reject(record_tokens *t, const ledger_env *env, statement_buffers *out)
{
	char **tok = t->rule;
	cut_last(tok[5]);
	fprintf(env->out, "This is reject line for %s\n", tok[5]);
	sql_scratch q;
	const char *qid = sql_value(env, &q, tok[5]);
	snprintf(out->text, STMT_SIZE,
	        "UPDATE %s SET delivery_success='%s' WHERE delivery_id_text='%s';", env->table,
	        "no", qid);
	made_statement(out, STMT_UPDATE, qid, env);
	return TOOK_REJECT;
}
