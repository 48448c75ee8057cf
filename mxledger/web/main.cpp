// mxledger-web: wires the configuration, the store and the pages to an
// HTTP server (cpp-httplib), listening on 127.0.0.1:8025 unless
// --listen=ADDR:PORT says otherwise. TLS and logins are the host web
// server's job in front of it.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <httplib.h>
#include <mysql.h>
#include <pthread.h>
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

// A store status other than STORE_OK as the page that says so.
void answer_store(const httplib::Request &req, httplib::Response &res, store_status s)
{
	switch (s) {
	case STORE_OK:
		break;
	case STORE_NOT_FOUND:
		answer_problem(req, res, 404, "Not found", "There is no such message.");
		break;
	case STORE_AWAY:
		answer_problem(req, res, 503, "Database away",
		        std::string("The database cannot be reached: ") + store_error());
		break;
	case STORE_SLOW:
		answer_problem(req, res, 503, "Too slow",
		        "The query ran out of time; narrow the search or the dates.");
		break;
	case STORE_FAILED:
		answer_problem(req, res, 500, "Database error",
		        std::string("The database refused the query: ") + store_error());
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

void serve_search(const httplib::Request &req, httplib::Response &res)
{
	search_request r;
	std::string error;
	if (!read_search(req.get_param_value("q"), req.get_param_value("from"),
	            req.get_param_value("to"), req.get_param_value("page"), &r, &error))
		return answer_problem(req, res, 400, "Bad request", error);
	std::vector<message_line> rows;
	bool more = false;
	store_status s = find_messages(r, &rows, &more);
	if (s != STORE_OK)
		return answer_store(req, res, s);
	send(req, res, search_page(r, rows, more, relative_root(req.path)),
	        search_json(r, rows, more));
}

void serve_message(const httplib::Request &req, httplib::Response &res)
{
	unsigned long long id;
	if (!parse_row_id(req.matches[1].str(), &id))
		return answer_problem(req, res, 404, "Not found", "There is no such message.");
	message_line m;
	std::vector<event_line> events;
	store_status s = read_message(id, &m, &events);
	if (s != STORE_OK)
		return answer_store(req, res, s);
	send(req, res, message_page(m, events, relative_root(req.path)), message_json(m, events));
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
	send(req, res, overview_page(o, relative_root(req.path)), overview_json(o));
}

void route(httplib::Server &svr)
{
	svr.Get("/", serve_search);
	svr.Get("/api/search", serve_search);
	svr.Get(R"(/message/([0-9]{1,30}))", serve_message);
	svr.Get(R"(/api/message/([0-9]{1,30}))", serve_message);
	svr.Get("/overview", serve_overview);
	svr.Get("/api/overview", serve_overview);
	// Anything else: a short page, never the library's empty answer.
	svr.set_error_handler([](const httplib::Request &req, httplib::Response &res) {
		if (!res.body.empty())
			return;
		int status = res.status;
		answer_problem(req, res, status, status == 404 ? "Not found" : "Cannot serve this",
		        status == 404 ? "There is no such page."
		                      : "This request cannot be served.");
	});
}

// The configuration, as mxledger reads it, with mxledger-web's own
// account. False after saying why.
bool configure(server_list *servers)
{
	if (!read_config(config_path())) {
		fputs("Error reading config file\n", stderr);
		return false;
	}
	if (!valid_table_name(config.mysql_table_smtp_logs) ||
	        (config.mysql_table_delivery_events &&
	                !valid_table_name(config.mysql_table_delivery_events))) {
		fputs("mxledger-web: mysql_table_smtp_logs or mysql_table_delivery_events is not a "
		      "plain table name\n",
		        stderr);
		return false;
	}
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
	if (!configure(&servers))
		return 2;
	mysql_library_init(0, nullptr, nullptr);
	store_setup(&servers, config.mysql_table_smtp_logs, config.mysql_table_delivery_events);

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
	if (!svr.bind_to_port(where.host.c_str(), where.port)) {
		fprintf(stderr, "mxledger-web cannot listen on %s:%d\n", where.host.c_str(),
		        where.port);
		return 1;
	}
	fprintf(stderr, "mxledger-web listening on %s:%d\n", where.host.c_str(), where.port);
	std::thread server([&] { svr.listen_after_bind(); });
	int sig;
	sigwait(&stops, &sig);
	svr.stop();
	server.join();
	mysql_library_end();
	return 0;
}
