// Escaped copies of log values, laid end to end in one scratch buffer per
// statement, so no value can end its quoted literal.
#include <cstring>

#include "ledger.h"

const char *sql_value(const ledger_env *env, sql_scratch *s, const char *value)
{
	size_t len = strlen(value);
	// The buffer is sized for the values of any one record; a value that
	// would not fit is never sent raw.
	if (s->used + 2 * len + 1 > sizeof s->buf)
		return "";
	char *to = s->buf + s->used;
	unsigned long n = env->escape(to, value, len);
	s->used += n + 1;
	return to;
}
