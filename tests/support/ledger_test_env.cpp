#include "ledger_test_env.h"

#include "plain_escape.h"
#include <cstdio>
#include <cstring>

std::vector<std::string> submitted;
const char *submit_error;

namespace {
const char *record_statement(const char *statement)
{
	submitted.push_back(statement);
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
	memset(stmt, 0, sizeof stmt);
	split_record(record, &t);
	handler_result r = h(&t, &env, stmt);
	if (result)
		*result = r;
	return echo();
}
