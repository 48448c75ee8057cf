/*
 * Escapes `from` into `to`: quotes and backslashes get a backslash; NUL, newline, return and
 * Ctrl-Z become \0, \n, \r, \Z.
 */
#include "plain_escape.h"

unsigned long plain_escape(char *to, const char *from, unsigned long length)
{
	char *start = to;
	for (unsigned long i = 0; i < length; i++) {
		char c = from[i], esc = 0;
		switch (c) {
		case '\0':
			esc = '0';
			break;
		case '\n':
			esc = 'n';
			break;
		case '\r':
			esc = 'r';
			break;
		case '\032':
			esc = 'Z';
			break;
		case '\\':
		case '\'':
		case '"':
			esc = c;
			break;
		}
		if (esc) {
			*to++ = '\\';
			*to++ = esc;
		} else {
			*to++ = c;
		}
	}
	*to = '\0';
	// Excludes the closing NUL; the worst case needs 2 * length + 1 bytes in `to`.
	return static_cast<unsigned long>(to - start);
}
