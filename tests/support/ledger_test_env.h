// A ledger_env for mxledger's unit tests: the echo into memory, statements
// recorded instead of sent, escaping without a connection.
#pragma once

#include <string>
#include <vector>

#include "ledger.h"

struct test_ledger {
	char *text = nullptr;
	size_t size = 0;
	ledger_env env{};
	test_ledger();
	~test_ledger();
	// Everything echoed so far.
	std::string echo();
	// Splits a copy of `line` into tokens and runs the handler on it;
	// returns the echo and leaves the statement in `stmt`.
	std::string run(
	        record_handler h, const std::string &line, handler_result *result = nullptr);
	char record[RECORD_MAX + 1]{};
	statement_buffers out{};
	const char *stmt = out.text; // the statement as made
};

// Statements that the recording submitter received (but removals), as
// made and as the server would get them, and the error it answers with
// (null: success).
extern std::vector<std::string> submitted, submitted_sql;
extern const char *submit_error;
