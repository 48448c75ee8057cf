// mxledger-web over HTTP: a private MariaDB server fed by mxledger from a
// real postfix log (with a bounce and its notices) and from records with
// hostile values, the built mxledger-web on a loopback port, and an HTTP
// client that reads its pages and JSON as a browser or a script would.
#include <gtest/gtest.h>

#include <csignal>
#include <httplib.h>
#include <unistd.h>

#include "mariadb_server.h"
#include "run_program.h"

namespace {

mariadb_server *server;
const std::string H = "Mar 14 00:08:33 helga ";

// Log values that must come out as text: markup, quotes, bytes that are no
// UTF-8, and a deferral that the real log lacks.
const std::string HOSTILE = H +
        "postfix/cleanup[2]: HX1: message-id=<<script>alert(1)</script>@evil.test>\n" + H +
        "postfix/qmgr[3]: HX1: from=<o'hara@evil.test>, size=10, nrcpt=1 (queue active)\n" + H +
        "postfix/smtp[4]: HX1: to=<victim@evil.test>, relay=mx.evil.test[192.0.2.9]:25, delay=1, "
        "dsn=4.7.1, status=deferred (<b>greylisted</b> & \"come back\" 'later' \xff\xfe)\n" +
        H +
        "postfix/smtp[4]: HX1: to=<victim@evil.test>, relay=mx.evil.test[192.0.2.9]:25, "
        "delay=300, dsn=2.0.0, status=sent (250 2.0.0 Ok)\n";

const char *const REAL_LOG =
        REALDATA_DIR "/postfix/pixelpark_postfix-logsums_mail_queueid_subset_traditional.log";

std::string config()
{
	return "mysql_user ledger\nmysql_pass secret\nmysql_db mail\n"
	       "mysql_table_smtp_logs delivery\nmysql_table_delivery_events delivery_events\n"
	       "web_mysql_user web\nweb_mysql_pass readonly\n";
}

struct web_server {
	temp_dir dir;
	spawned_program p;
	int port = 0;
	std::string err;

	bool start()
	{
		port = free_port();
		write_file(dir.file("orvane.conf"), config());
		program_run r;
		r.argv = {MXLEDGER_WEB_PATH, "--listen=127.0.0.1:" + std::to_string(port)};
		r.env = environment_with({"MXLEDGER_CONFIG=" + dir.file("orvane.conf"),
		        "MYSQL_UNIX_PORT=" + server->socket});
		p = spawn_program(r);
		return read_until(p.err_fd, err, "listening on", 10);
	}
	program_result stop()
	{
		kill(p.pid, SIGTERM);
		return finish_program(p, 10);
	}
};

web_server *web;

class environment : public ::testing::Environment {
      public:
	void SetUp() override
	{
		server = new mariadb_server;
		ASSERT_EQ(server->start(), "");
		ASSERT_EQ(
		        server->exec("CREATE DATABASE mail; USE mail;" + delivery_schema_sql() +
		                read_file(ORVANE_SOURCE_DIR "/sql/delivery-web.sql") +
		                "CREATE USER ledger@localhost IDENTIFIED BY 'secret';"
		                "GRANT SELECT, INSERT, UPDATE, DELETE ON mail.* TO ledger@localhost;"
		                "CREATE USER web@localhost IDENTIFIED BY 'readonly';"
		                "GRANT SELECT ON mail.delivery TO web@localhost;"
		                "GRANT SELECT ON mail.delivery_events TO web@localhost;"),
		        "");
		temp_dir d;
		write_file(d.file("orvane.conf"), config());
		program_result fed = run_tool(MXLEDGER_PATH, {}, read_file(REAL_LOG) + HOSTILE,
		        {"MXLEDGER_CONFIG=" + d.file("orvane.conf")});
		ASSERT_EQ(fed.status, 0) << fed.err;
		ASSERT_EQ(fed.out.find(" failed ! "), std::string::npos);
		web = new web_server;
		ASSERT_TRUE(web->start()) << web->err;
	}
	// Also after a SetUp that failed half-way: nothing may stay running.
	void TearDown() override
	{
		if (web) {
			program_result r = web->stop();
			EXPECT_EQ(r.status, 0) << r.err;
			delete web;
		}
		delete server;
	}
};

[[maybe_unused]] ::testing::Environment *const env =
        ::testing::AddGlobalTestEnvironment(new environment);

httplib::Result get(const std::string &path)
{
	httplib::Client c("127.0.0.1", web->port);
	c.set_read_timeout(10, 0);
	return c.Get(path.c_str());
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
	const std::string bounced = row_id_of("4PcV4K5FPLz3tBr"), hostile = row_id_of("HX1");
	struct {
		std::string path;
		int status;
		std::vector<std::string> has, lacks;
	} cases[] = {
	        {"/?q=user02.test@uhu-banane.com", 200,
	                {"<td class=\"bounced\">bounced</td>",
	                        "href=\"./message/" + bounced + "\""},
	                {}},
	        {"/message/" + bounced, 200,
	                {"Host or domain name not found. Name service error for "
	                 "name=hennig-berlin.com type=AAAA: Host not found",
	                        "<td>5.4.4</td>", "<td>bounced</td>",
	                        "sender non-delivery notification"},
	                {}},
	        // A queue ID; the outcome of a deferral that a later delivery ended.
	        {"/?q=HX1", 200,
	                {"&lt;script&gt;alert(1)&lt;/script&gt;", "<td>o&#39;hara@evil.test</td>",
	                        "<td class=\"delivered\">delivered</td>"},
	                {"<script>"}},
	        {"/message/" + hostile, 200,
	                {"&lt;b&gt;greylisted&lt;/b&gt; &amp; &quot;come back&quot; &#39;later&#39; ??",
	                        "<td>deferred</td>", "<td>sent</td>"},
	                {"<b>greylisted", "\xff"}},
	        {"/?q=evil.test", 200, {"href=\"./message/" + hostile + "\""}, {}},
	        {"/?q=o%27hara%40evil.test", 200, {"href=\"./message/" + hostile + "\""}, {}},
	        {"/?q=%3C%3Cscript%3Ealert(1)%3C%2Fscript%3E%40evil.test%3E", 200,
	                {"href=\"./message/" + hostile + "\""}, {}},
	        // SQL and stray bytes are searched for as text, and not found.
	        {"/?q=%27%20OR%201%3D1%20--%20", 200,
	                {"No message found.", "value=\"&#39; OR 1=1 --\""},
	                {"<table id=\"messages\">"}},
	        {"/?q=%FF%FE%22%3E", 200, {"value=\"\xef\xbf\xbd\xef\xbf\xbd&quot;&gt;\""},
	                {"\xff"}},
	        {"/?q=" + std::string(257, 'a'), 400, {"longer than 256 bytes"}, {}},
	        {"/?from=2026-13-01", 400, {"not a date of the form YYYY-MM-DD"}, {}},
	        {"/?page=-1", 400, {"The page is not a number"}, {}},
	        {"/message/99999999", 404, {"There is no such message."}, {}},
	        {"/message/12x", 404, {"There is no such page."}, {}},
	        {"/nothing/here", 404, {"There is no such page."}, {}},
	        {"/overview?day=2026-02-30", 400, {"The day is not of the form"}, {}},
	        {"/overview", 200, {"<svg", "Top sender domains by messages", "uhu-banane.net"},
	                {}},
	        // JSON: the same values, escaped for JSON.
	        {"/api/search?q=HX1", 200,
	                {"\"queue_id\":\"HX1\"", "\"message_id\":\"\\u003c\\u003cscript\\u003e",
	                        "\"outcome\":\"delivered\""},
	                {}},
	        {"/api/message/" + hostile, 200,
	                {"\"status\":\"deferred\",\"reason\":\"\\u003cb\\u003egreylisted\\u003c/b\\u003e "
	                 "\\u0026 \\\"come back\\\" 'later' ??\""},
	                {}},
	        {"/api/overview", 200, {"\"per_hour\":[{\"total\":"}, {}},
	        {"/api/search?q=" + std::string(300, 'a'), 400, {"{\"error\":\"The searched text"},
	                {}},
	};
	for (const auto &c : cases) {
		auto res = get(c.path);
		ASSERT_TRUE(res) << c.path;
		EXPECT_EQ(res->status, c.status) << c.path;
		for (const std::string &h : c.has)
			EXPECT_NE(res->body.find(h), std::string::npos) << c.path << " lacks " << h;
		for (const std::string &l : c.lacks)
			EXPECT_EQ(res->body.find(l), std::string::npos) << c.path << " has " << l;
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
	        "http://127.0.0.1:" + std::to_string(web->port), keep ? keep : shots.path};
	run.timeout_seconds = 120;
	program_result r = run_program(run);
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(r.out, "browser checks passed\n") << r.err;
}
