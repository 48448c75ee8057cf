// Text from the log goes into pages, JSON, CSV and the request log: every
// byte of it is either plain, escaped, or (when it is no valid UTF-8)
// replaced.
#include <cctype>
#include <cstdio>
#include <cstring>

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

void append_csv(std::string &out, std::string_view text)
{
	// A spreadsheet reads a field that begins so as a formula, which may
	// run commands or fetch data: a quote in front keeps it text.
	bool formula = !text.empty() && strchr("=+-@\t\r", text[0]) != nullptr;
	bool quote = formula || text.find_first_of(",\"\r\n") != std::string_view::npos;
	if (quote)
		out += '"';
	if (formula)
		out += '\'';
	while (!text.empty()) {
		size_t n = utf8_length(text);
		if (n == 0) {
			out += REPLACEMENT;
			n = 1;
		} else if (text[0] == '"') {
			out += "\"\"";
		} else {
			out.append(text.substr(0, n));
		}
		text.remove_prefix(n);
	}
	if (quote)
		out += '"';
}

void append_log(std::string &out, std::string_view text)
{
	for (char c : text) {
		auto u = static_cast<unsigned char>(c);
		if (u > ' ' && u < 0x7f && c != '"' && c != '\\') {
			out += c;
		} else {
			char hex[8];
			snprintf(hex, sizeof hex, "\\x%02x", u);
			out += hex;
		}
	}
}

void append_url_value(std::string &out, std::string_view v)
{
	for (char c : v) {
		auto u = static_cast<unsigned char>(c);
		if (isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
			out += c;
		} else {
			char hex[4];
			snprintf(hex, sizeof hex, "%%%02X", u);
			out += hex;
		}
	}
}
