// The summary of each message, when mysql_table_delivery_summary names a
// table: one row per delivery row, with the time postfix logged the
// message's message-id (mxledger's own time stamp is when it wrote the
// row, which for a backlog read after an outage is the same minute for
// all) and its outcome, for mxledger-web's searches by date and outcome.
// Each statement is an upsert that reads the message's row by its queue
// ID: it finds no row, and is kept, where the message's INSERT has not
// come yet, and sent again it gives the same row. Each marks the row for
// the hourly counts to take again (recount).
#include <cstring>

#include "ledger.h"

namespace {

// The outcome after an attempt of `status`, from the outcome before it
// (on a new row: from nothing). A bounce or an expiry ends it; a deferral
// makes the message wait, until a recipient deferred last is sent: then
// another recipient whose last attempt was deferred may still wait, which
// the message's events tell (read only then).
struct outcome_change {
	const char *status, *first, *then;
};
const outcome_change CHANGES[] = {
        {"bounced", "'bounced'", "'bounced'"},
        {"expired", "'expired'", "IF(outcome='bounced', outcome, 'expired')"},
        {"deferred", "'deferred'", "IF(outcome IN ('bounced', 'expired'), outcome, 'deferred')"},
        {"sent", "'delivered'",
                "IF(outcome IN ('bounced', 'expired'), outcome, IF(outcome='deferred' AND EXISTS "
                "(SELECT 1 FROM %1$s e WHERE e.delivery_row=%2$s.delivery_row AND "
                "e.status='deferred' AND NOT EXISTS (SELECT 1 FROM %1$s f WHERE "
                "f.delivery_row=e.delivery_row AND f.recipient=e.recipient AND "
                "f.event_id>e.event_id AND f.status<>'notice')), 'deferred', 'delivered'))"},
        // A reject counts where no attempt does.
        {"reject", "'not delivered'", "IF(outcome='pending', 'not delivered', outcome)"},
        // Handed on under a new queue ID: the copy is a message of its
        // own, and this one is gone once the hourly counts let it go.
        {"gone", "'gone'", "'gone'"},
};

} // namespace

bool summary_statement(const char *record, summary_cause cause, const char *status,
        const ledger_env *env, long long now, statement_buffers *out)
{
	const outcome_change *change = nullptr;
	for (const outcome_change &c : CHANGES)
		if (cause == SUMMARY_OUTCOME && strcmp(c.status, status) == 0)
			change = &c;
	// Other attempts (a notice, an address probe) change nothing.
	if (cause == SUMMARY_OUTCOME && !change)
		return false;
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
	// The newest row of the queue ID (the table has row_id, as the events
	// need): a long ID, never given again, has one only.
	const char *newest = is_long_queue_id(qid) ? "" : " ORDER BY d.row_id DESC LIMIT 1";
	int len;
	if (cause == SUMMARY_ARRIVAL) {
		// A message has no attempt yet when its message-id comes, but for
		// those kept until now, which came with summaries of their own:
		// only the time is set where the row is there.
		len = snprintf(out->text, STMT_SIZE,
		        "INSERT INTO %s (delivery_row, logged_at, outcome) SELECT d.row_id, %lld, "
		        "IF(d.delivery_success='no', 'not delivered', 'pending') FROM %s d WHERE "
		        "d.delivery_id_text='%s'%s ON DUPLICATE KEY UPDATE logged_at=VALUES(logged_at), "
		        "recount=1",
		        env->summary_table, logged, env->table, id, newest);
	} else if (cause == SUMMARY_TOUCH) {
		len = snprintf(out->text, STMT_SIZE,
		        "INSERT INTO %s (delivery_row, logged_at, outcome) SELECT d.row_id, %lld, "
		        "IF(d.delivery_success='no', 'not delivered', 'pending') FROM %s d WHERE "
		        "d.delivery_id_text='%s'%s ON DUPLICATE KEY UPDATE recount=1",
		        env->summary_table, logged, env->table, id, newest);
	} else {
		char then[1024];
		snprintf(then, sizeof then, change->then, env->events_table, env->summary_table);
		// An attempt's time stands only for a row made before the
		// message's own summary (one from before the table was there).
		len = snprintf(out->text, STMT_SIZE,
		        "INSERT INTO %s (delivery_row, logged_at, outcome) SELECT d.row_id, %lld, %s FROM "
		        "%s d WHERE d.delivery_id_text='%s'%s ON DUPLICATE KEY UPDATE outcome=%s, recount=1",
		        env->summary_table, logged, change->first, env->table, id, newest, then);
	}
	if (len <= 0 || size_t(len) >= STMT_SIZE)
		return false;
	made_statement(out, STMT_SUMMARY, id, env);
	return true;
}
