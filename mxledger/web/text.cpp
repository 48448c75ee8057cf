// Text from the log goes into pages and JSON: every byte of it is either
// plain, escaped, or (when it is no valid UTF-8) replaced.
#include "ledger.h"
#include "web.h"

namespace {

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
