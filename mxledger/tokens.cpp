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
		// Runs of spaces separate tokens. Once TOKENS_MAX tokens are taken, the rest of the record
		// is left out of every token.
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
	// Cuts characters of `set` from the end but never below `keep` characters: "a>,," with ">,"
	// gives "a" for keep 0 and "a>" for keep 2.
	while (len > keep && strchr(set, s[len - 1]) != nullptr)
		s[--len] = '\0';
}

char *after_first(char *s, char c)
{
	char *p = strchr(s, c);
	return p ? p + 1 : nullptr;
}

size_t utf8_length(std::string_view s)
{
	auto c = static_cast<unsigned char>(s[0]);
	size_t n = c < 0x80          ? 1
	        : (c & 0xe0) == 0xc0 ? 2
	        : (c & 0xf0) == 0xe0 ? 3
	        : (c & 0xf8) == 0xf0 ? 4
	                             : 0;
	// Returns 0 for a continuation byte or 0xf8 and up in the lead position, for a sequence longer
	// than what is left, for the overlong lead bytes 0xc0 and 0xc1, and for leads above 0xf4.
	if (n == 0 || n > s.size() || (n == 2 && c < 0xc2) || (n == 4 && c > 0xf4))
		return 0;
	for (size_t i = 1; i < n; i++)
		if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80)
			return 0;
	auto c1 = static_cast<unsigned char>(s.size() > 1 ? s[1] : 0);
	// Overlong forms, surrogates and code points past U+10FFFF.
	if ((n == 3 && c == 0xe0 && c1 < 0xa0) || (n == 3 && c == 0xed && c1 >= 0xa0) ||
	        (n == 4 && c == 0xf0 && c1 < 0x90) || (n == 4 && c == 0xf4 && c1 >= 0x90))
		return 0;
	return n;
}

bool is_rfc3339_stamp(const char *token)
{
	// "YYYY-MM-DDTHH:MM:SS": d stands for a digit, any other character for itself.
	const char form[] = "dddd-dd-ddTdd:dd:dd";
	for (size_t i = 0; i < sizeof form - 1; i++) {
		bool ok = form[i] == 'd' ? token[i] >= '0' && token[i] <= '9' : token[i] == form[i];
		if (!ok)
			return false;
	}
	return true;
}

bool is_long_queue_id(std::string_view queue_id)
{
	return queue_id.find('z') != std::string_view::npos;
}

size_t domain_key_length(std::string_view domain)
{
	constexpr size_t KEY_MAX = 255;
	size_t end = 0;
	while (end < domain.size()) {
		size_t n = utf8_length(domain.substr(end));
		// An invalid byte counts as one byte, so the scan always moves on. A valid character that
		// would pass 255 bytes is left out whole rather than split.
		n = n ? n : 1;
		if (end + n > KEY_MAX)
			break;
		end += n;
	}
	return end;
}
