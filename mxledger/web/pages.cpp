// The pages: plain HTML with a little CSS, plots drawn here as SVG (the
// host has no internet, so nothing is fetched from elsewhere), and the
// same data as JSON. Every value from the database goes through
// append_html or append_json.
#include <cstdio>
#include <ctime>

#include "web.h"

namespace {

const char *const STYLE =
        "body{font:14px/1.4 sans-serif;margin:1em 2em;color:#222}"
        "h1{font-size:20px}h2{font-size:16px;margin-top:1.5em}"
        "nav a{margin-right:1em}table{border-collapse:collapse;margin:.5em 0}"
        "th,td{text-align:left;padding:3px 8px;border-bottom:1px solid #ddd;vertical-align:top}"
        "td.reason{max-width:50em;word-break:break-word}"
        ".delivered{color:#176117}.deferred{color:#8a5a00}.bounced,.not-delivered{color:#a11}"
        "form input{margin-right:.5em}svg{background:#fafafa}";

// The page's head, its heading and the links to the other pages. Links
// are relative to `root` ("./" or "../"), so that a proxy may serve the
// pages under a path of its own.
std::string page_start(std::string_view title, const std::string &root)
{
	std::string p = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>";
	append_html(p, title);
	p += " - mxledger</title><style>";
	p += STYLE;
	p += "</style></head><body><nav><a href=\"" + root + "\">Search</a><a href=\"" + root +
	        "overview\">Overview</a></nav><h1>";
	append_html(p, title);
	p += "</h1>\n";
	return p;
}

std::string local_time(const std::string &seconds)
{
	time_t t = time_t(strtoll(seconds.c_str(), nullptr, 10));
	struct tm tm;
	localtime_r(&t, &tm);
	char out[32];
	strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
	return out;
}

void cell(std::string &p, std::string_view text, const char *cls = nullptr)
{
	p += cls ? std::string("<td class=\"") + cls + "\">" : std::string("<td>");
	append_html(p, text);
	p += "</td>";
}

std::string outcome_class(const std::string &outcome)
{
	return outcome == "not delivered" ? "not-delivered" : outcome;
}

// A query string value: everything but unreserved characters as %XX.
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

std::string search_link(const search_request &r, int page, const std::string &root)
{
	std::string l = root + "?q=";
	append_url_value(l, r.q);
	l += "&amp;from=";
	append_url_value(l, r.from_text);
	l += "&amp;to=";
	append_url_value(l, r.to_text);
	l += "&amp;page=" + std::to_string(page);
	return l;
}

void json_field(std::string &j, const char *name, std::string_view value, bool first = false)
{
	if (!first)
		j += ',';
	j += '"';
	j += name;
	j += "\":";
	append_json(j, value);
}

void line_json(std::string &j, const message_line &m)
{
	j += '{';
	json_field(j, "id", m.row_id, true);
	json_field(j, "time", local_time(m.time_stamp));
	json_field(j, "message_id", m.msg_id);
	json_field(j, "queue_id", m.queue_id);
	json_field(j, "sender", m.sender);
	json_field(j, "recipient", m.recipient);
	json_field(j, "size", m.bytes);
	json_field(j, "outcome", m.outcome);
	j += '}';
}

void domains_table(std::string &p, const char *title, const std::vector<domain_count> &list)
{
	p += "<h2>";
	p += title;
	p += "</h2><table><tr><th>Domain</th><th>Messages</th><th>Bytes</th></tr>";
	for (const domain_count &d : list) {
		p += "<tr>";
		cell(p, d.domain);
		cell(p, std::to_string(d.messages));
		char bytes[32];
		snprintf(bytes, sizeof bytes, "%.0f", d.bytes);
		cell(p, bytes);
		p += "</tr>";
	}
	p += "</table>\n";
}

void domains_json(std::string &j, const char *name, const std::vector<domain_count> &list)
{
	j += ",\"";
	j += name;
	j += "\":[";
	for (size_t i = 0; i < list.size(); i++) {
		char num[64];
		snprintf(num, sizeof num, ",\"messages\":%ld,\"bytes\":%.0f}", list[i].messages,
		        list[i].bytes);
		j += i ? ",{" : "{";
		json_field(j, "domain", list[i].domain, true);
		j += num;
	}
	j += ']';
}

void counts_json(std::string &j, const char *name, const count_pair *c, int n)
{
	j += ",\"";
	j += name;
	j += "\":[";
	for (int i = 0; i < n; i++) {
		char one[64];
		snprintf(one, sizeof one, "%s{\"total\":%ld,\"delivered\":%ld}", i ? "," : "",
		        c[i].total, c[i].delivered);
		j += one;
	}
	j += ']';
}

} // namespace

std::string relative_root(std::string_view path)
{
	// "/" and "/overview" are at the root; "/message/7" one folder down.
	std::string root;
	for (size_t i = 1; i < path.size(); i++)
		if (path[i] == '/')
			root += "../";
	return root.empty() ? "./" : root;
}

std::string bar_chart(const count_pair *bars, int n, int first_label)
{
	const int W = 24, H = 160, top = 10, left = 40;
	long most = 1;
	for (int i = 0; i < n; i++)
		most = std::max(most, bars[i].total);
	char buf[256];
	std::string s;
	snprintf(buf, sizeof buf,
	        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" role=\"img\">",
	        left + n * W + 10, top + H + 30);
	s += buf;
	snprintf(buf, sizeof buf,
	        "<text x=\"2\" y=\"%d\" font-size=\"11\">%ld</text>"
	        "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#999\"/>",
	        top + 10, most, left - 2, top + H, left + n * W, top + H);
	s += buf;
	for (int i = 0; i < n; i++) {
		int total = int(double(bars[i].total) * H / double(most));
		int ok = int(double(bars[i].delivered) * H / double(most));
		int x = left + i * W + 2;
		snprintf(buf, sizeof buf,
		        "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#c0504d\">"
		        "<title>%ld messages, %ld delivered</title></rect>",
		        x, top + H - total, W - 4, total - ok, bars[i].total, bars[i].delivered);
		s += buf;
		snprintf(buf, sizeof buf,
		        "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#4f81bd\"/>"
		        "<text x=\"%d\" y=\"%d\" font-size=\"10\" text-anchor=\"middle\">%d</text>",
		        x, top + H - ok, W - 4, ok, x + W / 2 - 2, top + H + 14, first_label + i);
		s += buf;
	}
	s += "</svg>";
	return s;
}

std::string problem_page(
        int status, std::string_view title, std::string_view detail, const std::string &root)
{
	std::string p = page_start(title, root);
	p += "<p>";
	append_html(p, detail);
	p += "</p><p>(" + std::to_string(status) + ")</p></body></html>\n";
	return p;
}

std::string search_page(const search_request &r, const std::vector<message_line> &rows, bool more,
        const std::string &root)
{
	std::string p = page_start("Delivery log", root);
	p += "<form method=\"get\" action=\"" + root +
	        "\"><input name=\"q\" size=\"40\" "
	        "placeholder=\"address, domain, message-id or queue ID\" value=\"";
	append_html(p, r.q);
	p += "\"> from <input name=\"from\" type=\"date\" value=\"";
	append_html(p, r.from_text);
	p += "\"> to <input name=\"to\" type=\"date\" value=\"";
	append_html(p, r.to_text);
	p += "\"> <button type=\"submit\">Search</button></form>\n";
	if (rows.empty()) {
		p += "<p class=\"none\">No message found.</p>";
	} else {
		p += "<table id=\"messages\"><tr><th>Time</th><th>Sender</th><th>Recipient</th>"
		     "<th>Size</th><th>Outcome</th><th></th></tr>\n";
		for (const message_line &m : rows) {
			p += "<tr>";
			cell(p, local_time(m.time_stamp));
			cell(p, m.sender);
			cell(p, m.recipient);
			cell(p, m.bytes);
			cell(p, m.outcome, outcome_class(m.outcome).c_str());
			p += "<td><a href=\"" + root + "message/" + m.row_id + "\">";
			append_html(p, m.msg_id.empty() ? m.queue_id : m.msg_id);
			p += "</a></td></tr>\n";
		}
		p += "</table>\n";
	}
	p += "<p>";
	if (r.page > 0)
		p += "<a rel=\"prev\" href=\"" + search_link(r, r.page - 1, root) + "\">Newer</a> ";
	if (more)
		p += "<a rel=\"next\" href=\"" + search_link(r, r.page + 1, root) + "\">Older</a>";
	p += "</p></body></html>\n";
	return p;
}

std::string search_json(const search_request &r, const std::vector<message_line> &rows, bool more)
{
	std::string j = "{";
	json_field(j, "q", r.q, true);
	j += ",\"page\":" + std::to_string(r.page) + ",\"more\":" + (more ? "true" : "false") +
	        ",\"messages\":[";
	for (size_t i = 0; i < rows.size(); i++) {
		if (i)
			j += ',';
		line_json(j, rows[i]);
	}
	j += "]}\n";
	return j;
}

std::string message_page(
        const message_line &m, const std::vector<event_line> &events, const std::string &root)
{
	std::string p = page_start("Message", root);
	p += "<table id=\"message\">";
	const std::pair<const char *, std::string> fields[] = {
	        {"Received", local_time(m.time_stamp)}, {"Message-ID", m.msg_id},
	        {"Queue ID", m.queue_id}, {"Sender", m.sender}, {"Recipient", m.recipient},
	        {"Size", m.bytes}, {"Outcome", m.outcome}};
	for (const auto &f : fields) {
		p += "<tr><th>";
		p += f.first;
		p += "</th>";
		cell(p, f.second);
		p += "</tr>";
	}
	p += "</table>\n<h2>Attempts</h2>\n";
	if (events.empty()) {
		p += "<p class=\"none\">No attempt is kept for this message.</p>";
	} else {
		p += "<table id=\"attempts\"><tr><th>Time</th><th>Recipient</th><th>Relay</th>"
		     "<th>Delay</th><th>DSN</th><th>Status</th><th>Reason</th></tr>\n";
		for (const event_line &e : events) {
			p += "<tr>";
			cell(p, e.log_time);
			cell(p,
			        e.orig_to.empty() ? e.recipient
			                          : e.recipient + " (to " + e.orig_to + ")");
			cell(p, e.relay);
			cell(p, e.delay);
			cell(p, e.dsn);
			cell(p, e.status);
			cell(p, e.reason, "reason");
			p += "</tr>\n";
		}
		p += "</table>\n";
	}
	p += "</body></html>\n";
	return p;
}

std::string message_json(const message_line &m, const std::vector<event_line> &events)
{
	std::string j;
	line_json(j, m);
	j.pop_back();
	j += ",\"attempts\":[";
	for (size_t i = 0; i < events.size(); i++) {
		const event_line &e = events[i];
		j += i ? ",{" : "{";
		json_field(j, "time", e.log_time, true);
		json_field(j, "recipient", e.recipient);
		json_field(j, "orig_to", e.orig_to);
		json_field(j, "relay", e.relay);
		json_field(j, "delay", e.delay);
		json_field(j, "dsn", e.dsn);
		json_field(j, "status", e.status);
		json_field(j, "reason", e.reason);
		j += '}';
	}
	j += "]}\n";
	return j;
}

std::string overview_page(const overview_data &o, const std::string &root)
{
	std::string p = page_start("Overview", root);
	p += "<form method=\"get\" action=\"" + root +
	        "overview\">day <input name=\"day\" type=\"date\" value=\"";
	append_html(p, o.day_text);
	p += "\"> month <input name=\"month\" type=\"month\" value=\"";
	append_html(p, o.month_text);
	p += "\"> <button type=\"submit\">Show</button></form>\n"
	     "<p><span style=\"color:#4f81bd\">&#9632;</span> delivered "
	     "<span style=\"color:#c0504d\">&#9632;</span> not delivered (yet)</p>\n<h2>Messages "
	     "per hour, ";
	append_html(p, o.day_text);
	p += "</h2>\n" + bar_chart(o.hour, 24, 0) + "\n<h2>Messages per day, ";
	append_html(p, o.month_text);
	p += "</h2>\n" + bar_chart(o.day, o.month_days, 1) + "\n";
	domains_table(p, "Top sender domains by messages", o.senders_by_count);
	domains_table(p, "Top recipient domains by messages", o.recipients_by_count);
	domains_table(p, "Top sender domains by bytes", o.senders_by_bytes);
	domains_table(p, "Top recipient domains by bytes", o.recipients_by_bytes);
	p += "</body></html>\n";
	return p;
}

std::string overview_json(const overview_data &o)
{
	std::string j = "{";
	json_field(j, "day", o.day_text, true);
	json_field(j, "month", o.month_text);
	counts_json(j, "per_hour", o.hour, 24);
	counts_json(j, "per_day", o.day, o.month_days);
	domains_json(j, "senders_by_messages", o.senders_by_count);
	domains_json(j, "recipients_by_messages", o.recipients_by_count);
	domains_json(j, "senders_by_bytes", o.senders_by_bytes);
	domains_json(j, "recipients_by_bytes", o.recipients_by_bytes);
	j += "}\n";
	return j;
}
