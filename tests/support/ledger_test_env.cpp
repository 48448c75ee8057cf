/*
 * Sets up a ledger_env whose echo goes to an in-memory stream, whose submitter records each
 * statement in the shared vectors and answers with submit_error, and whose sync does nothing;
 * run() copies a line into the record buffer, splits it and calls one handler.
 */
#include "ledger_test_env.h"

#include "plain_escape.h"
#include <cstdio>
#include <cstring>

std::vector<std::string> submitted, submitted_sql;
const char *submit_error;

namespace {
const char *record_statement(const statement *s)
{
	// Removals are neither recorded nor failed: they return null whatever submit_error holds.
	if (s->kind == STMT_REMOVAL)
		return nullptr;
	submitted.push_back(s->text);
	submitted_sql.push_back(s->sql);
	return submit_error;
}
} // namespace

test_ledger::test_ledger()
{
	env.out = open_memstream(&text, &size);
	env.table = "delivery";
	env.escape = plain_escape;
	env.submit = record_statement;
	env.sync = [] {};
	env.dispatch = dispatch_record;
	submitted.clear();
	submitted_sql.clear();
	submit_error = nullptr;
}

test_ledger::~test_ledger()
{
	fclose(env.out);
	free(text);
}

std::string test_ledger::echo()
{
	fflush(env.out);
	return std::string(text, size);
}

std::string test_ledger::run(record_handler h, const std::string &line, handler_result *result)
{
	record_tokens t;
	snprintf(record, sizeof record, "%s", line.c_str());
	clear_statement(&out);
	split_record(record, &t);
	handler_result r = h(&t, &env, &out);
	if (result)
		*result = r;
	return echo();
}
