// One record through the tokeniser, the dispatcher and the handlers to the
// statement and the echo. Every statement must keep its values inside their
// quotes: outside them only the statement's own text may stand.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ledger.h"
#include "plain_escape.h"

namespace {

// Outside quoted literals a statement holds only its format's characters:
// letters, digits, "_", "$", ".", spaces, "=", ",", "(", ")", ";", "<" and ">".
const char *check_text(const char *stmt)
{
	bool quoted = false;
	for (const char *p = stmt; *p; p++) {
		if (quoted) {
			if (*p == '\\' && p[1])
				p++;
			else if (*p == '\'')
				quoted = false;
		} else if (*p == '\'') {
			quoted = true;
		} else if (
		        !strchr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_$. =,();<>",
		                *p)) {
			abort();
		}
	}
	if (quoted)
		abort();
	return nullptr;
}

// Every text of a statement: as made, as the server gets it, its check.
const char *check_statement(const statement *s)
{
	check_text(s->text);
	check_text(s->sql);
	if (s->check)
		check_text(s->check);
	return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static FILE *sink = fopen("/dev/null", "w");
	static char record[RECORD_MAX + 1];
	// A record is what the line reader hands on: no newline, no NUL.
	size_t n = 0;
	for (size_t i = 0; i < size && n < RECORD_MAX; i++)
		if (data[i] != '\n' && data[i] != '\0')
			record[n++] = char(data[i]);
	record[n] = '\0';
	if (n == 0)
		return 0;
	// With an events and a summary table, so that their statements are
	// checked too, and the events' next hop.
	ledger_env env = {sink, "mail.delivery", plain_escape, check_statement, [] {},
	        dispatch_record, "mail.delivery_events", "mail.delivery_summary", true, true,
	        nullptr, true};
	dispatch_record(record, &env);
	return 0;
}
