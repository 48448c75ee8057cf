// mxledger-web: wires the configuration, the store and the pages to an
// HTTP server (cpp-httplib), listening on 127.0.0.1:8025 unless
// --listen=ADDR:PORT says otherwise. TLS and logins are the host web
// server's job in front of it.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <httplib.h>
#include <memory>
#include <mysql.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>

#include "config.h"
#include "servers.h"
#include "store.h"
#include "web.h"

namespace {

struct listen_address {
	std::string host = "127.0.0.1";
	int port = 8025;
};

// "--listen=ADDR:PORT", the address possibly "[v6]". False when the
// arguments are anything else.
bool read_arguments(int argc, char **argv, listen_address *a)
{
	for (int i = 1; i < argc; i++) {
		std::string_view arg = argv[i];
		if (arg.substr(0, 9) != "--listen=")
			return false;
		arg.remove_prefix(9);
		size_t colon = arg.rfind(':');
		if (colon == std::string_view::npos || colon == 0)
			return false;
		std::string_view host = arg.substr(0, colon), port = arg.substr(colon + 1);
		if (host.front() == '[' && host.back() == ']')
			host = host.substr(1, host.size() - 2);
		a->port = 0;
		for (char c : port)
			a->port = c >= '0' && c <= '9' && a->port < 65536 ? a->port * 10 + (c - '0')
			                                                  : 65536;
		if (port.empty() || a->port < 1 || a->port > 65535 || host.empty())
			return false;
		a->host = std::string(host);
	}
	return true;
}

bool wants_json(const httplib::Request &req)
{
	return req.path.compare(0, 5, "/api/") == 0;
}

// What the request log says of a request beyond its line: its start, the
// bytes streamed (a CSV), and a database failure's text, which the
// browser is not shown. One request at a time per server thread.
thread_local double request_start;
thread_local size_t streamed_bytes;
thread_local std::string request_note;

double now_seconds()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void answer_problem(const httplib::Request &req, httplib::Response &res, int status,
        std::string_view title, std::string_view detail)
{
	res.status = status;
	if (wants_json(req)) {
		std::string j = "{\"error\":";
		append_json(j, detail);
		res.set_content(j + "}\n", "application/json");
	} else {
		res.set_content(problem_page(status, title, detail, relative_root(req.path)),
		        "text/html; charset=utf-8");
	}
}

// A store status other than STORE_OK as the page that says so. The
// server's own text (it names tables and columns) goes to the log only.
void answer_store(const httplib::Request &req, httplib::Response &res, store_status s)
{
	if (s == STORE_AWAY || s == STORE_FAILED || s == STORE_SLOW)
		request_note = store_error();
	switch (s) {
	case STORE_OK:
		break;
	case STORE_NOT_FOUND:
		answer_problem(req, res, 404, "Not found", "There is no such message.");
		break;
	case STORE_AWAY:
		answer_problem(req, res, 503, "Database away",
		        "The database cannot be reached; try again in a moment.");
		break;
	case STORE_SLOW:
		answer_problem(req, res, 503, "Too slow",
		        "The query ran out of time; narrow the search or the dates.");
		break;
	case STORE_FAILED:
		answer_problem(req, res, 500, "Database error",
		        "The database refused the query; the server's log says why.");
		break;
	}
}

void send(const httplib::Request &req, httplib::Response &res, const std::string &html,
        const std::string &json)
{
	if (wants_json(req))
		res.set_content(json, "application/json");
	else
		res.set_content(html, "text/html; charset=utf-8");
}

bool read_request(const httplib::Request &req, httplib::Response &res, search_request *r)
{
	search_params p;
	std::string q = req.get_param_value("q"), from = req.get_param_value("from"),
	            to = req.get_param_value("to"), page = req.get_param_value("page"),
	            side = req.get_param_value("side"), outcome = req.get_param_value("outcome");
	// One MTA alone: only a fleet has names for them.
	std::string mta = store_is_fleet() ? req.get_param_value("mta") : "";
	p = {q, from, to, page, side, outcome, mta};
	std::string error;
	if (!mta.empty() && store_mta_index(mta) < 0)
		error = "There is no MTA of that name.";
	else if (read_search(p, r, &error))
		return true;
	answer_problem(req, res, 400, "Bad request", error);
	return false;
}

page_context context_of(const httplib::Request &req)
{
	page_context c;
	c.root = relative_root(req.path);
	c.log_times = store_has_log_times();
	for (int i = 0; store_is_fleet() && i < store_mta_count(); i++)
		c.mtas.push_back(store_mta_name(i));
	return c;
}

void serve_search(const httplib::Request &req, httplib::Response &res)
{
	search_request r;
	if (!read_request(req, res, &r))
		return;
	std::vector<message_line> rows;
	bool more = false;
	page_context c = context_of(req);
	store_status s = find_messages(r, &rows, &more);
	// A whole address that nothing is from or to: the start of one.
	if (s == STORE_OK && rows.empty() && r.page == 0 && widen_to_start(&r)) {
		c.widened = true;
		s = find_messages(r, &rows, &more);
	}
	if (s != STORE_OK)
		return answer_store(req, res, s);
	send(req, res, search_page(r, rows, more, c), search_json(r, rows, more, c));
}

// A CSV download in the making.
struct export_state {
	search_request r;
	std::vector<message_line> batch; // the lines to write next
	export_cursor cursor;
	int sent = 0;
};

constexpr int EXPORT_BATCH = 5000;

// The next piece of a CSV: its header first, then batch after batch. A
// database that fails half-way ends the download broken (the browser
// says so), never as a file that looks whole; the log says why.
bool next_csv_piece(export_state *st, httplib::DataSink &sink)
{
	std::string out = st->sent == 0 ? csv_header(store_is_fleet()) : "";
	if (st->batch.empty() && !st->cursor.done) {
		store_status s = export_messages(st->r, &st->cursor, EXPORT_BATCH, &st->batch);
		if (s != STORE_OK) {
			request_note = store_error();
			return false;
		}
	}
	for (const message_line &m : st->batch) {
		if (st->sent == EXPORT_MAX)
			break;
		csv_line(out, m);
		st->sent++;
	}
	st->batch.clear();
	streamed_bytes += out.size();
	if (!out.empty() && !sink.write(out.data(), out.size()))
		return false;
	if (st->cursor.done || st->sent >= EXPORT_MAX)
		sink.done();
	return true;
}

// The whole search as CSV (its newest EXPORT_MAX messages at most),
// streamed in batches that each read only the rows below the last.
void serve_export(const httplib::Request &req, httplib::Response &res)
{
	auto st = std::make_shared<export_state>();
	if (!read_request(req, res, &st->r))
		return;
	// The first batch before any byte goes: its failure is still a page.
	store_status s = export_messages(st->r, &st->cursor, EXPORT_BATCH, &st->batch);
	if (s == STORE_OK && st->batch.empty() && widen_to_start(&st->r)) {
		st->cursor = export_cursor{};
		s = export_messages(st->r, &st->cursor, EXPORT_BATCH, &st->batch);
	}
	if (s != STORE_OK)
		return answer_store(req, res, s);
	res.set_header("Content-Disposition", "attachment; filename=\"delivery-log.csv\"");
	res.set_chunked_content_provider("text/csv; charset=utf-8",
	        [st](size_t, httplib::DataSink &sink) { return next_csv_piece(st.get(), sink); });
}

void serve_message(const httplib::Request &req, httplib::Response &res)
{
	unsigned long long id;
	// A fleet's message is named by its MTA and its row there.
	int mta = store_is_fleet() ? store_mta_index(req.get_param_value("mta")) : 0;
	if (!parse_row_id(req.matches[1].str(), &id) || mta < 0)
		return answer_problem(req, res, 404, "Not found", "There is no such message.");
	if (store_is_fleet()) {
		trace t;
		store_status s = read_trace(mta, id, &t);
		if (s != STORE_OK)
			return answer_store(req, res, s);
		const hop &h = t.hops[size_t(t.shown)];
		return send(req, res, message_page(h.m, h.events, context_of(req), &t),
		        message_json(h.m, h.events, &t));
	}
	message_line m;
	std::vector<event_line> events;
	store_status s = read_message(0, id, &m, &events);
	if (s != STORE_OK)
		return answer_store(req, res, s);
	send(req, res, message_page(m, events, context_of(req)), message_json(m, events));
}

void serve_overview(const httplib::Request &req, httplib::Response &res)
{
	overview_data o;
	if (!read_overview_request(req.get_param_value("day"), req.get_param_value("month"), &o))
		return answer_problem(req, res, 400, "Bad request",
		        "The day is not of the form YYYY-MM-DD, or the month of the form YYYY-MM.");
	store_status s = read_overview(&o);
	if (s != STORE_OK)
		return answer_store(req, res, s);
	send(req, res, overview_page(o, context_of(req)), overview_json(o));
}

// A proxy in front on this host says whom it served: its headers count
// only from the loopback address, where nobody else can set them.
bool from_loopback(const httplib::Request &req)
{
	return req.remote_addr == "127.0.0.1" || req.remote_addr == "::1" ||
	        req.remote_addr.rfind("::ffff:127.", 0) == 0;
}

// One line per request on standard error (the journal, under the unit):
// when, who (the client and user that a proxy in front names, else the
// peer), what (the request line), the status, the bytes sent, the
// milliseconds, and a database failure's text.
void log_request(const httplib::Request &req, const httplib::Response &res)
{
	// Called once the response has been written, the CSV's last piece too.
	store_release();
	char when[40];
	time_t now = time(nullptr);
	struct tm local;
	localtime_r(&now, &local);
	strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S%z", &local);
	std::string client = req.remote_addr, user;
	if (from_loopback(req)) {
		std::string forwarded = req.get_header_value("X-Forwarded-For");
		if (!forwarded.empty())
			client = forwarded.substr(0, forwarded.find(','));
		user = req.get_header_value("X-Remote-User");
	}
	std::string line = when;
	line += " client=";
	append_log(line, client);
	line += " user=";
	append_log(line, user.empty() ? "-" : user);
	line += " \"";
	append_log(line, req.method);
	line += ' ';
	append_log(line, req.target);
	char tail[96];
	double ms = request_start > 0 ? (now_seconds() - request_start) * 1000 : 0;
	snprintf(tail, sizeof tail, "\" %d %zu %.1fms", res.status,
	        res.body.size() + streamed_bytes, ms);
	line += tail;
	if (!request_note.empty()) {
		line += " error=";
		append_log(line, request_note);
	}
	line += '\n';
	fputs(line.c_str(), stderr);
	request_start = 0;
	streamed_bytes = 0;
	request_note.clear();
}

void route(httplib::Server &svr)
{
	svr.Get("/", serve_search);
	svr.Get("/api/search", serve_search);
	svr.Get("/export.csv", serve_export);
	svr.Get(R"(/message/([0-9]{1,30}))", serve_message);
	svr.Get(R"(/api/message/([0-9]{1,30}))", serve_message);
	svr.Get("/overview", serve_overview);
	svr.Get("/api/overview", serve_overview);
	svr.set_pre_routing_handler([](const httplib::Request &, httplib::Response &) {
		request_start = now_seconds();
		streamed_bytes = 0;
		request_note.clear();
		return httplib::Server::HandlerResponse::Unhandled;
	});
	// Anything else: a short page, never the library's empty answer.
	svr.set_error_handler([](const httplib::Request &req, httplib::Response &res) {
		if (!res.body.empty())
			return;
		int status = res.status;
		answer_problem(req, res, status, status == 404 ? "Not found" : "Cannot serve this",
		        status == 404 ? "There is no such page."
		                      : "This request cannot be served.");
	});
	svr.set_logger(log_request);
}

// Slow clients must not hold up the others: a client that sends nothing
// for READ_SECONDS is dropped, an idle kept-alive connection too, and
// the threads are many, so that a crowd of such clients waiting out their
// seconds leaves threads for everybody else.
constexpr time_t READ_SECONDS = 2;
constexpr size_t SERVER_THREADS = 256;

void set_limits(httplib::Server &svr)
{
	svr.set_read_timeout(READ_SECONDS, 0);
	svr.set_keep_alive_timeout(READ_SECONDS);
	svr.set_write_timeout(30, 0);
	svr.new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
}

// A fleet MTA's short name: letters, digits, ".", "-" and "_".
bool valid_mta_name(const char *name)
{
	size_t n = strlen(name);
	return n > 0 && n <= 64 &&
	        strspn(name,
	                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
	                "0123456789.-_") == n;
}

// The MTAs to read: the web_mta lines of a fleet, each with the same kinds
// of tables as the first, at least the events (they link the hops); else
// the one MTA of the mysql_table_ keys. False after saying why.
bool read_mtas(mta_tables *mtas, int *count)
{
	// A wrong web_mta line may have left no MTA: it is refused all the same.
	if (web_mtas.count == 0 && !web_mtas.bad) {
		const char *t = config.mysql_table_smtp_logs,
		           *e = config.mysql_table_delivery_events,
		           *s = config.mysql_table_delivery_summary,
		           *h = config.mysql_table_delivery_hours;
		if (!valid_table_name(t) || (e && !valid_table_name(e)) ||
		        (s && (!valid_table_name(s) || !e)) ||
		        (h && (!valid_table_name(h) || !s))) {
			fputs("mxledger-web: mysql_table_smtp_logs, mysql_table_delivery_events, "
			      "mysql_table_delivery_summary or mysql_table_delivery_hours is not a "
			      "plain table name (or the summary lacks its events table, or the hours "
			      "their summary)\n",
			        stderr);
			return false;
		}
		mtas[0] = mta_tables{"", t, e, s, h};
		*count = 1;
		return true;
	}
	bool ok = !web_mtas.bad;
	for (int i = 0; ok && i < web_mtas.count; i++) {
		const web_mta &m = web_mtas.entry[i];
		ok = valid_mta_name(m.name) && m.table[1] != nullptr;
		for (int k = 0; ok && k < 4; k++)
			ok = (m.table[k] == nullptr) == (web_mtas.entry[0].table[k] == nullptr) &&
			        (!m.table[k] || valid_table_name(m.table[k]));
		for (int j = 0; ok && j < i; j++)
			ok = strcmp(m.name, web_mtas.entry[j].name) != 0;
		mtas[i] = mta_tables{m.name, m.table[0], m.table[1], m.table[2], m.table[3]};
	}
	if (!ok) {
		fprintf(stderr,
		        "mxledger-web: each web_mta line must be NAME DELIVERY EVENTS [SUMMARY "
		        "[HOURS]], with plain names, the same kinds of tables on every line, each "
		        "name once, and at most %d lines\n",
		        WEB_MTA_MAX);
		return false;
	}
	*count = web_mtas.count;
	return true;
}

// The configuration, as mxledger reads it, with mxledger-web's own
// account. False after saying why.
bool configure(server_list *servers, mta_tables *mtas, int *count)
{
	if (!read_config(config_path())) {
		fputs("Error reading config file\n", stderr);
		return false;
	}
	if (!read_mtas(mtas, count))
		return false;
	if (!config.web_mysql_user) {
		fputs("mxledger-web: web_mysql_user is missing (its account may only SELECT)\n",
		        stderr);
		return false;
	}
	free(config.mysql_user);
	free(config.mysql_pass);
	config.mysql_user = config.web_mysql_user;
	config.mysql_pass = config.web_mysql_pass;
	config.web_mysql_user = config.web_mysql_pass = nullptr;
	if (io_timeout_seconds() == 0 || !parse_server_list(config.mysql_hostname, servers)) {
		fputs("mxledger-web: mysql_hostname or mysql_io_timeout cannot be read\n", stderr);
		return false;
	}
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	static server_list servers;
	listen_address where;
	if (!read_arguments(argc, argv, &where)) {
		fputs("usage: mxledger-web [--listen=ADDR:PORT]\n", stderr);
		return 2;
	}
	static mta_tables mtas[WEB_MTA_MAX];
	int mta_count = 0;
	if (!configure(&servers, mtas, &mta_count))
		return 2;
	mysql_library_init(0, nullptr, nullptr);
	store_setup(&servers, mtas, mta_count, web_mtas.count > 0);

	// The server runs in a thread of its own; this one waits for a stop
	// signal and ends it (a signal handler may not).
	sigset_t stops;
	sigemptyset(&stops);
	sigaddset(&stops, SIGTERM);
	sigaddset(&stops, SIGINT);
	pthread_sigmask(SIG_BLOCK, &stops, nullptr);
	signal(SIGPIPE, SIG_IGN);

	httplib::Server svr;
	route(svr);
	set_limits(svr);
	int listening = -1;
	svr.set_socket_options([&listening](socket_t fd) {
		int yes = 1;
		setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
		listening = fd;
	});
	if (!svr.bind_to_port(where.host.c_str(), where.port)) {
		fprintf(stderr, "mxledger-web cannot listen on %s:%d\n", where.host.c_str(),
		        where.port);
		return 1;
	}
	// The library listens with a queue of five connections: a crowd that
	// came at once would have the kernel drop the next ones (a second
	// until they try again). The queue is made as long as the host allows.
	if (listening >= 0)
		listen(listening, SOMAXCONN);
	fprintf(stderr, "mxledger-web listening on %s:%d\n", where.host.c_str(), where.port);
	std::thread server([&] { svr.listen_after_bind(); });
	int sig;
	sigwait(&stops, &sig);
	svr.stop();
	server.join();
	mysql_library_end();
	return 0;
}
