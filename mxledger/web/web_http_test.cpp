// mxledger-web over HTTP: a private MariaDB server fed by mxledger from a
// real postfix log (with a bounce and its notices) and from records with
// hostile values, the built mxledger-web on a loopback port, and an HTTP
// client that reads its pages and JSON as a browser or a script would.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <httplib.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "mariadb_server.h"
#include "run_program.h"

namespace {

mariadb_server *server;
const std::string H = "Mar 14 00:08:33 helga ";

// A message's records, as postfix logs them: its message-id, its sender,
// and the recipient records given.
std::string message(const std::string &qid, const std::string &msgid, const std::string &from,
        const std::vector<std::string> &to)
{
	std::string m = H + "postfix/cleanup[2]: " + qid + ": message-id=<" + msgid + ">\n" + H +
	        "postfix/qmgr[3]: " + qid + ": from=<" + from +
	        ">, size=10, nrcpt=1 (queue active)\n";
	for (const std::string &t : to)
		m += H + "postfix/smtp[4]: " + qid + ": " + t + "\n";
	return m;
}

std::string sent_to(const std::string &address)
{
	return "to=<" + address +
	        ">, relay=mx.test[192.0.2.9]:25, delay=1, dsn=2.0.0, status=sent "
	        "(250 2.0.0 Ok)";
}

std::string deferred_to(const std::string &address)
{
	return "to=<" + address +
	        ">, relay=none, delay=300, dsn=4.4.1, status=deferred (connect "
	        "to mx.test[192.0.2.9]:25: Connection refused)";
}

// Log values that must come out as text (markup, quotes, bytes that are
// no UTF-8, a formula for a spreadsheet) and a message of every outcome
// that the real log lacks: deferred, expired, refused, pending.
std::string hostile()
{
	std::string h = H +
	        "postfix/cleanup[2]: HX1: message-id=<<script>alert(1)</script>@evil.test>\n" + H +
	        "postfix/qmgr[3]: HX1: from=<o'hara@evil.test>, size=10, nrcpt=1 (queue active)\n" +
	        H +
	        "postfix/smtp[4]: HX1: to=<victim@evil.test>, relay=mx.evil.test[192.0.2.9]:25, "
	        "delay=1, dsn=4.7.1, status=deferred (<b>greylisted</b> & \"come back\" 'later' "
	        "\xff\xfe)\n" +
	        H +
	        "postfix/smtp[4]: HX1: to=<victim@evil.test>, relay=mx.evil.test[192.0.2.9]:25, "
	        "delay=300, dsn=2.0.0, status=sent (250 2.0.0 Ok)\n";
	h += message("HX2", "still@waiting.test", "=cmd|calc@evil.test",
	        {deferred_to("nouser12@eu.example.net")});
	h += message("HX3", "given@up.test", "a@sender.test", {deferred_to("late@slow.test")}) + H +
	        "postfix/qmgr[3]: HX3: from=<a@sender.test>, status=expired, returned to sender\n";
	h += H + "postfix/cleanup[2]: HX4: message-id=<refused@x.test>\n" + H +
	        "postfix/cleanup[2]: HX4: reject: header Subject: spam from x[192.0.2.1]; "
	        "from=<a@sender.test> to=<b@x.test>: 5.7.1 not wanted\n";
	h += H + "postfix/cleanup[2]: HX5: message-id=<pending@x.test>\n";
	h += message("HX6", "aliased@x.test", "a@sender.test",
	        {"to=<final@x.test>, orig_to=<alias@y.test>, relay=mx.test[192.0.2.9]:25, delay=1, "
	         "dsn=2.0.0, status=sent (250 2.0.0 Ok)"});
	// Two recipients: one still waits after the other's delivery, then is
	// delivered too.
	h += message("HX7", "two@x.test", "a@sender.test",
	        {deferred_to("first@two.test"), sent_to("second@two.test")});
	h += message("HX8", "both@x.test", "a@sender.test",
	        {deferred_to("first@both.test"), sent_to("second@both.test"),
	                sent_to("first@both.test")});
	// More than a page to one address, each with two attempts to it.
	for (int i = 0; i < 60; i++)
		h += message("PG" + std::to_string(100 + i), "page" + std::to_string(i) + "@x.test",
		        "a@sender.test",
		        {deferred_to("many@paging.test"), sent_to("many@paging.test")});
	return h;
}

const char *const REAL_LOG =
        REALDATA_DIR "/postfix/pixelpark_postfix-logsums_mail_queueid_subset_traditional.log";

std::string config()
{
	return "mysql_user ledger\nmysql_pass secret\nmysql_db mail\n"
	       "mysql_table_smtp_logs delivery\nmysql_table_delivery_events delivery_events\n"
	       "mysql_table_delivery_summary delivery_summary\n"
	       "web_mysql_user web\nweb_mysql_pass readonly\n";
}

// A fleet of three MTAs, mx1 -> hub -> mx2, each with its own tables and
// its own log: a message delivered at the last hop (A), one bounced at the
// second (B), one deferred between them (C), a hand-over to a queue ID of
// another message-id (D), and two hops that hand a message to each other (L).
const char *const FLEET[] = {"mx1", "hub", "mx2"};

std::string fleet_record(const std::string &host, int second, const std::string &text)
{
	return "Apr  2 10:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) +
	        " " + host + " postfix/" + text + "\n";
}

std::string fleet_message(const std::string &host, int second, const std::string &qid,
        const std::string &msgid, const std::string &attempt)
{
	return fleet_record(host, second, "cleanup[2]: " + qid + ": message-id=<" + msgid + ">") +
	        fleet_record(host, second,
	                "qmgr[3]: " + qid +
	                        ": from=<alice@fleet.test>, size=10, nrcpt=1 (queue active)") +
	        fleet_record(
	                host, second + 1, "smtp[4]: " + qid + ": to=<bob@remote.test>, " + attempt);
}

std::string handed(const std::string &next_host, const std::string &next_qid)
{
	return "relay=" + next_host +
	        ".fleet.test[10.0.0.2]:25, delay=1, dsn=2.0.0, status=sent "
	        "(250 2.0.0 Ok: queued as " +
	        next_qid + ")";
}

std::string fleet_log(const std::string &host)
{
	if (host == "mx1")
		return fleet_message(host, 1, "F1A", "a@fleet.test", handed("hub", "F2A")) +
		        fleet_message(host, 11, "F1B", "b@fleet.test", handed("hub", "F2B")) +
		        fleet_message(host, 21, "F1C", "c@fleet.test", handed("hub", "F2C")) +
		        fleet_message(host, 31, "F1D", "d@fleet.test", handed("hub", "F2D")) +
		        fleet_message(host, 42, "F1L", "l@fleet.test", handed("hub", "F2L"));
	if (host == "hub")
		return fleet_message(host, 3, "F2A", "a@fleet.test", handed("mx2", "F3A")) +
		        fleet_message(host, 13, "F2B", "b@fleet.test",
		                "relay=mx2.fleet.test[10.0.0.3]:25, delay=1, dsn=5.1.1, "
		                "status=bounced (host mx2.fleet.test said: 550 5.1.1 no such user)") +
		        fleet_message(host, 23, "F2C", "c@fleet.test",
		                "relay=none, delay=300, dsn=4.4.1, status=deferred (connect to "
		                "mx2.fleet.test[10.0.0.3]:25: Connection refused)") +
		        fleet_message(host, 33, "F2D", "another@fleet.test", handed("mx2", "F3D")) +
		        fleet_message(host, 40, "F2L", "l@fleet.test", handed("mx1", "F1L"));
	return fleet_message(host, 5, "F3A", "a@fleet.test",
	        "relay=mx.remote.test[192.0.2.9]:25, delay=1, dsn=2.0.0, status=sent (250 2.0.0 Ok)");
}

// Another day: on each MTA ten domains of two messages of its own and
// z.flat.example with one, three in all: the day's leading sender domain,
// though it leads on none of the MTAs.
std::string flat_day(const std::string &host)
{
	std::string log;
	for (int n = 0; n < 21; n++) {
		std::string stamp = "Apr  3 11:00:" + std::string(n < 10 ? "0" : "") +
		        std::to_string(n) + " " + host + " postfix/";
		std::string qid = "Z" + host + std::to_string(n);
		std::string from =
		        n == 20 ? "z.flat.example" : host + std::to_string(n / 2) + ".flat.example";
		log += stamp + "cleanup[2]: " + qid + ": message-id=<" + qid + "@flat.example>\n" +
		        stamp + "qmgr[3]: " + qid + ": from=<u@" + from +
		        ">, size=10, nrcpt=1 (queue active)\n" + stamp + "local[4]: " + qid +
		        ": to=<carol@flat.example>, relay=local, delay=1, dsn=2.0.0, status=sent "
		        "(delivered to mailbox)\n";
	}
	return log;
}

std::string fleet_config(const std::string &host)
{
	return "mysql_user ledger\nmysql_pass secret\nmysql_db mail\n"
	       "mysql_table_smtp_logs delivery_" +
	        host + "\nmysql_table_delivery_events delivery_events_" + host +
	        "\nmysql_table_delivery_summary delivery_summary_" + host +
	        "\nmysql_table_delivery_hours delivery_hours_" + host + "\n";
}

std::string fleet_web_config()
{
	std::string c =
	        "mysql_user ledger\nmysql_pass secret\nmysql_db mail\n"
	        "mysql_table_smtp_logs delivery\nweb_mysql_user web\nweb_mysql_pass readonly\n";
	for (std::string m : FLEET)
		c += "web_mta " + m + " delivery_" + m + " delivery_events_" + m +
		        " delivery_summary_" + m + " delivery_hours_" + m + "\n";
	return c;
}

// The built mxledger-web, its standard error (the request log) read in
// the background so that it never fills its pipe.
struct web_server {
	temp_dir dir;
	spawned_program p;
	int port = 0;
	std::mutex lock;
	std::string err;
	std::thread reader;
	std::atomic<bool> ended{false}; // its standard error was closed

	bool start(const std::string &conf)
	{
		port = free_port();
		write_file(dir.file("orvane.conf"), conf);
		program_run r;
		r.argv = {MXLEDGER_WEB_PATH, "--listen=127.0.0.1:" + std::to_string(port)};
		r.env = environment_with({"MXLEDGER_CONFIG=" + dir.file("orvane.conf"),
		        "MYSQL_UNIX_PORT=" + server->socket, "TZ=UTC"});
		p = spawn_program(r);
		reader = std::thread([this] {
			char buf[4096];
			ssize_t n;
			while ((n = read(p.err_fd, buf, sizeof buf)) > 0) {
				std::lock_guard<std::mutex> hold(lock);
				err.append(buf, size_t(n));
			}
			ended = true;
		});
		return logged("listening on", 10);
	}
	// Waits until the log holds `text`, for at most `seconds`.
	bool logged(const std::string &text, double seconds)
	{
		for (double waited = 0;; waited += 0.02) {
			{
				std::lock_guard<std::mutex> hold(lock);
				if (err.find(text) != std::string::npos)
					return true;
			}
			if (waited >= seconds)
				return false;
			usleep(20 * 1000);
		}
	}
	std::string log()
	{
		std::lock_guard<std::mutex> hold(lock);
		return err;
	}
	// Stops it with SIGTERM (SIGKILL after ten seconds); its standard
	// error is read to its end here, not by finish_program.
	program_result stop()
	{
		kill(p.pid, SIGTERM);
		for (int i = 0; i < 500 && !ended; i++)
			usleep(20 * 1000);
		if (!ended)
			kill(p.pid, SIGKILL);
		if (reader.joinable())
			reader.join();
		close(p.err_fd);
		p.err_fd = -1;
		return finish_program(p, 10);
	}
};

web_server *web, *fleet_web;

class environment : public ::testing::Environment {
      public:
	void SetUp() override
	{
		server = new mariadb_server;
		ASSERT_EQ(server->start(), "");
		ASSERT_EQ(
		        server->exec("CREATE DATABASE mail; USE mail;" + delivery_schema_sql() +
		                read_file(ORVANE_SOURCE_DIR "/sql/delivery-hours.sql") +
		                read_file(ORVANE_SOURCE_DIR "/sql/delivery-web.sql") +
		                read_file(ORVANE_SOURCE_DIR "/sql/fleet.sql") +
		                "CREATE USER ledger@localhost IDENTIFIED BY 'secret';"
		                "GRANT SELECT, INSERT, UPDATE, DELETE ON mail.* TO ledger@localhost;"
		                "CREATE USER web@localhost IDENTIFIED BY 'readonly';"
		                "GRANT SELECT ON mail.delivery TO web@localhost;"
		                "GRANT SELECT ON mail.delivery_events TO web@localhost;"
		                "GRANT SELECT ON mail.delivery_summary TO web@localhost;"),
		        "");
		// Rows numbered far apart, as a cluster's nodes or rolled back
		// batches leave them: a search by an outcome then reads several
		// slices of the row numbers before its page is full.
		ASSERT_EQ(server->exec("SET GLOBAL auto_increment_increment = 5000"), "");
		temp_dir d;
		write_file(d.file("orvane.conf"), config());
		program_result fed = run_tool(MXLEDGER_PATH, {}, read_file(REAL_LOG) + hostile(),
		        {"MXLEDGER_CONFIG=" + d.file("orvane.conf"), "TZ=UTC"});
		ASSERT_EQ(fed.status, 0) << fed.err;
		ASSERT_EQ(fed.out.find(" failed ! "), std::string::npos);
		// Each summary's outcome, worked out attempt by attempt, is the one
		// that all of the message's attempts give.
		ASSERT_EQ(
		        server->rows(
		                "SELECT COUNT(*), SUM(s.outcome = COALESCE((SELECT CASE "
		                "WHEN MAX(e.status = 'bounced') THEN 'bounced' "
		                "WHEN MAX(e.status = 'expired') THEN 'expired' "
		                "WHEN MAX(e.status = 'deferred' AND NOT EXISTS (SELECT 1 FROM "
		                "mail.delivery_events f WHERE f.delivery_row = e.delivery_row AND "
		                "f.recipient = e.recipient AND f.event_id > e.event_id AND f.status <> "
		                "'notice')) THEN 'deferred' WHEN MAX(e.status = 'sent') THEN 'delivered' "
		                "END FROM mail.delivery_events e WHERE e.delivery_row = d.row_id), "
		                "IF(d.delivery_success = 'no', 'not delivered', 'pending'))) FROM "
		                "mail.delivery d JOIN mail.delivery_summary s ON s.delivery_row = d.row_id"),
		        (std::vector<std::vector<std::string>>{
		                {server->rows("SELECT COUNT(*) FROM mail.delivery")[0][0],
		                        server->rows(
		                                "SELECT COUNT(*) FROM mail.delivery")[0][0]}}));
		for (std::string m : FLEET) {
			for (const char *kind : {"", "events_", "summary_", "hours_"})
				ASSERT_EQ(
				        server->exec(std::string("GRANT SELECT ON mail.delivery_") +
				                kind + m + " TO web@localhost"),
				        "");
			write_file(d.file(m + ".conf"), fleet_config(m));
			program_result hop = run_tool(MXLEDGER_PATH, {}, fleet_log(m) + flat_day(m),
			        {"MXLEDGER_CONFIG=" + d.file(m + ".conf"), "TZ=UTC"});
			ASSERT_EQ(hop.status, 0) << hop.err;
		}
		web = new web_server;
		ASSERT_TRUE(web->start(config())) << web->err;
		fleet_web = new web_server;
		ASSERT_TRUE(fleet_web->start(fleet_web_config())) << fleet_web->err;
	}
	// Also after a SetUp that failed half-way: nothing may stay running.
	void TearDown() override
	{
		for (web_server *w : {web, fleet_web})
			if (w) {
				program_result r = w->stop();
				EXPECT_EQ(r.status, 0) << w->log();
				delete w;
			}
		delete server;
	}
};

[[maybe_unused]] ::testing::Environment *const env =
        ::testing::AddGlobalTestEnvironment(new environment);

httplib::Result get(const std::string &path, web_server *from = web)
{
	httplib::Client c("127.0.0.1", from->port);
	c.set_read_timeout(10, 0);
	return c.Get(path.c_str());
}

// A page, the status it must answer with, and texts it must have and lack.
struct page_case {
	std::string path;
	int status;
	std::vector<std::string> has, lacks;
};

void check_pages(const std::vector<page_case> &cases, web_server *from = web)
{
	for (const auto &c : cases) {
		auto res = get(c.path, from);
		ASSERT_TRUE(res) << c.path;
		EXPECT_EQ(res->status, c.status) << c.path;
		for (const std::string &h : c.has)
			EXPECT_NE(res->body.find(h), std::string::npos) << c.path << " lacks " << h;
		for (const std::string &l : c.lacks)
			EXPECT_EQ(res->body.find(l), std::string::npos) << c.path << " has " << l;
	}
}

std::string row_id_of(const std::string &queue_id)
{
	return server->rows("SELECT row_id FROM mail.delivery WHERE delivery_id_text = '" +
	        queue_id + "'")[0][0];
}

} // namespace

TEST(Pages, AnswersAndTheirTexts)
{
	// The real log's bounce: user02.test@uhu-banane.com, queue ID 4PcV4K5FPLz3tBr.
	const std::string bounced = row_id_of("4PcV4K5FPLz3tBr"), hostile = row_id_of("HX1"),
	                  aliased = row_id_of("HX6");
	auto to = [](const std::string &id) { return "href=\"./message/" + id + "\""; };
	check_pages({
	        {"/?q=user02.test@uhu-banane.com", 200,
	                {"<td class=\"bounced\">bounced</td>", to(bounced),
	                        "<td class=\"why\">5.4.4 Host or domain name not found."},
	                {"rel=\"prev\""}},
	        {"/message/" + bounced, 200,
	                {"Host or domain name not found. Name service error for "
	                 "name=hennig-berlin.com type=AAAA: Host not found",
	                        "<td>5.4.4</td>", "<td>bounced</td>",
	                        "sender non-delivery notification",
	                        "<tr><th>Queue ID</th><td>4PcV4K5FPLz3tBr</td></tr>",
	                        "<tr><th>Logged</th><td>2026-03-16 02:27:29</td></tr>",
	                        "<td>2026-03-16 02:27:29</td><td>user02.test@uhu-banane.com</td>"},
	                {}},
	        // A queue ID; the outcome of a deferral that a later delivery ended.
	        {"/?q=HX1", 200,
	                {"&lt;script&gt;alert(1)&lt;/script&gt;", "<td>o&#39;hara@evil.test</td>",
	                        "<td class=\"delivered\">delivered</td>", "<th>Logged</th>",
	                        "<td class=\"when\">2026-03-14 00:08:33</td>"},
	                {"<script>"}},
	        {"/message/" + hostile, 200,
	                {"&lt;b&gt;greylisted&lt;/b&gt; &amp; &quot;come back&quot; &#39;later&#39; ??",
	                        "<td>deferred</td>", "<td>sent</td>", "<td>victim@evil.test</td>",
	                        "<tr><th>Queue ID</th><td>HX1</td></tr>"},
	                {"<b>greylisted", "\xff", "victim@evil.test (to"}},
	        // orig_to is shown beside the recipient it was rewritten to.
	        {"/message/" + aliased, 200, {"<td>final@x.test (to alias@y.test)</td>"}, {}},
	        {"/?q=evil.test", 200, {to(hostile)}, {}},
	        {"/?q=o%27hara%40evil.test", 200, {to(hostile)}, {}},
	        {"/?q=%3C%3Cscript%3Ealert(1)%3C%2Fscript%3E%40evil.test%3E", 200, {to(hostile)},
	                {}},
	        // The delivery table's recipient (the alias) finds it too, not
	        // only the events' (its final address).
	        {"/?q=alias@y.test", 200, {to(aliased)}, {}},
	        // A message-id written without its angle brackets.
	        {"/?q=64127072f0682_2bb81b51c3215362%40nebenan-job-10-3-129-235.mail", 200,
	                {to(bounced)}, {}},
	        // Part of what one remembers: the start of a local part, of an
	        // address, a domain with its subdomains.
	        {"/?q=nouser", 200,
	                {to(row_id_of("HX2")), "an address that begins with \u201cnouser\u201d"},
	                {}},
	        {"/?q=nouser12%40eu.exa", 200,
	                {to(row_id_of("HX2")), "No message is from or to nouser12@eu.exa itself."},
	                {}},
	        {"/?q=example.net", 200,
	                {to(row_id_of("HX2")), "the domain example.net and its subdomains"}, {}},
	        {"/?q=%40example.net&side=sender", 200, {"Messages from the domain example.net"},
	                {to(row_id_of("HX2"))}},
	        {"/?q=user02.test%40&side=recipient", 200, {to(bounced)}, {}},
	        // The outcomes, alone and with a text and dates.
	        {"/?outcome=bounced&from=2026-03-16&to=2026-03-16", 200,
	                {to(bounced), "<td class=\"why\">5.4.4 Host or domain name not found."},
	                {to(hostile)}},
	        {"/?outcome=bounced&from=2026-03-14&to=2026-03-15", 200, {"No message found."}, {}},
	        {"/?outcome=deferred", 200,
	                {to(row_id_of("HX2")), "<td class=\"why\">4.4.1 connect to mx.test"},
	                {to(row_id_of("HX3")), to(hostile)}},
	        {"/?outcome=expired", 200, {to(row_id_of("HX3"))}, {to(row_id_of("HX2"))}},
	        {"/?q=two.test&outcome=deferred", 200, {to(row_id_of("HX7"))}, {}},
	        {"/?q=both.test&outcome=delivered", 200, {to(row_id_of("HX8"))}, {}},
	        {"/?outcome=pending", 200, {to(row_id_of("HX5"))}, {to(row_id_of("HX4"))}},
	        {"/?outcome=not-delivered", 200,
	                {to(row_id_of("HX4")), to(row_id_of("HX5")),
	                        "<td class=\"not-delivered\">not delivered</td>"},
	                {to(aliased)}},
	        {"/?outcome=delivered&q=evil.test", 200, {to(hostile)}, {to(row_id_of("HX2"))}},
	        // SQL and stray bytes are searched for as text, and not found.
	        {"/?q=%27%20OR%201%3D1%20--%20", 200,
	                {"No message found.", "value=\"&#39; OR 1=1 --\""},
	                {"<table id=\"messages\">"}},
	        {"/?q=%25", 200, {"No message found."}, {}},
	        {"/?q=%FF%FE%22%3E", 200, {"value=\"\xef\xbf\xbd\xef\xbf\xbd&quot;&gt;\""},
	                {"\xff"}},
	        {"/?q=" + std::string(256, 'a') + "&page=1000", 200, {"No message found."}, {}},
	        {"/?q=" + std::string(257, 'a'), 400, {"longer than 256 bytes"}, {}},
	        {"/?from=2026-13-01", 400, {"not a date of the form YYYY-MM-DD"}, {}},
	        {"/?page=-1", 400, {"The page is not a number"}, {}},
	        {"/?outcome=lost", 400, {"The outcome is not one of"}, {}},
	        {"/message/99999999", 404, {"There is no such message."}, {}},
	        {"/message/12x", 404, {"There is no such page."}, {}},
	        {"/nothing/here", 404, {"There is no such page."}, {}},
	        {"/overview?day=2026-02-30", 400, {"The day is not of the form"}, {}},
	        // The overview counts by the log's time, each count a link.
	        {"/overview?day=2026-03-16&month=2026-03", 200,
	                {"<svg", "Top sender domains by messages", "uhu-banane.net",
	                        "bounced: <a href=\"./?q=&amp;from=2026-03-16&amp;to=2026-03-16&amp;"
	                        "outcome=bounced\">1</a>",
	                        "<a href=\"./overview?day=2026-03-14&amp;month=2026-03\">"},
	                {}},
	        // JSON: the same values, escaped for JSON.
	        {"/api/search?q=HX1", 200,
	                {"\"queue_id\":\"HX1\"", "\"message_id\":\"\\u003c\\u003cscript\\u003e",
	                        "\"outcome\":\"delivered\"", "\"time\":\"2026-03-14 00:08:33\"",
	                        "\"time_is\":\"logged\""},
	                {}},
	        {"/api/message/" + hostile, 200,
	                {"\"status\":\"deferred\",\"reason\":\"\\u003cb\\u003egreylisted\\u003c/b\\u003e "
	                 "\\u0026 \\\"come back\\\" 'later' ??\"",
	                        "\"time\":\"2026-03-14 00:08:33\",\"logged_as\":\"Mar 14 00:08:33\""},
	                {}},
	        {"/api/overview?day=2026-03-16&month=2026-03", 200,
	                {"\"per_hour\":[{\"total\":", "\"bounced\":1"}, {}},
	        {"/api/search?q=" + std::string(300, 'a'), 400, {"{\"error\":\"The searched text"},
	                {}},
	        // The whole search as CSV: hostile values quoted, a formula kept text.
	        {"/export.csv?q=HX2", 200,
	                {"time,time_is,sender,recipient,size,outcome,reason,message_id,queue_id,id\r\n",
	                        "2026-03-14 00:08:33,logged,\"'=cmd|calc@evil.test\","
	                        "nouser12@eu.example.net,10,deferred,4.4.1 connect to"},
	                {}},
	        {"/export.csv?q=HX1", 200, {",<<script>alert(1)</script>@evil.test>,HX1,"}, {}},
	});
}

namespace {

// The rows a page of `path` links to, in order.
std::vector<std::string> linked_rows(const std::string &body)
{
	std::vector<std::string> ids;
	const std::string a = "href=\"./message/";
	for (size_t at = body.find(a); at != std::string::npos; at = body.find(a, at + 1))
		ids.push_back(
		        body.substr(at + a.size(), body.find('"', at + a.size()) - at - a.size()));
	return ids;
}

} // namespace

namespace {

std::string fleet_row(const std::string &mta, const std::string &queue_id)
{
	return server->rows("SELECT row_id FROM mail.delivery_" + mta +
	        " WHERE delivery_id_text = '" + queue_id + "'")[0][0];
}

// The page of a fleet's message: its row on its MTA.
std::string hop_page(const std::string &mta, const std::string &queue_id)
{
	return "/message/" + fleet_row(mta, queue_id) + "?mta=" + mta;
}

} // namespace

TEST(Fleet, EveryHopShowsThePathAndSearchesCoverAllMtas)
{
	// Each path from each of its hops' pages: its hops in order (the
	// queue IDs' links), what it ends with, what it lacks.
	const std::string outside =
	        "<td>outside the fleet</td><td>mx.remote.test[192.0.2.9]:25</td>";
	struct {
		std::string page;
		std::vector<std::string> in_order, has, lacks;
	} cases[] = {
	        {hop_page("mx1", "F1A"), {"F1A</a>", "F2A</a>", "F3A</a>", outside},
	                {"<tr><th>MTA</th><td>mx1</td></tr>", "<td>1</td><td>mx1</td>",
	                        "<td>2 (from 1)</td><td>hub</td>",
	                        "<td>3 (from 2)</td><td>mx2</td>"},
	                {"class=\"note\""}},
	        {hop_page("hub", "F2A"),
	                {"F1A</a>", "<tr class=\"shown\"><td>2 (from 1)", "F3A</a>", outside}, {},
	                {}},
	        {hop_page("mx2", "F3A"),
	                {"F1A</a>", "F2A</a>", "<tr class=\"shown\"><td>3 (from 2)", outside}, {},
	                {}},
	        {hop_page("mx1", "F1B"),
	                {"F1B</a>", "F2B</a>", "<td class=\"bounced\">bounced</td>"},
	                {"550 5.1.1 no such user"}, {"outside the fleet"}},
	        {hop_page("hub", "F2C"),
	                {"F1C</a>", "F2C</a>", "<td class=\"deferred\">deferred</td>"},
	                {"Connection refused"}, {"outside the fleet"}},
	        // Another message-id behind the queue ID: no link, a note, and
	        // the hand-over shown as leaving the fleet.
	        {hop_page("mx1", "F1D"), {"F1D</a>", "hub.fleet.test[10.0.0.2]:25"},
	                {"handed over as F2D has another message-id: it is not linked."},
	                {"F2D</a>"}},
	        {hop_page("hub", "F2D"), {"F2D</a>"},
	                {"A message of another message-id was handed over as hub F2D"},
	                {"F1D</a>"}},
	        {hop_page("hub", "F2L"), {"F1L</a>", "F2L</a>"}, {"The path loops back to"}, {}},
	};
	for (const auto &c : cases) {
		auto res = get(c.page, fleet_web);
		ASSERT_TRUE(res) << c.page;
		EXPECT_EQ(res->status, 200) << c.page;
		size_t at = res->body.find("<table id=\"trace\">");
		EXPECT_NE(at, std::string::npos) << c.page;
		for (const std::string &h : c.in_order) {
			size_t next = res->body.find(h, at);
			EXPECT_NE(next, std::string::npos)
			        << c.page << " lacks " << h << " after " << at << ":\n"
			        << res->body;
			at = next == std::string::npos ? at : next;
		}
		for (const std::string &h : c.has)
			EXPECT_NE(res->body.find(h), std::string::npos) << c.page << " lacks " << h;
		for (const std::string &l : c.lacks)
			EXPECT_EQ(res->body.find(l), std::string::npos) << c.page << " has " << l;
	}
	// The same as JSON.
	auto json = get("/api" + hop_page("mx2", "F3A"), fleet_web);
	ASSERT_TRUE(json);
	EXPECT_NE(json->body.find("\"path\":[{\"id\":\"" + fleet_row("mx1", "F1A") + "\""),
	        std::string::npos)
	        << json->body;
	EXPECT_NE(json->body.find("\"queue_id\":\"F3A\""), std::string::npos);
	EXPECT_NE(json->body.find("\"next_queue_id\":\"F3A\",\"left_fleet\":false"),
	        std::string::npos);
	EXPECT_NE(json->body.find("\"next_queue_id\":\"\",\"left_fleet\":true"), std::string::npos);

	// Searches: every MTA's messages, each naming its MTA and linking to
	// its page there; or one MTA's.
	check_pages(
	        {
	                // Each path once: its newest hop, its MTAs, its outcome.
	                {"/?q=bob@remote.test", 200,
	                        {"<td>mx1 \u2192 hub \u2192 mx2</td>",
	                                "href=\"./message/" + fleet_row("mx2", "F3A") +
	                                        "?mta=mx2\"",
	                                "<td>mx1 \u2192 hub</td><td>alice@fleet.test</td><td>bob@remote.test"
	                                "</td><td>10</td><td class=\"bounced\">bounced</td><td "
	                                "class=\"why\">5.1.1 host mx2.fleet.test said",
	                                "<td class=\"deferred\">deferred</td>"},
	                        {"./message/" + fleet_row("mx1", "F1A") + "?mta=mx1\"",
	                                "./message/" + fleet_row("hub", "F2A") + "?mta=hub\""}},
	                {"/?q=bob@remote.test&mta=hub", 200, {"?mta=hub\"", "on hub."},
	                        {"?mta=mx1\"", "?mta=mx2\""}},
	                // A date range, read on every MTA.
	                {"/?q=bob@remote.test&from=2026-04-02&to=2026-04-02", 200,
	                        {"<td>mx1 \u2192 hub \u2192 mx2</td>"}, {}},
	                {"/?q=bob@remote.test&from=2026-04-03", 200, {"No message found."}, {}},
	                {"/?q=bob@remote.test&outcome=bounced&from=2027-01-01", 200,
	                        {"No message found."}, {}},
	                // An outcome with a text: each MTA read in widening slices.
	                {"/?q=bob@remote.test&outcome=bounced", 200,
	                        {"<td>mx1 \u2192 hub</td>", "<td class=\"bounced\">bounced</td>"},
	                        {"<td class=\"delivered\">", "<td class=\"deferred\">"}},
	                // A path that a hop handed on is of its own outcome.
	                {"/?q=bob@remote.test&outcome=delivered", 200,
	                        {"<td>mx1 \u2192 hub \u2192 mx2</td>"},
	                        {"<td>mx1 \u2192 hub</td>", "<td class=\"bounced\">"}},
	                {"/?q=F1&mta=nowhere", 400, {"There is no MTA of that name."}, {}},
	                {"/message/" + fleet_row("mx1", "F1A"), 404, {"There is no such message."},
	                        {}},
	                {"/message/" + fleet_row("mx1", "F1A") + "?mta=nowhere", 404, {}, {}},
	                {"/export.csv?q=F3A", 200,
	                        {",id,mta,path\r\n",
	                                ",F3A," + fleet_row("mx2", "F3A") +
	                                        ",mx2,mx1 \u2192 hub \u2192 mx2\r\n"},
	                        {}},
	                {"/api/search?q=F2", 200, {"\"mta\":\"hub\""}, {"\"mta\":\"mx1\""}},
	        },
	        fleet_web);
	// The messages of every MTA, newest first over all of them, each path
	// once (the loop's two hops too; D's are not linked).
	std::vector<std::string> seen;
	for (int page = 0; page < 3; page++) {
		auto res = get("/api/search?q=fleet.test&side=sender&page=" + std::to_string(page),
		        fleet_web);
		ASSERT_TRUE(res);
		for (size_t at = res->body.find("\"queue_id\":\""); at != std::string::npos;
		        at = res->body.find("\"queue_id\":\"", at + 1))
			seen.push_back(res->body.substr(at + 12, 3));
	}
	EXPECT_EQ(seen, (std::vector<std::string>{"F1L", "F2D", "F1D", "F2C", "F2B", "F3A"}));
	// The overview adds up the MTAs' counts.
	auto overview = get("/api/overview?day=2026-04-02&month=2026-04", fleet_web);
	ASSERT_TRUE(overview);
	EXPECT_NE(overview->body.find("\"delivered\":9,\"deferred\":1,\"bounced\":1"),
	        std::string::npos)
	        << overview->body;
	EXPECT_NE(overview->body.find(
	                  "\"senders_by_messages\":[{\"domain\":\"fleet.test\",\"messages\":11,"),
	        std::string::npos)
	        << overview->body;
	// A domain that leads the fleet's day but none of its MTAs'.
	overview = get("/api/overview?day=2026-04-03&month=2026-04", fleet_web);
	ASSERT_TRUE(overview);
	EXPECT_NE(overview->body.find("\"senders_by_messages\":[{\"domain\":\"z.flat.example\","
	                              "\"messages\":3,"),
	        std::string::npos)
	        << overview->body;
}

TEST(Fleet, WrongMtaLinesAreRefused)
{
	// Table names go into the queries' text: only plain ones are taken.
	const char *const lines[] = {
	        "web_mta mx1 delivery_mx1;DROP delivery_events_mx1\n",
	        "web_mta mx1 delivery_mx1\n", // no events: no hops to link
	        "web_mta mx1 delivery_mx1 delivery_events_mx1 delivery_summary_mx1\n"
	        "web_mta hub delivery_hub delivery_events_hub\n", // other kinds of tables
	        "web_mta mx1 delivery_mx1 delivery_events_mx1\n"
	        "web_mta mx1 delivery_hub delivery_events_hub\n", // a name twice
	        "web_mta mx/1 delivery_mx1 delivery_events_mx1\n",
	        "web_mta mx1 a b c d e\n",
	};
	for (const char *line : lines) {
		temp_dir d;
		write_file(d.file("orvane.conf"),
		        std::string("mysql_db mail\nweb_mysql_user web\nweb_mysql_pass w\n") +
		                line);
		program_result r = run_tool(MXLEDGER_WEB_PATH, {"--listen=127.0.0.1:1"}, "",
		        {"MXLEDGER_CONFIG=" + d.file("orvane.conf")});
		EXPECT_EQ(r.status, 2) << line;
		EXPECT_NE(r.err.find("each web_mta line must be NAME DELIVERY EVENTS"),
		        std::string::npos)
		        << line << r.err;
	}
}

TEST(Pages, PagedNewestFirst)
{
	// The real log holds more than a page of messages.
	auto first = get("/?q=&page=0");
	ASSERT_TRUE(first);
	EXPECT_NE(first->body.find("rel=\"next\" href=\"./?q=&amp;from=&amp;to=&amp;page=1\""),
	        std::string::npos);
	auto json = get("/api/search?page=0");
	ASSERT_TRUE(json);
	std::string newest = server->rows("SELECT MAX(row_id) FROM mail.delivery")[0][0];
	EXPECT_EQ(json->body.find("\"messages\":[{\"id\":\"" + newest + "\""),
	        json->body.find("\"messages\""))
	        << json->body.substr(0, 200);
	// Sixty messages to one address, two attempts each: a full first page,
	// and every message once over the pages, newest first, as in the CSV.
	for (std::string q :
	        {"many@paging.test", "many", "paging.test", "paging.test&outcome=delivered"}) {
		std::vector<std::string> seen;
		std::string path = "/?q=" + q;
		for (int page = 0; !path.empty(); page++) {
			auto res = get(path);
			ASSERT_TRUE(res);
			std::vector<std::string> ids = linked_rows(res->body);
			if (page == 0) {
				EXPECT_EQ(ids.size(), 50u) << q;
			}
			seen.insert(seen.end(), ids.begin(), ids.end());
			size_t next = res->body.find("rel=\"next\" href=\".");
			path.clear();
			if (next != std::string::npos) {
				size_t at = next + 18;
				path = res->body.substr(at, res->body.find('"', at) - at);
				for (size_t amp; (amp = path.find("&amp;")) != std::string::npos;)
					path.replace(amp, 5, "&");
			}
		}
		std::vector<std::vector<std::string>> want = server->rows(
		        "SELECT row_id FROM mail.delivery WHERE delivery_id_text LIKE 'PG%' ORDER BY "
		        "row_id DESC");
		std::vector<std::string> want_ids;
		for (const auto &row : want)
			want_ids.push_back(row[0]);
		EXPECT_EQ(seen, want_ids) << q;
		auto csv = get("/export.csv?q=" + q);
		ASSERT_TRUE(csv);
		size_t lines = 0;
		for (char c : csv->body)
			lines += c == '\n';
		EXPECT_EQ(lines, want_ids.size() + 1) << q;
	}
}

TEST(Pages, RequestLogAndDatabaseErrors)
{
	// A proxy on the loopback address names the client and the user.
	httplib::Client c("127.0.0.1", web->port);
	auto res = c.Get("/?q=HX1",
	        {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}, {"X-Remote-User", "help\"desk"}});
	ASSERT_TRUE(res);
	EXPECT_TRUE(web->logged(" client=203.0.113.9 user=help\\x22desk \"GET /?q=HX1\" 200 ", 5))
	        << web->log();
	// A database error's text goes to the log, not to the page.
	ASSERT_EQ(server->exec("REVOKE SELECT ON mail.delivery_summary FROM web@localhost"), "");
	auto refused = get("/?q=HX1");
	ASSERT_EQ(server->exec("GRANT SELECT ON mail.delivery_summary TO web@localhost"), "");
	ASSERT_TRUE(refused);
	EXPECT_EQ(refused->status, 500);
	EXPECT_NE(refused->body.find("the server&#39;s log says why"), std::string::npos)
	        << refused->body;
	EXPECT_EQ(refused->body.find("delivery_summary"), std::string::npos) << refused->body;
	EXPECT_TRUE(web->logged("\"GET /?q=HX1\" 500 ", 5)) << web->log();
	EXPECT_TRUE(web->logged("delivery_summary", 5)) << web->log();
}

TEST(Pages, SlowClientsStallNoOne)
{
	// A hundred clients that send half a request line and then nothing.
	std::vector<int> slow;
	for (int i = 0; i < 100; i++) {
		int fd = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons(uint16_t(web->port));
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
		ASSERT_EQ(write(fd, "GET /?q=HX", 10), 10);
		slow.push_back(fd);
	}
	auto start = std::chrono::steady_clock::now();
	auto res = get("/?q=HX1");
	double seconds =
	        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	ASSERT_TRUE(res);
	EXPECT_EQ(res->status, 200);
	EXPECT_LT(seconds, 1.0);
	// Each is dropped once it has kept quiet a couple of seconds.
	for (int fd : slow) {
		pollfd p = {fd, POLLIN, 0};
		EXPECT_EQ(poll(&p, 1, 10 * 1000), 1);
		char buf[256];
		EXPECT_LE(read(fd, buf, sizeof buf), 0);
		close(fd);
	}
}

TEST(Pages, ThreadsShareAFewConnections)
{
	// The server threads are many; a server's connections are not (151 by
	// default, shared with mxledger). Two hundred requests, which reach
	// every thread in turn, within a limit of 30.
	ASSERT_EQ(server->exec("SET GLOBAL max_connections = 30"), "");
	int failed = 0;
	for (int i = 0; i < 200; i++) {
		auto res = get("/?q=HX1");
		failed += !res || res->status != 200;
	}
	auto web_connections = server->rows(
	        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'web'");
	ASSERT_EQ(server->exec("SET GLOBAL max_connections = 151"), "");
	EXPECT_EQ(failed, 0) << web->log();
	ASSERT_EQ(web_connections.size(), 1u);
	EXPECT_LE(std::stoi(web_connections[0][0]), 16);
}

TEST(Pages, DatabaseAwayIsSaidAndOutlived)
{
	server->stop();
	auto away = get("/?q=HX1");
	ASSERT_TRUE(away);
	EXPECT_EQ(away->status, 503);
	EXPECT_NE(away->body.find("The database cannot be reached"), std::string::npos)
	        << away->body;
	ASSERT_EQ(server->start(), "");
	auto back = get("/?q=HX1");
	ASSERT_TRUE(back);
	EXPECT_EQ(back->status, 200);
	EXPECT_NE(back->body.find("HX1"), std::string::npos);
}

TEST(Browser, SearchOpenAMessageReadItsReason)
{
	for (const char *needed :
	        {"/usr/bin/chromium", "/usr/bin/chromedriver", "/usr/bin/python3"})
		if (access(needed, X_OK) != 0)
			GTEST_SKIP() << needed << " is not installed";
	// MXLEDGER_WEB_SCREENSHOTS names a folder to keep the screenshots in
	// (README's come from there); else they go with a temporary one.
	temp_dir shots;
	const char *keep = getenv("MXLEDGER_WEB_SCREENSHOTS");
	program_run run;
	run.argv = {"/usr/bin/python3", ORVANE_SOURCE_DIR "/mxledger/web/browser_test.py",
	        "http://127.0.0.1:" + std::to_string(web->port), keep ? keep : shots.path,
	        "http://127.0.0.1:" + std::to_string(fleet_web->port)};
	run.timeout_seconds = 120;
	program_result r = run_program(run);
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(r.out, "browser checks passed\n") << r.err;
}
