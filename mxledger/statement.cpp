// A statement as the handlers make it: the text they formatted, and what
// the database side needs to know of it, set here once.
#include <cstdio>
#include <cstring>

#include "ledger.h"

void clear_statement(statement_buffers *b)
{
	b->text[0] = b->sql[0] = b->check[0] = b->queue_id[0] = '\0';
	b->s = statement{STMT_UPDATE, b->queue_id, b->text, b->text, nullptr};
}

void made_statement(statement_buffers *b, statement_kind kind, const char *queue_id,
        const ledger_env *env, const char *server_text)
{
	snprintf(b->queue_id, sizeof b->queue_id, "%s", queue_id);
	const char *sql = server_text ? server_text : b->text;
	// Postfix gives a short queue ID again once its message is removed: a
	// change is about the message that holds the ID now, whose row is the
	// newest with it. (The server sorts the ID's rows for that; a long ID,
	// never given again, goes without.)
	// A summary narrows its own reading of the delivery table.
	bool narrowed = kind != STMT_INSERT && kind != STMT_REMOVAL && kind != STMT_SUMMARY &&
	        env->newest_row_only && !is_long_queue_id(queue_id);
	if (narrowed) {
		size_t n = strlen(sql);
		if (n > 0 && sql[n - 1] == ';')
			n--;
		snprintf(b->sql, sizeof b->sql, "%.*s ORDER BY row_id DESC LIMIT 1", int(n), sql);
		sql = b->sql;
	} else if (sql != b->text) {
		snprintf(b->sql, sizeof b->sql, "%s", sql);
		sql = b->sql;
	}
	b->s = statement{kind, b->queue_id, b->text, sql, b->check[0] ? b->check : nullptr};
}
