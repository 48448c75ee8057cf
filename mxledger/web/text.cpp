// Text from the log goes into pages and JSON: every byte of it is either
// plain, escaped, or (when it is no valid UTF-8) replaced.
#include "web.h"

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t utf8_length(std::string_view s)
{
	auto c = static_cast<unsigned char>(s[0]);
	size_t n = c < 0x80          ? 1
	        : (c & 0xe0) == 0xc0 ? 2
	        : (c & 0xf0) == 0xe0 ? 3
	        : (c & 0xf8) == 0xf0 ? 4
	                             : 0;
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

constexpr std::string_view REPLACEMENT = "\xef\xbf\xbd";

} // namespace

void append_html(std::string &out, std::string_view text)
{
	while (!text.empty()) {
		size_t n = utf8_length(text);
		if (n == 0) {
			out += REPLACEMENT;
			n = 1;
		} else if (n > 1) {
			out.append(text.substr(0, n));
		} else {
			switch (text[0]) {
			case '&':
				out += "&amp;";
				break;
			case '<':
				out += "&lt;";
				break;
			case '>':
				out += "&gt;";
				break;
			case '"':
				out += "&quot;";
				break;
			case '\'':
				out += "&#39;";
				break;
			default:
				out += text[0];
			}
		}
		text.remove_prefix(n);
	}
}

void append_json(std::string &out, std::string_view text)
{
	out += '"';
	while (!text.empty()) {
		size_t n = utf8_length(text);
		auto c = static_cast<unsigned char>(text[0]);
		if (n == 0) {
			out += REPLACEMENT;
			n = 1;
		} else if (n > 1) {
			out.append(text.substr(0, n));
		} else if (c == '"' || c == '\\') {
			out += '\\';
			out += char(c);
		} else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
			// "<" too: JSON read into a page's script cannot end it.
			char u[8];
			snprintf(u, sizeof u, "\\u%04x", c);
			out += u;
		} else {
			out += char(c);
		}
		text.remove_prefix(n);
	}
	out += '"';
}
