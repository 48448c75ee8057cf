// The tokeniser and the small in-place string cuts of the handlers.
#include <cstring>

#include "ledger.h"

int tokenize(char *record, char **tokens)
{
	int n = 0;
	char *p = record;
	for (;;) {
		while (*p == ' ')
			p++;
		if (*p == '\0' || n == TOKENS_MAX)
			break;
		tokens[n++] = p;
		while (*p != ' ' && *p != '\0')
			p++;
		if (*p == '\0')
			break;
		*p++ = '\0';
	}
	tokens[n] = nullptr;
	return n;
}

bool contains(const char *s, const char *needle)
{
	return strstr(s, needle) != nullptr;
}

void cut_last(char *s)
{
	size_t len = strlen(s);
	if (len > 0)
		s[len - 1] = '\0';
}

void cut_trailing(char *s, const char *set, size_t keep)
{
	size_t len = strlen(s);
	while (len > keep && strchr(set, s[len - 1]) != nullptr)
		s[--len] = '\0';
}

char *after_first(char *s, char c)
{
	char *p = strchr(s, c);
	return p ? p + 1 : nullptr;
}
