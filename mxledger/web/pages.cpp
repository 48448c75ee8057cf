// The pages: plain HTML with a little CSS, plots drawn here as SVG (the
// host has no internet, so nothing is fetched from elsewhere), and the
// same data as JSON and CSV. Every value from the database goes through
// append_html, append_json or append_csv.
#include <cstdio>
#include <ctime>

#include "web.h"

namespace {

// Style sheet inlined into every page's head. The outcome classes match the values outcome_class
// returns, so each outcome cell takes its colour from its own text.
const char *const STYLE =
        "body{font:14px/1.4 sans-serif;margin:1em 2em;color:#222}"
        "h1{font-size:20px}h2{font-size:16px;margin-top:1.5em}"
        "nav a{margin-right:1em}table{border-collapse:collapse;margin:.5em 0}"
        "th,td{text-align:left;padding:3px 8px;border-bottom:1px solid #ddd;vertical-align:top}"
        "td.reason{max-width:50em;word-break:break-word}td.why{color:#555;max-width:30em}"
        ".delivered{color:#176117}.deferred,.pending{color:#8a5a00}"
        ".bounced,.expired,.not-delivered{color:#a11}"
        "form input,form select{margin-right:.5em}svg{background:#fafafa}"
        "p.searched{color:#555}td.when{white-space:nowrap}tr.shown{background:#eef}";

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

// strtoll yields 0 for empty or non-numeric text, so a row with no usable time shows as the epoch
// and does not fail.
long long seconds_of(const std::string &text)
{
	return strtoll(text.c_str(), nullptr, 10);
}

// When the message was logged, or, where no log time is kept, when its
// row was written.
long long message_seconds(const message_line &m)
{
	return seconds_of(m.logged.empty() ? m.time_stamp : m.logged);
}

// Writes one table cell, with an optional class. The text always goes through append_html; the
// class is written as given, so callers pass only fixed names or outcome_class values.
void cell(std::string &p, std::string_view text, const char *cls = nullptr)
{
	p += cls ? std::string("<td class=\"") + cls + "\">" : std::string("<td>");
	append_html(p, text);
	p += "</td>";
}

// A class attribute containing a space would make two classes, so "not delivered" becomes
// "not-delivered" to match the style sheet. Every other outcome is used as its own class.
std::string outcome_class(const std::string &outcome)
{
	return outcome == "not delivered" ? "not-delivered" : outcome;
}

// Rebuilds the current search for another page number, for the Newer and Older links. The result
// is already escaped for an href.
std::string search_link(const search_request &r, int page, const std::string &root)
{
	std::string l;
	append_html(l, root + "?" + search_query(r, page));
	return l;
}

// Writes ,"name":value, or the same without the comma when first is true. The name is written raw,
// so only literal names are passed.
void json_field(std::string &j, const char *name, std::string_view value, bool first = false)
{
	if (!first)
		j += ',';
	j += '"';
	j += name;
	j += "\":";
	append_json(j, value);
}

// Always ends with '}'. message_json and trace_json call pop_back and then append more fields,
// which depends on that last byte. mta and path_mtas are present only when they are non-empty, so
// single-host rows carry neither.
void line_json(std::string &j, const message_line &m)
{
	j += '{';
	json_field(j, "id", m.row_id, true);
	json_field(j, "time", local_time(message_seconds(m)));
	json_field(j, "time_is", m.logged.empty() ? "written" : "logged");
	json_field(j, "message_id", m.msg_id);
	json_field(j, "queue_id", m.queue_id);
	json_field(j, "sender", m.sender);
	json_field(j, "recipient", m.recipient);
	json_field(j, "size", m.bytes);
	json_field(j, "outcome", m.outcome);
	json_field(j, "reason", m.reason);
	if (!m.mta.empty())
		json_field(j, "mta", m.mta);
	if (!m.route.empty())
		json_field(j, "path_mtas", m.route);
	j += '}';
}

// The link to a message's page: a fleet's names its MTA.
std::string message_link(const std::string &root, const message_line &m)
{
	std::string l = root + "message/" + m.row_id;
	if (!m.mta.empty()) {
		l += "?mta=";
		append_url_value(l, m.mta);
	}
	std::string html;
	append_html(html, l);
	return html;
}

// Writes one heading and table of domain counts. Bytes are held as a double and printed with %.0f,
// so 1.5e9 appears as 1500000000, not in exponent form.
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

// Each element begins with the escaped domain from json_field. The numbers are then appended from
// a preformatted tail that closes the object, e.g. {"domain":"x.org","messages":3,"bytes":4096}.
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

// Emits n objects such as ,"per_hour":[{"total":5,"delivered":4},...]. It relies on the caller
// having already opened the enclosing object with at least one field, because it starts with a
// comma.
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

// A select box named `name` with its options (value, label), `current` chosen.
void select_box(std::string &p, const char *name, const char *const (*options)[2], size_t n,
        const std::string &current)
{
	p += std::string("<select name=\"") + name + "\">";
	for (size_t i = 0; i < n; i++) {
		p += "<option value=\"";
		p += options[i][0];
		p += current == options[i][0] ? "\" selected>" : "\">";
		p += options[i][1];
		p += "</option>";
	}
	p += "</select>";
}

// The empty first value in each table stands for no filter, matching what an empty form field
// submits.
const char *const SIDE_OPTIONS[][2] = {
        {"", "senders and recipients"}, {"sender", "senders"}, {"recipient", "recipients"}};
const char *const OUTCOME_OPTIONS[][2] = {{"", "any outcome"}, {"delivered", "delivered"},
        {"deferred", "deferred (still waiting)"}, {"bounced", "bounced"}, {"expired", "expired"},
        {"not-delivered", "not delivered"}, {"pending", "pending"}};

// Refills the form from the request so a search can be refined. The MTA choice appears only when
// the context lists MTA names, and every user-supplied value goes through append_html.
void search_form(std::string &p, const search_request &r, const std::string &root,
        const std::vector<std::string> &mtas)
{
	p += "<form method=\"get\" action=\"" + root +
	        "\"><input name=\"q\" size=\"40\" "
	        "placeholder=\"address or its start, domain, message-id or queue ID\" value=\"";
	append_html(p, r.q);
	p += "\"> ";
	select_box(p, "side", SIDE_OPTIONS, std::size(SIDE_OPTIONS), r.side_text);
	select_box(p, "outcome", OUTCOME_OPTIONS, std::size(OUTCOME_OPTIONS), r.outcome_text);
	if (!mtas.empty()) {
		p += "<select name=\"mta\"><option value=\"\">every MTA</option>";
		for (const std::string &name : mtas) {
			p += "<option value=\"";
			append_html(p, name);
			p += r.mta == name ? "\" selected>" : "\">";
			append_html(p, name);
			p += "</option>";
		}
		p += "</select>";
	}
	p += " from <input name=\"from\" type=\"date\" value=\"";
	append_html(p, r.from_text);
	p += "\"> to <input name=\"to\" type=\"date\" value=\"";
	append_html(p, r.to_text);
	p += "\"> <button type=\"submit\">Search</button></form>\n";
}

} // namespace

// Emits one "../" per slash after the first. For example, "/message/7" has one slash at index 8,
// giving "../", while "/" and "/overview" have none and give "./".
std::string relative_root(std::string_view path)
{
	// "/" and "/overview" are at the root; "/message/7" one folder down.
	std::string root;
	for (size_t i = 1; i < path.size(); i++)
		if (path[i] == '/')
			root += "../";
	return root.empty() ? "./" : root;
}

// Draws a stacked bar per entry: blue for delivered at the bottom, red for the rest above it.
// Heights scale to the largest total, which starts at 1 so that all-zero data doesn't divide by
// zero. For example, with most=50, a bar of 25 total and 10 delivered gets total=80 and ok=32: the
// red rect sits at y=90 with height 48 and the blue one at y=138 with height 32. Only the first
// links.size() bars become links.
std::string bar_chart(
        const count_pair *bars, int n, int first_label, const std::vector<std::string> &links)
{
	const int W = 24, H = 160, top = 10, left = 40;
	long most = 1;
	for (int i = 0; i < n; i++)
		most = std::max(most, bars[i].total);
	char buf[512];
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
		bool link = size_t(i) < links.size();
		if (link) {
			s += "<a href=\"";
			append_html(s, links[size_t(i)]);
			s += "\">";
		}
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
		if (link)
			s += "</a>";
	}
	s += "</svg>";
	return s;
}

// An error page that reuses the normal header, so the nav links still work from the failing path.
// The status is shown only as text.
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
        const page_context &c)
{
	std::string p = page_start("Delivery log", c.root);
	search_form(p, r, c.root, c.mtas);
	p += "<p class=\"searched\">";
	// Widened means the query matched no exact address, so the page says so before describing the
	// broader search.
	if (c.widened) {
		p += "No message is from or to ";
		append_html(p, r.q);
		p += " itself. ";
	}
	append_html(p, search_description(r));
	p += " <a id=\"csv\" href=\"";
	// The export link always starts at page 0 whatever page is shown, because the CSV covers every
	// match up to EXPORT_MAX.
	append_html(p, c.root + "export.csv?" + search_query(r, 0));
	p += "\">CSV</a> (every message found, the newest " + std::to_string(EXPORT_MAX) +
	        " at most)</p>\n";
	if (rows.empty()) {
		p += "<p class=\"none\">No message found.</p>";
	} else {
		p += "<table id=\"messages\"><tr><th>";
		// Whether the first column holds log times or row-write times depends on the context, not
		// on each row. The per-row marker below covers rows that lack a log time when others have
		// one.
		p += c.log_times ? "Logged" : "Written";
		p += c.mtas.empty() ? "" : "</th><th>MTA";
		p += "</th><th>Sender</th><th>Recipient</th><th>Size</th><th>Outcome</th>"
		     "<th>Why</th><th></th></tr>\n";
		bool written = false;
		for (const message_line &m : rows) {
			p += "<tr>";
			// A row without its log time shows when it was written, marked.
			std::string when = local_time(message_seconds(m));
			if (c.log_times && m.logged.empty()) {
				when += " *";
				written = true;
			}
			cell(p, when, "when");
			if (!c.mtas.empty())
				cell(p, m.route.empty() ? m.mta : m.route);
			cell(p, m.sender);
			cell(p, m.recipient);
			cell(p, m.bytes);
			cell(p, m.outcome, outcome_class(m.outcome).c_str());
			cell(p, m.reason, "why");
			p += "<td><a href=\"" + message_link(c.root, m) + "\">";
			// Links by Message-ID, falling back to the queue ID when the message has none.
			append_html(p, m.msg_id.empty() ? m.queue_id : m.msg_id);
			p += "</a></td></tr>\n";
		}
		p += "</table>\n";
		if (!c.log_times)
			p += "<p class=\"note\">Times are when mxledger wrote each row: no log times "
			     "are kept (mysql_table_delivery_summary).</p>\n";
		else if (written)
			p += "<p class=\"note\">* when mxledger wrote the row: its log time is not "
			     "kept.</p>\n";
	}
	p += "<p>";
	// Page 0 is the newest, so Newer steps down and Older steps up. Older appears only when the
	// caller found more rows past this page.
	if (r.page > 0)
		p += "<a rel=\"prev\" href=\"" + search_link(r, r.page - 1, c.root) +
		        "\">Newer</a> ";
	if (more)
		p += "<a rel=\"next\" href=\"" + search_link(r, r.page + 1, c.root) +
		        "\">Older</a>";
	p += "</p></body></html>\n";
	return p;
}

std::string search_json(const search_request &r, const std::vector<message_line> &rows, bool more,
        const page_context &c)
{
	std::string j = "{";
	json_field(j, "q", r.q, true);
	json_field(j, "searched",
	        (c.widened ? "No message is from or to " + r.q + " itself. " : "") +
	                search_description(r));
	// The JSON has the same fields as the HTML page, with more as a real boolean so a client can
	// page until it is false.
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

// fleet adds the mta and path columns, and csv_line writes those two fields only for rows with an
// MTA name. Rows and header line up when both are set from the same fleet setting. Lines end in
// CRLF.
std::string csv_header(bool fleet)
{
	return std::string(
	               "time,time_is,sender,recipient,size,outcome,reason,message_id,queue_id,id") +
	        (fleet ? ",mta,path\r\n" : "\r\n");
}

// Field order here must match csv_header, column for column.
void csv_line(std::string &out, const message_line &m)
{
	const std::string fields[] = {local_time(message_seconds(m)),
	        m.logged.empty() ? "written" : "logged", m.sender, m.recipient, m.bytes, m.outcome,
	        m.reason, m.msg_id, m.queue_id, m.row_id};
	for (size_t i = 0; i < std::size(fields); i++) {
		if (i)
			out += ',';
		append_csv(out, fields[i]);
	}
	if (!m.mta.empty()) {
		out += ',';
		append_csv(out, m.mta);
		out += ',';
		append_csv(out, m.route);
	}
	out += "\r\n";
}

namespace {

// An attempt of message `m` as a JSON object.
void attempt_json(std::string &j, const event_line &e, const message_line &m)
{
	j += '{';
	json_field(j, "time", attempt_time(e.log_time, message_seconds(m)), true);
	json_field(j, "logged_as", e.log_time);
	json_field(j, "recipient", e.recipient);
	json_field(j, "orig_to", e.orig_to);
	json_field(j, "relay", e.relay);
	json_field(j, "delay", e.delay);
	json_field(j, "dsn", e.dsn);
	json_field(j, "status", e.status);
	json_field(j, "reason", e.reason);
	j += '}';
}

// Whether attempt `e` of hop `k` handed the message to another hop of the
// trace; a sent attempt that did not left the fleet there.
bool handed_on(const trace &t, size_t k, size_t e)
{
	// A linear scan over all hops, called once per sent attempt in both trace_table and
	// trace_json.
	for (const hop &h : t.hops)
		if (h.from == int(k) && h.from_event == int(e))
			return true;
	return false;
}

std::string attempt_text(const event_line &e, const message_line &m)
{
	return attempt_time(e.log_time, message_seconds(m)) + " " + e.recipient + " " + e.status +
	        (e.relay.empty() ? "" : " via " + e.relay) + ": " + e.reason;
}

// The path of a fleet's message: a row per hop, in order, each with its
// attempts; then where it left the fleet (a relay outside it or a
// mailbox), and the notes of a trace that stopped short.
void trace_table(std::string &p, const trace &t, const page_context &c)
{
	p += "<h2>Path</h2>\n<table id=\"trace\"><tr><th>Hop</th><th>MTA</th><th>Queue ID</th>"
	     "<th>Time</th><th>Outcome</th><th>Attempts</th></tr>\n";
	for (size_t k = 0; k < t.hops.size(); k++) {
		const hop &h = t.hops[k];
		p += int(k) == t.shown ? "<tr class=\"shown\">" : "<tr>";
		cell(p,
		        std::to_string(k + 1) +
		                (h.from < 0 ? "" : " (from " + std::to_string(h.from + 1) + ")"));
		cell(p, h.m.mta);
		p += "<td><a href=\"" + message_link(c.root, h.m) + "\">";
		append_html(p, h.m.queue_id);
		p += "</a></td>";
		cell(p, local_time(message_seconds(h.m)), "when");
		cell(p, h.m.outcome, outcome_class(h.m.outcome).c_str());
		p += "<td class=\"reason\">";
		for (const event_line &e : h.events) {
			append_html(p, attempt_text(e, h.m));
			p += "<br>";
		}
		p += "</td></tr>\n";
	}
	for (size_t k = 0; k < t.hops.size(); k++)
		for (size_t e = 0; e < t.hops[k].events.size(); e++) {
			const event_line &ev = t.hops[k].events[e];
			if (ev.status != "sent" || handed_on(t, k, e))
				continue;
			p += "<tr class=\"outside\">";
			cell(p, "from " + std::to_string(k + 1));
			cell(p, "outside the fleet");
			cell(p, ev.relay);
			cell(p, attempt_time(ev.log_time, message_seconds(t.hops[k].m)), "when");
			cell(p, "delivered", "delivered");
			cell(p, ev.recipient, "reason");
			p += "</tr>\n";
		}
	p += "</table>\n";
	for (const std::string &note : t.notes) {
		p += "<p class=\"note\">";
		append_html(p, note);
		p += "</p>\n";
	}
}

// Mirrors trace_table, but from stays a 0-based index (or null), and each attempt carries
// next_queue_id and a left_fleet flag instead of separate outside rows.
void trace_json(std::string &j, const trace &t)
{
	j += ",\"path\":[";
	for (size_t k = 0; k < t.hops.size(); k++) {
		const hop &h = t.hops[k];
		j += k ? "," : "";
		line_json(j, h.m);
		// Drops line_json's closing brace so from, this and attempts join the same object. The
		// closing "]}" below restores it.
		j.pop_back();
		j += ",\"from\":" + (h.from < 0 ? std::string("null") : std::to_string(h.from));
		j += ",\"this\":" + std::string(int(k) == t.shown ? "true" : "false");
		j += ",\"attempts\":[";
		for (size_t e = 0; e < h.events.size(); e++) {
			const event_line &ev = h.events[e];
			j += e ? "," : "";
			attempt_json(j, ev, h.m);
			// Same reopening trick for attempt_json. Both branches of left_fleet write the closing
			// brace back.
			j.pop_back();
			json_field(j, "next_queue_id", ev.next_queue_id);
			j += ",\"left_fleet\":";
			j += ev.status == "sent" && !handed_on(t, k, e) ? "true}" : "false}";
		}
		j += "]}";
	}
	j += "],\"path_notes\":[";
	for (size_t i = 0; i < t.notes.size(); i++) {
		j += i ? "," : "";
		append_json(j, t.notes[i]);
	}
	j += ']';
}

} // namespace

// t is optional: with a trace, the path table comes between the message fields and its own
// attempts, and without one, that section is left out.
std::string message_page(const message_line &m, const std::vector<event_line> &events,
        const page_context &c, const trace *t)
{
	std::string p = page_start("Message", c.root);
	p += "<table id=\"message\">";
	std::string when = local_time(message_seconds(m));
	const std::pair<const char *, std::string> fields[] = {
	        {m.logged.empty() ? "Written" : "Logged", when}, {"Message-ID", m.msg_id},
	        {"Queue ID", m.queue_id}, {"Sender", m.sender}, {"Recipient", m.recipient},
	        {"Size", m.bytes}, {"Outcome", m.outcome}, {"MTA", m.mta}};
	for (const auto &f : fields) {
		// Only the MTA row is dropped when empty. Other fields show as blank cells, so the layout
		// stays fixed.
		if (f.second.empty() && std::string_view(f.first) == "MTA")
			continue;
		p += "<tr><th>";
		p += f.first;
		p += "</th>";
		cell(p, f.second);
		p += "</tr>";
	}
	p += "</table>\n";
	if (m.logged.empty())
		p += "<p class=\"note\">The time is when mxledger wrote the row: its log time is "
		     "not kept.</p>\n";
	if (t)
		trace_table(p, *t, c);
	p += "<h2>Attempts</h2>\n";
	if (events.empty()) {
		p += "<p class=\"none\">No attempt is kept for this message.</p>";
	} else {
		p += "<table id=\"attempts\"><tr><th>Time</th><th>Recipient</th><th>Relay</th>"
		     "<th>Delay</th><th>DSN</th><th>Status</th><th>Reason</th></tr>\n";
		for (const event_line &e : events) {
			p += "<tr>";
			// Each attempt time falls back to the message time, so attempts with no log time show
			// the message's time.
			cell(p, attempt_time(e.log_time, message_seconds(m)));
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

// Builds the message object from line_json, reopened to add attempts and, when a trace is given,
// path and path_notes, then closes it once at the end.
std::string message_json(
        const message_line &m, const std::vector<event_line> &events, const trace *t)
{
	std::string j;
	line_json(j, m);
	j.pop_back();
	j += ",\"attempts\":[";
	for (size_t i = 0; i < events.size(); i++) {
		j += i ? "," : "";
		attempt_json(j, events[i], m);
	}
	j += "]";
	if (t)
		trace_json(j, *t);
	j += "}\n";
	return j;
}

std::string overview_page(const overview_data &o, const page_context &c)
{
	std::string p = page_start("Overview", c.root);
	p += "<form method=\"get\" action=\"" + c.root +
	        "overview\">day <input name=\"day\" type=\"date\" value=\"";
	append_html(p, o.day_text);
	p += "\"> month <input name=\"month\" type=\"month\" value=\"";
	append_html(p, o.month_text);
	p += "\"> <button type=\"submit\">Show</button></form>\n"
	     "<p><span style=\"color:#4f81bd\">&#9632;</span> delivered "
	     "<span style=\"color:#c0504d\">&#9632;</span> not delivered (yet)";
	p += c.log_times ? ", by the time postfix logged each message"
	                 : ", by the time mxledger wrote each row";
	p += "</p>\n<h2>Messages of ";
	append_html(p, o.day_text);
	p += "</h2>\n<table id=\"outcomes\"><tr>";
	// The day's messages, all and by outcome, each leading to its list.
	std::string day = c.root + "?q=&from=" + o.day_text + "&to=" + o.day_text;
	// Day totals are summed from the 24 hourly counts, so these links and the hourly chart always
	// agree.
	long all = 0, delivered = 0;
	for (const count_pair &h : o.hour) {
		all += h.total;
		delivered += h.delivered;
	}
	auto count_cell = [&](const char *label, const char *filter, long n) {
		p += "<td>";
		p += label;
		p += ": <a href=\"";
		// The outcome parameter is added only for a non-empty filter, so "messages" links to the
		// unfiltered day.
		append_html(p, day + (*filter ? std::string("&outcome=") + filter : ""));
		p += "\">" + std::to_string(n) + "</a></td>";
	};
	count_cell("messages", "", all);
	count_cell("delivered", "delivered", delivered);
	count_cell("not delivered", "not-delivered", all - delivered);
	if (o.by_outcome) {
		// Entries 0 and 4 have empty filters, so those outcomes get no separate cell. Each other
		// entry i links with its filter and is labelled by outcome_name(1 << i).
		const char *filters[] = {"", "deferred", "bounced", "expired", "", "pending"};
		for (int i = 1; i < OUTCOME_KINDS; i++)
			if (*filters[i])
				count_cell(outcome_name(1 << i), filters[i], o.outcomes[i]);
	}
	p += "</tr></table>\n<h2>Messages per hour, ";
	append_html(p, o.day_text);
	p += "</h2>\n" + bar_chart(o.hour, 24, 0) + "\n<h2>Messages per day, ";
	append_html(p, o.month_text);
	std::vector<std::string> days;
	// Each day bar links back to this page for that day, keeping the month, so clicking a bar
	// fills the hourly chart for it.
	for (int d = 1; d <= o.month_days; d++)
		days.push_back(
		        c.root + "overview?day=" + day_of_month(o, d) + "&month=" + o.month_text);
	p += "</h2>\n" + bar_chart(o.day, o.month_days, 1, days) + "\n";
	domains_table(p, "Top sender domains by messages", o.senders_by_count);
	domains_table(p, "Top recipient domains by messages", o.recipients_by_count);
	domains_table(p, "Top sender domains by bytes", o.senders_by_bytes);
	domains_table(p, "Top recipient domains by bytes", o.recipients_by_bytes);
	p += "</body></html>\n";
	return p;
}

// Holds the same data as the overview page, and it always begins with "day" as the first field so
// counts_json and domains_json can open with a comma.
std::string overview_json(const overview_data &o)
{
	std::string j = "{";
	json_field(j, "day", o.day_text, true);
	json_field(j, "month", o.month_text);
	counts_json(j, "per_hour", o.hour, 24);
	counts_json(j, "per_day", o.day, o.month_days);
	if (o.by_outcome) {
		j += ",\"day_by_outcome\":{";
		// Unlike the page, this lists every outcome from index 0, keyed by outcome_name(1 << i).
		for (int i = 0; i < OUTCOME_KINDS; i++) {
			if (i)
				j += ',';
			append_json(j, outcome_name(1 << i));
			j += ':' + std::to_string(o.outcomes[i]);
		}
		j += '}';
	}
	domains_json(j, "senders_by_messages", o.senders_by_count);
	domains_json(j, "recipients_by_messages", o.recipients_by_count);
	domains_json(j, "senders_by_bytes", o.senders_by_bytes);
	domains_json(j, "recipients_by_bytes", o.recipients_by_bytes);
	j += "}\n";
	return j;
}
