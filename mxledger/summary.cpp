// The summary of each message, when mysql_table_delivery_summary names a
// table: one row per delivery row, with the time postfix logged the
// message's message-id (mxledger's own time stamp is when it wrote the
// row, which for a backlog read after an outage is the same minute for
// all) and its outcome, for mxledger-web's searches by date and outcome.
// The outcome is worked out by the server from the message's events in
// the statement itself, so the statement sent again gives the same row,
// and it finds no row, and is kept, where its message's INSERT has not
// come yet. The row goes with its delivery row (a foreign key).
#include <cstring>

#include "ledger.h"

namespace {

// The outcome of delivery row d from its events, read once: a bounce or
// an expiry ends it; else a recipient whose last attempt was deferred
// still waits; else one that was sent delivered it. Without attempts, a
// reject's "no" stands (not delivered), or nothing happened yet (pending).
const char *const OUTCOME =
        "COALESCE((SELECT CASE WHEN MAX(e.status='bounced') THEN 'bounced' "
        "WHEN MAX(e.status='expired') THEN 'expired' "
        "WHEN MAX(e.status='deferred' AND NOT EXISTS (SELECT 1 FROM %1$s f WHERE "
        "f.delivery_row=e.delivery_row AND f.recipient=e.recipient AND f.event_id>e.event_id "
        "AND f.status<>'notice')) THEN 'deferred' WHEN MAX(e.status='sent') THEN 'delivered' "
        "END FROM %1$s e WHERE e.delivery_row=d.row_id), "
        "IF(d.delivery_success='no', 'not delivered', 'pending'))";

} // namespace

bool summary_statement(const char *record, summary_cause cause, const ledger_env *env,
        long long now, statement_buffers *out)
{
	char copy[RECORD_MAX + 1];
	snprintf(copy, sizeof copy, "%s", record);
	char *tokens[TOKENS_MAX + 1];
	int n = tokenize(copy, tokens);
	// The queue ID is token 5 as the dispatch rules number them.
	int shift = n > 0 && is_rfc3339_stamp(tokens[0]) ? 2 : 0;
	long long logged;
	if (n + shift < 7 || !logged_seconds(record, now, &logged))
		return false;
	char *qid = tokens[5 - shift];
	cut_last(qid);
	sql_scratch q;
	const char *id = sql_value(env, &q, qid);
	char outcome[2048];
	snprintf(outcome, sizeof outcome, OUTCOME, env->events_table);
	// An arrival sets the time; an attempt's time stands only for a row
	// made before the message's own summary (one kept from before the
	// table was there).
	int len = snprintf(out->text, STMT_SIZE,
	        "INSERT INTO %s (delivery_row, logged_at, outcome) SELECT d.row_id, %lld, %s FROM "
	        "(SELECT row_id, delivery_success FROM %s WHERE delivery_id_text='%s' ORDER BY "
	        "row_id DESC LIMIT 1) d ON DUPLICATE KEY UPDATE %soutcome=VALUES(outcome)",
	        env->summary_table, logged, outcome, env->table, id,
	        cause == SUMMARY_ARRIVAL ? "logged_at=VALUES(logged_at), " : "");
	if (len <= 0 || size_t(len) >= STMT_SIZE)
		return false;
	made_statement(out, STMT_SUMMARY, id, env);
	return true;
}
