// mxledger's upkeep of its tables against a private MariaDB server: rows
// of every age removed past the retention limit (pending ones kept until
// twice as old), with mxledger killed at random instants while it removes
// them; and the hourly counts of mxledger-web's overview, which must give
// the same numbers as counting the rows, after a real run with deferrals
// delivered later, a hand-over and a retention pass, and while changes
// are still to be counted.
#include <gtest/gtest.h>

#include <csignal>
#include <httplib.h>
#include <map>
#include <random>
#include <sstream>
#include <unistd.h>

#include "live_ledger.h"

namespace {

mariadb_server *server;

class server_environment : public ::testing::Environment {
      public:
	void SetUp() override
	{
		server = new mariadb_server;
		ASSERT_EQ(server->start(), "");
		ASSERT_EQ(server->exec("CREATE DATABASE mail; USE mail;" + delivery_schema_sql() +
		                  read_file(ORVANE_SOURCE_DIR "/sql/delivery-hours.sql") +
		                  read_file(ORVANE_SOURCE_DIR "/sql/delivery-web.sql") +
		                  "CREATE USER web@localhost IDENTIFIED BY 'w';"
		                  "GRANT SELECT ON mail.* TO web@localhost;"),
		        "");
	}
	void TearDown() override { delete server; }
};

[[maybe_unused]] ::testing::Environment *const env =
        ::testing::AddGlobalTestEnvironment(new server_environment);

const std::string CONFIG = "mysql_user root\nmysql_db mail\nmysql_table_smtp_logs delivery\n"
                           "mysql_table_delivery_events delivery_events\n"
                           "mysql_table_delivery_summary delivery_summary\n"
                           "mysql_table_delivery_hours delivery_hours\n"
                           "web_mysql_user web\nweb_mysql_pass w\n";

void clear_tables()
{
	ASSERT_EQ(
	        server->exec("DELETE FROM mail.delivery; DELETE FROM mail.delivery_events;"
	                     "DELETE FROM mail.delivery_summary; DELETE FROM mail.delivery_hours;"
	                     "DELETE FROM mail.mxledger_position; DELETE FROM mail.mxledger_kept"),
	        "");
}

// mxledger following `log` with `config`, its output read in the background.
struct reader : live_ledger {
	reader(const std::string &config, const std::string &log)
	    : live_ledger(MXLEDGER_PATH, config, {"MYSQL_UNIX_PORT=" + server->socket, "TZ=UTC"},
	              -1, {"--follow=" + log})
	{
		feed_in_background("");
	}
	program_result kill_with(int sig)
	{
		kill(child.pid, sig);
		return finish();
	}
};

void append_file(const std::string &path, const std::string &text)
{
	write_file(path, read_file(path) + text);
}

std::string value(const std::string &query)
{
	return server->rows(query)[0][0];
}

// `n` messages written `age` days ago, each with an event and a summary
// (outcome `outcome`; its counts not taken yet), queue IDs P<first>...
void old_messages(int first, int n, int age, const char *outcome)
{
	std::string from = std::to_string(first), to = std::to_string(first + n - 1),
	            stamp = "UNIX_TIMESTAMP() - " + std::to_string(age) + " * 86400";
	bool done = std::string(outcome) == "delivered";
	ASSERT_EQ(
	        server->exec("USE mail;"
	                     "INSERT INTO delivery (time_stamp, msg_id_text, delivery_id_text, "
	                     "sender_user, sender_domain, bytes, delivery_user, delivery_domain, "
	                     "delivery_success) SELECT " +
	                stamp +
	                ", CONCAT('<', seq, '@old>'), CONCAT('P', seq), 'a', 's.test', "
	                "'100', 'b', 'r.test', " +
	                (done ? "'yes'" : "NULL") + " FROM seq_" + from + "_to_" + to +
	                ";"
	                "INSERT INTO delivery_events (delivery_row, queue_id, record_hash, log_time, "
	                "recipient, orig_to, relay, delay, dsn, status, reason) SELECT row_id, "
	                "delivery_id_text, row_id, 'Dec  1 00:00:00', 'b@r.test', '', 'x', '1', "
	                "'2.0.0', 'sent', 'ok' FROM delivery WHERE delivery_id_text LIKE 'P%' AND "
	                "row_id NOT IN (SELECT delivery_row FROM delivery_events);"
	                "INSERT INTO delivery_summary (delivery_row, logged_at, outcome) SELECT "
	                "row_id, time_stamp, '" +
	                outcome +
	                "' FROM delivery WHERE delivery_id_text LIKE 'P%' AND row_id NOT "
	                "IN (SELECT delivery_row FROM delivery_summary)"),
	        "");
}

// The hourly counts against counting the rows: every sum of every hour, and
// the recipient domains of every local day.
void expect_counts_are_the_rows()
{
	const char *rows_by_hour =
	        "SELECT s.logged_at DIV 3600, COUNT(*), SUM(s.outcome = 'delivered'), "
	        "SUM(s.outcome = 'deferred'), SUM(s.outcome = 'bounced'), SUM(s.outcome = 'expired'), "
	        "SUM(s.outcome = 'not delivered'), SUM(s.outcome = 'pending'), "
	        "SUM(COALESCE(d.bytes, 0)) FROM mail.delivery_summary s JOIN mail.delivery d ON "
	        "d.row_id = s.delivery_row GROUP BY 1 ORDER BY 1";
	const char *counts =
	        "SELECT hour, messages, delivered, deferred, bounced, expired, refused, "
	        "pending, bytes FROM mail.delivery_hours WHERE side = 'm' ORDER BY hour";
	EXPECT_EQ(server->rows(counts), server->rows(rows_by_hour));
	EXPECT_EQ(
	        server->rows("SELECT hour, domain, messages FROM mail.delivery_hours WHERE side = "
	                     "'r' ORDER BY hour, domain"),
	        server->rows(
	                "SELECT UNIX_TIMESTAMP(DATE(FROM_UNIXTIME(s.logged_at))) DIV 3600, "
	                "d.delivery_domain, COUNT(*) FROM "
	                "mail.delivery_summary s JOIN mail.delivery d ON d.row_id = "
	                "s.delivery_row WHERE d.delivery_domain <> '' GROUP BY 1, 2 ORDER BY 1, 2"));
}

} // namespace

TEST(Retention, RowsOfEveryAgeKilledWhileItRemoves)
{
	clear_tables();
	// Past the limit of 10 days: done (they go), pending or deferred (they
	// stay until 20 days), and older than 20 (they go); younger ones stay.
	old_messages(1000, 1500, 12, "delivered");
	old_messages(3000, 200, 12, "pending");
	old_messages(4000, 200, 15, "deferred");
	old_messages(5000, 400, 25, "pending");
	old_messages(6000, 700, 5, "delivered");
	old_messages(7000, 100, 9, "pending");
	const std::string stays = "SELECT COUNT(*), MIN(delivery_id_text), MAX(delivery_id_text), "
	                          "SUM(time_stamp) FROM mail.delivery WHERE delivery_id_text IN ("
	                          "SELECT delivery_id_text FROM mail.delivery WHERE "
	                          "delivery_id_text BETWEEN 'P3000' AND 'P4199' OR "
	                          "delivery_id_text BETWEEN 'P6000' AND 'P7099')";
	auto want = server->rows(stays);
	ASSERT_EQ(want[0][0], "1200");
	temp_dir d;
	const std::string log = d.file("mail.log");
	write_file(log, "");
	// A statement that an earlier run kept long ago goes as well.
	char host[256] = "";
	gethostname(host, sizeof host - 1);
	ASSERT_EQ(
	        server->exec("INSERT INTO mail.mxledger_kept (host, source, serial, kept_at, kind, "
	                     "queue_id, statement) VALUES ('" +
	                std::string(host) + "', 'file:" + log +
	                "', 1, UNIX_TIMESTAMP() - 12 * 86400, 'update', 'Q', 'UPDATE x')"),
	        "");
	const std::string config = CONFIG + "retention_days 10\n";
	std::mt19937 rng(20261210);
	for (int k = 0; k < 6; k++) {
		reader r(config, log);
		usleep(useconds_t(100000 + rng() % 400000));
		EXPECT_EQ(r.kill_with(SIGKILL).status, 128 + SIGKILL);
	}
	{
		reader r(config, log);
		EXPECT_TRUE(r.stderr_shows("mxledger: retention removed", 60)) << r.err;
		EXPECT_TRUE(value_becomes(
		        server->admin, "SELECT COUNT(*) FROM mail.delivery", "1200", 30));
		EXPECT_EQ(server->rows(stays), want);
		// The events and summaries of the rows removed went with them.
		EXPECT_EQ(value("SELECT COUNT(*) FROM mail.delivery_events"), "1200");
		EXPECT_EQ(value("SELECT COUNT(*) FROM mail.delivery_summary"), "1200");
		EXPECT_EQ(value("SELECT COUNT(*) FROM mail.mxledger_kept"), "0");
		EXPECT_TRUE(value_becomes(server->admin,
		        "SELECT COUNT(*) FROM mail.delivery_summary WHERE recount = 1", "0", 30));
		expect_counts_are_the_rows();
		EXPECT_EQ(r.kill_with(SIGTERM).status, 0);
	}
	// Another run finds nothing more to remove.
	reader again(config, log);
	EXPECT_TRUE(again.stderr_shows("mxledger: retention removed 0 rows older than 10 days", 30))
	        << again.err;
	EXPECT_EQ(server->rows(stays), want);
	EXPECT_EQ(again.kill_with(SIGTERM).status, 0);
}

namespace {

const std::string H = " helga ";

// A record of queue ID `qid` logged at `stamp` ("Dec  1 10:00:00").
std::string rec(const std::string &stamp, const std::string &body)
{
	return stamp + H + body + "\n";
}

std::string arrival(
        const std::string &stamp, const std::string &qid, const std::string &from, int size)
{
	return rec(stamp, "postfix/cleanup[2]: " + qid + ": message-id=<" + qid + "@x>") +
	        rec(stamp,
	                "postfix/qmgr[3]: " + qid + ": from=<" + from +
	                        ">, size=" + std::to_string(size) + ", nrcpt=1 (queue active)");
}

std::string attempt(const std::string &stamp, const std::string &qid, const std::string &to,
        const std::string &status)
{
	const char *dsn = status == "sent" ? "2.0.0" : status == "bounced" ? "5.1.1" : "4.4.1";
	return rec(stamp,
	        "postfix/smtp[4]: " + qid + ": to=<" + to +
	                ">, relay=mx.test[192.0.2.9]:25, delay=1, dsn=" + dsn +
	                ", status=" + status + " (" + status + ")");
}

struct web_server {
	temp_dir dir;
	spawned_program p;
	int port = 0;
	std::string err;
	bool start(const std::string &config)
	{
		port = free_port();
		write_file(dir.file("orvane.conf"), config);
		program_run r;
		r.argv = {MXLEDGER_WEB_PATH, "--listen=127.0.0.1:" + std::to_string(port)};
		r.env = environment_with({"MXLEDGER_CONFIG=" + dir.file("orvane.conf"),
		        "MYSQL_UNIX_PORT=" + server->socket, "TZ=UTC"});
		p = spawn_program(r);
		return read_until(p.err_fd, err, "listening on", 10);
	}
	~web_server()
	{
		kill(p.pid, SIGTERM);
		finish_program(p, 10);
	}
};

// The overview of `day` (and its month) as mxledger-web gives it.
std::string overview(const web_server &web, const std::string &day)
{
	httplib::Client c("127.0.0.1", web.port);
	auto res = c.Get(("/api/overview?day=" + day + "&month=" + day.substr(0, 7)).c_str());
	return res && res->status == 200 ? res->body : "failed";
}

// The same, by counting the rows, in the overview's JSON layout (its per
// hour, per day and by outcome parts).
std::string counted_overview(const std::string &day)
{
	auto n = [](const std::string &q) { return std::stol(value(q)); };
	std::string base = "FROM mail.delivery_summary s JOIN mail.delivery d ON d.row_id = "
	                   "s.delivery_row WHERE ";
	std::string j = "\"per_hour\":[";
	for (int h = 0; h < 24; h++) {
		std::string at = "DATE_FORMAT(FROM_UNIXTIME(s.logged_at), '%Y-%m-%d %H') = '" +
		        day + (h < 10 ? " 0" : " ") + std::to_string(h) + "'";
		j += (h ? ",{" : "{") + std::string("\"total\":") +
		        std::to_string(n("SELECT COUNT(*) " + base + at)) + ",\"delivered\":" +
		        std::to_string(n(
		                "SELECT COUNT(*) " + base + at + " AND s.outcome = 'delivered'")) +
		        "}";
	}
	j += "],\"per_day\":[";
	for (int dd = 1; dd <= 31; dd++) {
		std::string at = "DATE(FROM_UNIXTIME(s.logged_at)) = '" + day.substr(0, 8) +
		        (dd < 10 ? "0" : "") + std::to_string(dd) + "'";
		j += (dd > 1 ? ",{" : "{") + std::string("\"total\":") +
		        std::to_string(n("SELECT COUNT(*) " + base + at)) + ",\"delivered\":" +
		        std::to_string(n(
		                "SELECT COUNT(*) " + base + at + " AND s.outcome = 'delivered'")) +
		        "}";
	}
	j += "],\"day_by_outcome\":{";
	const char *outcomes[] = {
	        "delivered", "deferred", "bounced", "expired", "not delivered", "pending"};
	for (int i = 0; i < 6; i++)
		j += std::string(i ? "," : "") + "\"" + outcomes[i] + "\":" +
		        std::to_string(n("SELECT COUNT(*) " + base +
		                "DATE(FROM_UNIXTIME(s.logged_at)) = '" + day +
		                "' AND s.outcome = '" + outcomes[i] + "'"));
	return j + "}";
}

// The part of an overview's JSON from "per_hour" to the end of "day_by_outcome".
std::string counts_part(const std::string &json)
{
	size_t a = json.find("\"per_hour\""), b = json.find('}', json.find("\"day_by_outcome\""));
	return a == std::string::npos || b == std::string::npos ? json : json.substr(a, b + 1 - a);
}

// The day's top recipient domains by messages, from mxledger-web and from the rows.
std::string top_recipients(const std::string &json)
{
	size_t a = json.find("\"recipients_by_messages\"");
	return a == std::string::npos ? json : json.substr(a, json.find(']', a) - a);
}

std::string counted_top_recipients(const std::string &day)
{
	std::string j = "\"recipients_by_messages\":[";
	auto rows = server->rows(
	        "SELECT d.delivery_domain, COUNT(*), SUM(COALESCE(d.bytes, 0)) FROM "
	        "mail.delivery_summary s JOIN mail.delivery d ON d.row_id = s.delivery_row WHERE "
	        "DATE(FROM_UNIXTIME(s.logged_at)) = '" +
	        day +
	        "' AND d.delivery_domain <> '' AND s.outcome <> 'gone' GROUP BY 1 ORDER BY 2 "
	        "DESC, 1 LIMIT 10");
	for (size_t i = 0; i < rows.size(); i++)
		j += std::string(i ? "," : "") + "{\"domain\":\"" + rows[i][0] +
		        "\",\"messages\":" + rows[i][1] + ",\"bytes\":" + rows[i][2] + "}";
	return j;
}

} // namespace

TEST(HourlyCounts, TheOverviewCountsAsTheRowsDo)
{
	clear_tables();
	temp_dir d;
	const std::string log = d.file("mail.log");
	write_file(log, "");
	const std::string config = CONFIG + "retention_days 10\n";
	std::string day1 = "Dec  1 ", day2 = "Dec  2 ";
	// Messages over two days: delivered at once, deferred and delivered a
	// day later, deferred still, bounced, two recipients, and one handed on
	// to a content filter under a new queue ID (which is a message of its own).
	std::string records;
	for (int i = 0; i < 40; i++) {
		std::string q = "Q" + std::to_string(100 + i),
		            at = (i % 2 ? day1 : day2) + (i < 20 ? "10" : "17") + ":" +
		        std::to_string(10 + i) + ":00";
		// More recipient domains than the top list holds.
		std::string to = "u" + std::to_string(i) + "@r" + std::to_string(i % 17) + ".test";
		records += arrival(at, q, "s@s" + std::to_string(i % 4) + ".test", 1000 + i);
		switch (i % 5) {
		case 0:
			records += attempt(at, q, to, "sent");
			break;
		case 1:
			records += attempt(at, q, to, "deferred");
			break;
		case 2:
			records += attempt(at, q, to, "bounced");
			break;
		case 3:
			records += attempt(at, q, to, "deferred") +
			        attempt(at, q, "v@r9.test", "sent");
			break;
		case 4:
			records +=
			        rec(at,
			                "postfix/smtp[4]: " + q + ": to=<" + to + ">, orig_to=<" +
			                        to +
			                        ">, relay=127.0.0.1[127.0.0.1]:10024, delay=1, dsn=2.0.0, "
			                        "status=sent (250 2.0.0 Ok: queued as N" +
			                        q + ")") +
			        arrival(at, "N" + q, "s@s9.test", 2000 + i) +
			        attempt(at, "N" + q, to, "sent");
			break;
		}
	}
	// A day later, the deferrals of day one are delivered.
	for (int i = 1; i < 40; i += 10)
		records += attempt(day2 + "23:00:00", "Q" + std::to_string(100 + i),
		        "u" + std::to_string(i) + "@r" + std::to_string(i % 17) + ".test", "sent");
	// And rows of long ago, for the retention pass.
	old_messages(1000, 300, 30, "delivered");
	web_server web;
	ASSERT_TRUE(web.start(config)) << web.err;
	// Before mxledger counts anything, the overview counts the changes itself.
	EXPECT_EQ(counts_part(overview(web, "2026-12-01")), counted_overview("2026-12-01"));
	{
		reader r(config, log);
		EXPECT_TRUE(value_becomes(
		        server->admin, "SELECT COUNT(*) FROM mail.mxledger_position", "1"));
		append_file(log, records);
		EXPECT_TRUE(r.stderr_shows("mxledger: retention removed 300 rows", 60)) << r.err;
		EXPECT_TRUE(value_becomes(server->admin,
		        "SELECT COUNT(*) FROM mail.delivery WHERE delivery_id_text LIKE 'Q1%' OR "
		        "delivery_id_text LIKE 'NQ%'",
		        "40", 30));
		EXPECT_TRUE(value_becomes(server->admin,
		        "SELECT COUNT(*) FROM mail.delivery_summary WHERE recount = 1", "0", 30));
		EXPECT_EQ(
		        value("SELECT COUNT(*) FROM mail.delivery_summary WHERE outcome = 'gone'"),
		        "0");
		expect_counts_are_the_rows();
		EXPECT_EQ(r.kill_with(SIGTERM).status, 0);
	}
	for (const char *day : {"2026-12-01", "2026-12-02"}) {
		EXPECT_EQ(counts_part(overview(web, day)), counted_overview(day)) << day;
		EXPECT_EQ(top_recipients(overview(web, day)), counted_top_recipients(day)) << day;
	}
	// A change not counted yet (mxledger stopped before it could) shows all the same.
	ASSERT_EQ(server->exec("UPDATE mail.delivery_summary SET outcome = 'bounced', recount = 1 "
	                       "WHERE delivery_row = (SELECT row_id FROM mail.delivery WHERE "
	                       "delivery_id_text = 'Q100')"),
	        "");
	EXPECT_EQ(counts_part(overview(web, "2026-12-02")), counted_overview("2026-12-02"));
	// And the day's three leading recipient domains gone, all of their
	// messages handed on: the eleventh to thirteenth come into the list.
	const std::string day2_rows = "FROM mail.delivery_summary s JOIN mail.delivery d ON "
	                              "d.row_id = s.delivery_row WHERE "
	                              "DATE(FROM_UNIXTIME(s.logged_at)) = '2026-12-02'";
	auto domains = server->rows(
	        "SELECT d.delivery_domain " + day2_rows + " GROUP BY 1 ORDER BY COUNT(*) DESC, 1");
	ASSERT_GT(domains.size(), 13u);
	ASSERT_EQ(server->exec("UPDATE mail.delivery_summary SET outcome = 'gone', recount = 1 "
	                       "WHERE delivery_row IN (SELECT d.row_id " +
	                  day2_rows + " AND d.delivery_domain IN ('" + domains[0][0] + "', '" +
	                  domains[1][0] + "', '" + domains[2][0] + "'))"),
	        "");
	EXPECT_EQ(
	        top_recipients(overview(web, "2026-12-02")), counted_top_recipients("2026-12-02"));
}
