// mxledger as a user meets it: the built program, its configuration file,
// real stdin, and a private MariaDB server holding the delivery table.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mysql.h>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "live_ledger.h"

namespace {

mariadb_server *server;

class server_environment : public ::testing::Environment {
      public:
	void SetUp() override
	{
		server = new mariadb_server;
		std::string error = server->start();
		ASSERT_EQ(error, "");
		ASSERT_EQ(server->exec("CREATE DATABASE mail"), "");
		ASSERT_EQ(server->exec("USE mail"), "");
		ASSERT_EQ(server->exec(delivery_schema_sql()), "");
		ASSERT_EQ(
		        server->exec(
		                "CREATE USER ledger@localhost IDENTIFIED BY 'secret';"
		                "GRANT SELECT, INSERT, UPDATE, DELETE ON mail.* TO ledger@localhost"),
		        "");
	}
	void TearDown() override { delete server; }
};

[[maybe_unused]] ::testing::Environment *const env =
        ::testing::AddGlobalTestEnvironment(new server_environment);

const char *GOOD_CONFIG = "mysql_hostname localhost\nmysql_user ledger\nmysql_pass secret\n"
                          "mysql_db mail\nmysql_table_smtp_logs delivery\n";

// mxledger with `config` as its configuration file, written into `dir`.
program_result ledger(const std::string &input, const std::string &config = GOOD_CONFIG,
        const temp_dir &dir = temp_dir())
{
	write_file(dir.file("orvane.conf"), config);
	return run_tool(MXLEDGER_PATH, {}, input, {"MXLEDGER_CONFIG=" + dir.file("orvane.conf")});
}

void empty_table()
{
	ASSERT_EQ(server->exec("DELETE FROM mail.delivery"), "");
}

std::vector<std::vector<std::string>> table_rows()
{
	return server->rows(
	        "SELECT delivery_id_text, msg_id_text, sender_user, sender_domain, bytes,"
	        " delivery_user, delivery_domain, delivery_success FROM mail.delivery"
	        " ORDER BY row_id");
}

const std::string H = "Mar 14 00:08:33 helga ";
#define POSTFIX_DATA REALDATA_DIR "/postfix/pixelpark_postfix-logsums_mail_queueid_subset"
const char *const TRADITIONAL_LOG = POSTFIX_DATA "_traditional.log";
const char *const RFC3339_LOG = POSTFIX_DATA ".log";

std::string count_rows(mariadb_server &db)
{
	return db.rows("SELECT COUNT(*) FROM mail.delivery")[0][0];
}

// Waits up to `seconds` for the table to hold `want` rows.
bool rows_become(mariadb_server &db, const std::string &want, double seconds = 5)
{
	return value_becomes(db.admin, "SELECT COUNT(*) FROM mail.delivery", want, seconds);
}

// mxledger reading from a pipe that stays open until the test closes it.
struct live : live_ledger {
	explicit live(const std::string &config, const std::vector<std::string> &env = {},
	        int input_fd = -1)
	    : live_ledger(MXLEDGER_PATH, config, env, input_fd)
	{
	}
};

// Default-echo lines repeat the record and so its time stamp; every other
// line of the echo is the same for both layouts, but for the clock time
// that an insert records.
std::string echo_without_records(const std::string &echo)
{
	std::string kept;
	std::istringstream lines(echo);
	for (std::string line; std::getline(lines, line);) {
		if (line.compare(0, 4, "Mar ") == 0 || line.compare(0, 3, "202") == 0)
			continue;
		size_t v = line.find("VALUES('");
		if (v != std::string::npos)
			line.erase(v + 8, line.find('\'', v + 8) - (v + 8));
		kept += line + "\n";
	}
	return kept;
}
const std::string CONNECTED = "mxledger connected to MySQL !\n";

// The lines of `text` that begin with `prefix`, less that prefix.
std::vector<std::string> lines_after(const std::string &text, const std::string &prefix)
{
	std::vector<std::string> found;
	std::istringstream lines(text);
	for (std::string line; std::getline(lines, line);)
		if (line.compare(0, prefix.size(), prefix) == 0)
			found.push_back(line.substr(prefix.size()));
	return found;
}

} // namespace

TEST(Configuration, Failures)
{
	struct {
		const char *name;
		std::string config;
		std::string err; // prefix of stderr
	} cases[] = {
	        {"wrong password",
	                "mysql_user ledger\nmysql_pass wrong\nmysql_db mail\n"
	                "mysql_table_smtp_logs delivery\n",
	                "Couldn't connect to engine!\nAccess denied for user 'ledger'@'localhost' (using password: YES)\n\n"},
	        {"no table name", "mysql_user ledger\nmysql_pass secret\n",
	                "mysql_table_smtp_logs is missing or is not a plain table name"},
	        {"table name with SQL",
	                "mysql_user ledger\nmysql_pass secret\n"
	                "mysql_table_smtp_logs delivery;DROP\n",
	                "mysql_table_smtp_logs is missing or is not a plain table name"},
	        {"timeout of no seconds",
	                "mysql_user ledger\nmysql_table_smtp_logs delivery\nmysql_io_timeout 0\n",
	                "mysql_io_timeout is not a number of seconds from 1 to 3600\n"},
	        {"retention of no days", std::string(GOOD_CONFIG) + "retention_days 0\n",
	                "retention_days is not a number of days from 1 to 36500\n"},
	        {"retention past a century", std::string(GOOD_CONFIG) + "retention_days 36501\n",
	                "retention_days is not a number of days from 1 to 36500\n"},
	        {"retention in words", std::string(GOOD_CONFIG) + "retention_days 90d\n",
	                "retention_days is not a number of days from 1 to 36500\n"},
	        {"hours without a summary",
	                std::string(GOOD_CONFIG) + "mysql_table_delivery_hours delivery_hours\n",
	                "mysql_table_delivery_hours is not a plain table name, or "
	                "mysql_table_delivery_summary is missing"},
	        {"events table name with SQL",
	                std::string(GOOD_CONFIG) + "mysql_table_delivery_events e;DROP\n",
	                "mysql_table_delivery_events is not a plain table name"},
	        {"events table missing",
	                std::string(GOOD_CONFIG) + "mysql_table_delivery_events nope\n",
	                CONNECTED +
	                        "mxledger cannot use the events table nope: Table 'mail.nope' "
	                        "doesn't exist\n"},
	};
	for (const auto &c : cases) {
		program_result r = ledger("", c.config);
		EXPECT_EQ(r.status, 2) << c.name;
		EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.name;
		EXPECT_EQ(r.out, "") << c.name;
	}
	// The password message ends exactly with the blank line.
	program_result r = ledger("", cases[0].config);
	EXPECT_EQ(r.err, cases[0].err);
}

TEST(Configuration, MissingFileAndKeyWithoutValue)
{
	program_result r =
	        run_tool(MXLEDGER_PATH, {}, "", {"MXLEDGER_CONFIG=/nonexistent/orvane.conf"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "Error reading config file\n");
	EXPECT_EQ(r.out, "");

	for (std::string key : {"mysql_user", "mysql_hostname"}) {
		temp_dir novalue;
		r = ledger("", key + "\nmysql_table_smtp_logs delivery\n", novalue);
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.err,
		        novalue.file("orvane.conf") + ":1: Missing argument to option '" + key +
		                "'\nError reading config file\n");
	}
}

TEST(Configuration, ClosedStandardInput)
{
	// Nothing may take descriptor 0 and be read as the log.
	program_run run;
	run.argv = {MXLEDGER_PATH};
	run.close_stdin = true;
	run.env = environment_with({"MXLEDGER_CONFIG=/nonexistent/orvane.conf"});
	program_result r = run_program(run);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "Oops, we lost stdin...");
	EXPECT_EQ(r.err, "");
}

TEST(Configuration, KeysInAnyCaseLastWinsExtraKeyAccepted)
{
	program_result r = ledger("",
	        "MYSQL_USER nobody\nMySQL_User ledger\nMYSQL_PASS secret\n"
	        "mysql_db mail\nmysql_table_pop_access pop\n"
	        "MYSQL_TABLE_SMTP_LOGS mail.delivery\n");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, CONNECTED);
	EXPECT_EQ(r.out, "");
}

TEST(LineReader, BoundariesThroughTheProgram)
{
	std::string prefix = H + "postfix/smtpd[1]: connect from ";
	auto line_of = [&](size_t len) { return prefix + std::string(len - prefix.size(), 'x'); };
	std::string l1023 = line_of(1023), l1024 = line_of(1024), l2000 = line_of(2000);
	std::string tail2000 = l2000.substr(1024); // one token: no postfix record, ignored
	struct {
		const char *name;
		std::string input, out;
	} cases[] = {
	        {"1023 bytes", l1023 + "\n", l1023 + "\nQuery: \"\" !\n"},
	        {"1024 bytes", l1024 + "\n", l1023 + "\nQuery: \"\" !\n"},
	        {"2000 bytes", l2000 + "\n", l1023 + "\nQuery: \"\" !\n"},
	        {"last line without newline", prefix + "a\n" + prefix + "b",
	                prefix + "a\nQuery: \"\" !\n"},
	        {"NUL byte",
	                prefix + "a\n" + prefix + std::string("b\0", 2) + "\n" + prefix + "c\n",
	                prefix + "a\nQuery: \"\" !\n"},
	        {"ignored records", "\n   \na b c d\n" + H + "sshd[1]: Accepted x y\n", ""},
	};
	for (const auto &c : cases) {
		program_result r = ledger(c.input);
		EXPECT_EQ(r.status, 0) << c.name;
		EXPECT_EQ(r.out, c.out) << c.name;
		EXPECT_EQ(r.err, CONNECTED) << c.name;
	}
}

TEST(Table, RowsOfARealisticLog)
{
	empty_table();
	std::string log = H + "postfix/smtpd[1]: AAA: client=x[192.0.2.1]\n" + H +
	        "postfix/cleanup[2]: AAA: message-id=<a@x>\n" + H +
	        "postfix/qmgr[3]: AAA: from=<alice@example.org>, size=1234, nrcpt=1 (queue active)\n" +
	        H +
	        "postfix/smtp[4]: AAA: to=<bob@example.net>, relay=mx[192.0.2.2]:25, delay=1, "
	        "delays=0.1/0/0.4/0.5, dsn=2.0.0, status=sent (250 2.0.0 Ok)\n" +
	        H + "postfix/cleanup[2]: BBB: message-id=<b@x>\n" + H +
	        "postfix/qmgr[3]: BBB: from=<>, size=99, nrcpt=1 (queue active)\n" + H +
	        "postfix/smtp[4]: BBB: to=<carol@example.com>, relay=none, delay=1, "
	        "delays=1/0/0/0, dsn=4.4.1, status=deferred (connect refused)\n" +
	        H + "postfix/cleanup[2]: CCC: message-id=<c@x>\n" + H +
	        "postfix/smtp[4]: CCC: to=<u@example.com>, orig_to=<o@example.com>, "
	        "relay=127.0.0.1[127.0.0.1]:10024, delay=1, delays=1/0/0/0, dsn=2.0.0, "
	        "status=sent (250 2.0.0 Ok: queued as DDD)\n" +
	        H + "postfix/cleanup[2]: EEE: message-id=<e@x>\n" + H +
	        "postfix/cleanup[2]: EEE: reject: header Subject: spam; from=<s@x>\n";
	program_result r = ledger(log);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, CONNECTED);
	EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
	std::vector<std::vector<std::string>> want = {
	        {"AAA", "<a@x>", "alice", "example.org", "1234", "bob", "example.net", "yes"},
	        {"BBB", "<b@x>", "null", "null", "99", "carol", "example.com", "no"},
	        {"EEE", "<e@x>", "NULL", "NULL", "NULL", "NULL", "NULL", "no"},
	};
	EXPECT_EQ(table_rows(), want);
}

TEST(Table, EchoOfOneMessageByteForByte)
{
	empty_table();
	program_result r = ledger(H + "postfix/cleanup[2]: Q1: message-id=<m@x>\n" + H +
	        "postfix/qmgr[3]: Q1: from=<a@b>, size=5, nrcpt=1\n");
	std::string insert_prefix =
	        "New message id [<m@x>] with queue ID [Q1]\n"
	        "Query: \"INSERT INTO delivery (time_stamp,msg_id_text, delivery_id_text) VALUES('";
	ASSERT_EQ(r.out.substr(0, insert_prefix.size()), insert_prefix);
	size_t end = r.out.find("', '<m@x>', 'Q1')\" !\n");
	ASSERT_NE(end, std::string::npos);
	EXPECT_EQ(r.out.substr(end + 21),
	        "This is from line for Q1:\nBytes used = 5\n"
	        "Delivery id = Q1, Sender User = a, Sender Domain = b\n"
	        "Query: \"UPDATE delivery SET sender_user='a', sender_domain='b', bytes='5' "
	        "WHERE delivery_id_text='Q1';\" !\n");
}

TEST(Table, HostileValuesAreStoredLiterally)
{
	std::string qid = "Q'1\\;--";
	std::string log = H + "postfix/cleanup[2]: " + qid +
	        ": message-id=<x');DROP_TABLE_delivery;--@h>\n" + H + "postfix/qmgr[3]: " + qid +
	        ": from=<o'brien\\@ex';--ample>, size=1\\',\n";
	std::vector<std::vector<std::string>> want = {
	        {qid, "<x');DROP_TABLE_delivery;--@h>", "o'brien\\", "ex';--ample", "1\\'", "NULL",
	                "NULL", "NULL"},
	};
	// A server that takes backslashes literally needs other escapes: only
	// the live connection knows which.
	std::string mode = server->rows("SELECT @@GLOBAL.sql_mode")[0][0];
	for (std::string extra : {"", ",NO_BACKSLASH_ESCAPES"}) {
		empty_table();
		ASSERT_EQ(server->exec("SET GLOBAL sql_mode = '" + mode + extra + "'"), "");
		program_result r = ledger(log);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
		EXPECT_EQ(table_rows(), want) << extra;
	}
	ASSERT_EQ(server->exec("SET GLOBAL sql_mode = '" + mode + "'"), "");
}

TEST(Table, RecordsOutOfOrder)
{
	// rsyslog reads postfix's chrooted and unchrooted log sockets apart:
	// qmgr's sender record can come before cleanup's message-id record.
	const char *bodies[] = {
	        "postfix/qmgr[3]: OO1: from=<a@b.test>, size=42, nrcpt=1 (queue active)",
	        ("postfix/smtp[4]: OO1: to=<c@d.test>, relay=mx[192.0.2.2]:25, delay=1, "
	         "delays=0.1/0/0.4/0.5, dsn=2.0.0, status=sent (250 2.0.0 Ok)"),
	        "postfix/cleanup[2]: OO1: message-id=<oo1@x>",
	        // Never inserted: kept, and never creates a row.
	        "postfix/qmgr[3]: NEVER: from=<a@b.test>, size=1, nrcpt=1 (queue active)",
	};
	for (std::string stamp : {"Mar 14 00:08:33 ", "2023-03-14T00:08:33.303259+01:00 "}) {
		empty_table();
		std::string log;
		for (const char *b : bodies)
			log += stamp + "helga " + b + "\n";
		program_result r = ledger(log);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
		// The statements sent again are not echoed again.
		EXPECT_EQ(lines_after(r.out, "Query: ").size(), 4u) << r.out;
		std::vector<std::vector<std::string>> want = {
		        {"OO1", "<oo1@x>", "a", "b.test", "42", "c", "d.test", "yes"}};
		EXPECT_EQ(table_rows(), want) << stamp;
	}
}

TEST(Table, ReusedQueueIdsTouchOnlyTheirOwnMessage)
{
	// Short queue IDs are reused once postfix has removed a message. The
	// later message's statements must leave the earlier row alone, also
	// when its records come before its INSERT (rsyslog's two sockets, or
	// pickup), and when the earlier message was never said removed. Each
	// case runs again with delivery events kept: every event must name
	// its own message's row.
	auto rec = [](const std::string &body) { return H + body + "\n"; };
	auto msgid = [&](const char *m) {
		return rec("postfix/cleanup[2]: RQ1: message-id=<" + std::string(m) + ">");
	};
	auto from = [&](const char *u, const char *size) {
		return rec("postfix/qmgr[3]: RQ1: from=<" + std::string(u) +
		        "@a.test>, size=" + size + ", nrcpt=1 (queue active)");
	};
	// A delivery is answered by the next postfix, which names its queue ID.
	auto to = [&](const char *u, const char *status) {
		return rec("postfix/smtp[4]: RQ1: to=<" + std::string(u) +
		        "@b.test>, relay=mx[192.0.2.2]:25, delay=1, dsn=2.0.0, status=" + status +
		        (strcmp(status, "sent") == 0
		                        ? " (250 2.0.0 Ok: queued as N" + std::string(u) + ")"
		                        : std::string()));
	};
	const std::string removed = rec("postfix/qmgr[3]: RQ1: removed");
	const std::string first = msgid("a@x") + from("alice", "10") + to("bob", "sent") + removed;
	const std::vector<std::string> a = {"RQ1", "<a@x>", "alice", "a.test", "10", "bob",
	                                       "b.test", "yes"},
	                               b = {"RQ1", "<b@x>", "carol", "a.test", "20", "dave",
	                                       "b.test", "yes"};
	const std::string old_config = std::string(GOOD_CONFIG) + "mysql_table_smtp_logs old\n";
	const std::vector<std::string> bob = {"<a@x>", "bob@b.test", "sent", "Nbob"},
	                               dave = {"<b@x>", "dave@b.test", "sent", "Ndave"};
	struct {
		const char *name;
		std::string log, config = GOOD_CONFIG;
		std::vector<std::vector<std::string>> rows, events;
	} cases[] = {
	        {"complete",
	                first + msgid("b@x") + from("carol", "20") + to("dave", "sent") + removed,
	                GOOD_CONFIG, {a, b}, {bob, dave}},
	        {"earlier still open",
	                msgid("a@x") + from("alice", "10") + to("bob", "deferred") + msgid("b@x") +
	                        from("carol", "20") + to("dave", "sent"),
	                GOOD_CONFIG,
	                {{"RQ1", "<a@x>", "alice", "a.test", "10", "bob", "b.test", "no"}, b},
	                {{"<a@x>", "bob@b.test", "deferred", ""}, dave}},
	        {"reordered", first + from("carol", "20") + msgid("b@x") + to("dave", "sent"),
	                GOOD_CONFIG, {a, b}, {bob, dave}},
	        {"delivered before its INSERT",
	                first + to("dave", "sent") + msgid("b@x") + from("carol", "20"),
	                GOOD_CONFIG, {a, b}, {bob, dave}},
	        // A table of an older schema, without row_id: every row of the
	        // queue ID is touched, as before, and nothing is refused.
	        {"no row_id", first + from("carol", "20") + msgid("b@x") + to("dave", "sent"),
	                old_config,
	                {{"RQ1", "<a@x>", "carol", "a.test", "20", "dave", "b.test", "yes"}, b},
	                {}},
	};
	ASSERT_EQ(
	        server->exec("CREATE TABLE IF NOT EXISTS mail.old (time_stamp BIGINT, msg_id_text "
	                     "TEXT, delivery_id_text VARCHAR(64), sender_user TEXT, sender_domain "
	                     "TEXT, bytes TEXT, delivery_user TEXT, delivery_domain TEXT, "
	                     "delivery_success TEXT, newmsg_id TEXT)"),
	        "");
	for (const auto &c : cases) {
		for (bool events : {false, true}) {
			if (events && c.events.empty())
				continue;
			empty_table();
			ASSERT_EQ(server->exec(
			                  "DELETE FROM mail.old; DELETE FROM mail.delivery_events"),
			        "");
			program_result r = ledger(c.log,
			        events ? c.config + "mysql_table_delivery_events delivery_events\n"
			               : c.config);
			EXPECT_EQ(r.status, 0) << c.name;
			EXPECT_EQ(r.out.find("failed"), std::string::npos) << c.name << r.out;
			std::string table = c.config == old_config
			        ? "mail.old ORDER BY msg_id_text"
			        : "mail.delivery ORDER BY row_id";
			EXPECT_EQ(server->rows(
			                  "SELECT delivery_id_text, msg_id_text, sender_user, "
			                  "sender_domain, bytes, delivery_user, delivery_domain, "
			                  "delivery_success FROM " +
			                  table),
			        c.rows)
			        << c.name;
			if (events) {
				EXPECT_EQ(server->rows(
				                  "SELECT d.msg_id_text, e.recipient, e.status, "
				                  "e.next_queue_id FROM "
				                  "mail.delivery_events e JOIN mail.delivery d ON "
				                  "d.row_id = e.delivery_row ORDER BY d.row_id, "
				                  "e.event_id"),
				        c.events)
				        << c.name;
			}
		}
	}
	// An events table from before the next hop's column gets its rows as
	// before.
	empty_table();
	ASSERT_EQ(server->exec("DELETE FROM mail.delivery_events; ALTER TABLE mail.delivery_events "
	                       "DROP COLUMN next_queue_id"),
	        "");
	program_result r = ledger(
	        cases[0].log, cases[0].config + "mysql_table_delivery_events delivery_events\n");
	ASSERT_EQ(server->exec("ALTER TABLE mail.delivery_events ADD COLUMN next_queue_id "
	                       "VARCHAR(64) NOT NULL DEFAULT '' AFTER reason, ADD INDEX "
	                       "next_queue_id (next_queue_id)"),
	        "");
	EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
	EXPECT_EQ(server->rows("SELECT recipient FROM mail.delivery_events ORDER BY event_id"),
	        (std::vector<std::vector<std::string>>{{"bob@b.test"}, {"dave@b.test"}}));
}

TEST(Table, RejectedStatementIsReportedAtOnce)
{
	// A table without the bytes column: the sender update is refused for
	// what it is, in the middle of its packet, and reading goes on without
	// waiting. The statements before and after it land; its failure line,
	// with its own text, follows its query line.
	ASSERT_EQ(server->exec("CREATE TABLE IF NOT EXISTS mail.narrow LIKE mail.delivery;"
	                       "ALTER TABLE mail.narrow DROP COLUMN IF EXISTS bytes"),
	        "");
	std::string config = GOOD_CONFIG;
	config.replace(config.find("delivery\n"), 8, "narrow");
	program_result r = ledger(message_records(1) + message_id_record(2), config);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, CONNECTED);
	EXPECT_NE(r.out.find("bytes='101' WHERE delivery_id_text='Q1';\" !\nQuery: \"UPDATE narrow "
	                     "SET sender_user='s1', sender_domain='a.test', bytes='101' WHERE "
	                     "delivery_id_text='Q1';\" failed ! Unknown column 'bytes'"),
	        std::string::npos)
	        << r.out;
	EXPECT_EQ(lines_after(r.out, "Query: ").size(), 5u) << r.out;
	EXPECT_EQ(server->rows("SELECT COUNT(*), MAX(delivery_success) FROM mail.narrow"),
	        (std::vector<std::vector<std::string>>{{"2", "yes"}}));
}

TEST(Table, ClosedStdoutStillFillsTheTable)
{
	empty_table();
	temp_dir d;
	write_file(d.file("orvane.conf"), GOOD_CONFIG);
	std::string log;
	for (int i = 0; i < 2000; i++)
		log += H + "postfix/cleanup[2]: Q" + std::to_string(i) + ": message-id=<" +
		        std::to_string(i) + "@x>\n";
	write_file(d.file("mail.log"), log);
	program_run run;
	run.argv = {"/bin/bash", "-c",
	        "'" MXLEDGER_PATH "' < mail.log 2>/dev/null | true; "
	        "echo ${PIPESTATUS[0]}"};
	run.env = environment_with({"MXLEDGER_CONFIG=" + d.file("orvane.conf")});
	run.cwd = d.path;
	program_result r = run_program(run);
	EXPECT_EQ(r.out, "0\n");
	EXPECT_EQ(server->rows("SELECT COUNT(*) FROM mail.delivery")[0][0], "2000");
}

TEST(Table, RealPostfixLog)
{
	// A real three-day log (traditional syslog layout) from a host with a
	// content filter, local forwarding and deferred mail.
	empty_table();
	std::string log = read_file(TRADITIONAL_LOG);
	ASSERT_FALSE(log.empty());
	program_result r = ledger(log);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out.find("failed"), std::string::npos);
	// Count the records independently of the program: queue IDs inserted by
	// message-id records, less those whose row a local requeue deleted.
	std::multiset<std::string> inserted;
	std::set<std::string> deleted;
	std::istringstream lines(log);
	for (std::string line; std::getline(lines, line);) {
		std::istringstream words(line);
		std::vector<std::string> w;
		for (std::string t; words >> t;)
			w.push_back(t);
		if (w.size() >= 7 && w[4].find("postfix") != std::string::npos &&
		        w[6].find("message-id=") != std::string::npos &&
		        w[6].find("from=") == std::string::npos)
			inserted.insert(w[5].substr(0, w[5].size() - 1));
	}
	std::istringstream echo(r.out);
	const std::string del = "Query: \"DELETE FROM delivery WHERE delivery_id_text='";
	for (std::string line; std::getline(echo, line);)
		if (line.compare(0, del.size(), del) == 0)
			deleted.insert(
			        line.substr(del.size(), line.find('\'', del.size()) - del.size()));
	size_t rows_left = 0;
	for (const std::string &q : inserted)
		rows_left += deleted.count(q) ? 0 : 1;
	EXPECT_GT(inserted.size(), 300u);
	EXPECT_GT(deleted.size(), 10u);
	EXPECT_EQ(server->rows("SELECT COUNT(*) FROM mail.delivery")[0][0],
	        std::to_string(rows_left));
	// Today's layout puts the status past token 10: delivered mail must show.
	EXPECT_GT(std::stoi(server->rows(
	                  "SELECT COUNT(*) FROM mail.delivery WHERE delivery_success='yes'")[0][0]),
	        10);
}

TEST(LiveFeed, EachRecordAsItsNewlineArrives)
{
	empty_table();
	live l(GOOD_CONFIG);
	ASSERT_TRUE(l.stderr_shows(CONNECTED));
	// Nothing more comes after each record: its echo and its row must not
	// wait for further input.
	ASSERT_TRUE(feed_program(l.child, message_id_record(1)));
	EXPECT_TRUE(l.echo_shows("VALUES('")) << l.out;
	EXPECT_TRUE(rows_become(*server, "1"));
	ASSERT_TRUE(
	        feed_program(l.child, H + "postfix/qmgr[3]: Q1: from=<a@b>, size=7, nrcpt=1\n"));
	EXPECT_TRUE(l.echo_shows("bytes='7' WHERE delivery_id_text='Q1';\" !\n")) << l.out;
	for (int i = 0; i < 250 && server->rows("SELECT bytes FROM mail.delivery")[0][0] != "7";
	        i++)
		usleep(20 * 1000);
	EXPECT_EQ(server->rows("SELECT bytes FROM mail.delivery")[0][0], "7");
	// A record split across two writes is handled when its newline comes.
	ASSERT_TRUE(feed_program(l.child, H + "postfix/cleanup[2]: Q2: mess"));
	usleep(200 * 1000);
	EXPECT_EQ(count_rows(*server), "1");
	ASSERT_TRUE(feed_program(l.child, "age-id=<2@x>\n"));
	EXPECT_TRUE(rows_become(*server, "2"));
	program_result r = l.finish();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, CONNECTED);
}

TEST(LiveFeed, KillAfterAPauseLosesNothing)
{
	empty_table();
	live l(GOOD_CONFIG);
	ASSERT_TRUE(l.stderr_shows(CONNECTED));
	std::string log;
	for (int i = 0; i < 200; i++)
		log += message_id_record(i);
	ASSERT_TRUE(feed_program(l.child, log));
	usleep(1500 * 1000);
	kill(l.child.pid, SIGKILL);
	program_result r = l.finish();
	EXPECT_EQ(r.status, 128 + SIGKILL);
	EXPECT_EQ(count_rows(*server), "200");
	// The echo was written out before mxledger waited for more input.
	EXPECT_NE(r.out.find("with queue ID [Q199]\n"), std::string::npos);
	EXPECT_EQ(r.out.size() >= 1 && r.out.back() == '\n', true);
}

TEST(LiveFeed, SignalInABacklogLeavesTheEchoedRows)
{
	// A log file read at once: mxledger never waits for input, so only
	// the size of a transaction and of the echo buffer set the commits.
	temp_dir d;
	std::string log;
	for (int i = 0; i < 20000; i++)
		log += message_id_record(i);
	write_file(d.file("mail.log"), log);
	// SIGTERM ends the run with the echo and the table alike; after
	// SIGKILL the table may be ahead of the echo, never behind it.
	for (int sig : {SIGTERM, SIGKILL}) {
		empty_table();
		int input = open(d.file("mail.log").c_str(), O_RDONLY | O_CLOEXEC);
		live l(GOOD_CONFIG, {}, input);
		close(input);
		l.feed_in_background("");
		EXPECT_TRUE(value_becomes(
		        server->admin, "SELECT COUNT(*) > 3000 FROM mail.delivery", "1"));
		usleep(30 * 1000); // away from the commit that the count saw
		kill(l.child.pid, sig);
		// It ends on the signal, while its input is still open.
		siginfo_t info = {};
		for (int i = 0; i < 500 && info.si_pid == 0; i++) {
			waitid(P_PID, id_t(l.child.pid), &info, WEXITED | WNOHANG | WNOWAIT);
			usleep(20 * 1000);
		}
		EXPECT_EQ(info.si_pid, l.child.pid);
		program_result r = l.finish();
		size_t echoed = lines_after(r.out, "Query: \"INSERT ").size();
		EXPECT_GT(echoed, 0u);
		EXPECT_LT(echoed, 20000u);
		size_t rows = std::stoul(count_rows(*server));
		if (sig == SIGTERM) {
			EXPECT_EQ(r.status, 0);
			EXPECT_EQ(r.out.find("failed"), std::string::npos);
			EXPECT_EQ(rows, echoed);
		} else {
			EXPECT_GE(rows, echoed);
		}
	}
}

TEST(Layouts, RealLogInBothLayoutsGivesTheSameRows)
{
	std::vector<std::vector<std::string>> rows[2];
	std::string echo[2];
	const char *logs[2] = {TRADITIONAL_LOG, RFC3339_LOG};
	for (int i = 0; i < 2; i++) {
		empty_table();
		std::string log = read_file(logs[i]);
		ASSERT_GT(log.size(), 100000u) << logs[i];
		program_result r = ledger(log);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, CONNECTED);
		echo[i] = echo_without_records(r.out);
		rows[i] = server->rows(
		        "SELECT delivery_id_text, msg_id_text, sender_user, sender_domain, bytes,"
		        " delivery_user, delivery_domain, delivery_success FROM mail.delivery"
		        " ORDER BY row_id");
	}
	EXPECT_GT(rows[0].size(), 300u);
	EXPECT_EQ(rows[0], rows[1]);
	EXPECT_GT(echo[0].size(), 100000u);
	EXPECT_TRUE(echo[0] == echo[1]) << "the echoes differ beyond the records' own lines";
}

TEST(Server, StartupPurgeKeepsRowsWithoutNewId)
{
	empty_table();
	ASSERT_EQ(server->exec("INSERT INTO mail.delivery (delivery_id_text, newmsg_id) VALUES"
	                       " ('N1', NULL), ('N2', NULL), ('N3', 'X')"),
	        "");
	// It reads no row: a row locked by another writer (a fleet's other
	// mxledger, an administrator's transaction) does not hold up the
	// start, nor does a table of millions of rows run it past the read
	// timeout, after which the events table could not be checked.
	std::string n3 = server->rows(
	        "SELECT row_id FROM mail.delivery WHERE delivery_id_text = 'N3'")[0][0];
	ASSERT_EQ(mysql_query(server->admin, "BEGIN"), 0);
	ASSERT_EQ(mysql_query(server->admin,
	                  ("SELECT row_id FROM mail.delivery WHERE row_id = " + n3 + " FOR UPDATE")
	                          .c_str()),
	        0);
	mysql_free_result(mysql_store_result(server->admin));
	program_result r = ledger(H + "postfix/cleanup[2]: N4: message-id=<n4@x>\n",
	        std::string(GOOD_CONFIG) +
	                "mysql_io_timeout 1\nmysql_table_delivery_events delivery_events\n");
	ASSERT_EQ(mysql_query(server->admin, "ROLLBACK"), 0);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
	EXPECT_EQ(count_rows(*server), "4") << r.out << r.err;
}

namespace {

// A server of the test's own, so that stopping it leaves the others' alone.
// The shared server stays the test's default.
struct own_server {
	mariadb_server db;
	std::string config = "mysql_user root\nmysql_db mail\nmysql_table_smtp_logs delivery\n";
	std::string setup(const std::string &extra_sql = "")
	{
		std::string shared = getenv("MYSQL_UNIX_PORT");
		std::string e = db.start();
		setenv("MYSQL_UNIX_PORT", shared.c_str(), 1);
		if (e.empty())
			e = db.exec("CREATE DATABASE mail; USE mail;" + delivery_schema_sql() +
			        extra_sql);
		return e;
	}
	std::vector<std::string> env() const { return {"MYSQL_UNIX_PORT=" + db.socket}; }
	bool complete_rows(int n, double seconds = 10)
	{
		return ::complete_rows(db.admin, n, seconds);
	}
};

const std::string LOST = "mxledger lost its connection to MySQL: ";
const std::string BACK = "mxledger reconnected to MySQL at localhost !\n";

} // namespace

TEST(Server, RestartWhileMessagesFlowLosesNothing)
{
	own_server s;
	ASSERT_EQ(s.setup(), "");
	live l(s.config, s.env());
	ASSERT_TRUE(l.stderr_shows(CONNECTED));
	ASSERT_TRUE(l.feed(message_records(1)));
	ASSERT_TRUE(s.complete_rows(1));
	s.db.stop();
	// Held while the server is away: the first statement waits, and no
	// further input is read until a server takes it.
	for (int i = 2; i <= 4; i++)
		ASSERT_TRUE(l.feed(message_records(i)));
	ASSERT_TRUE(l.stderr_shows(LOST));
	usleep(1500 * 1000);
	ASSERT_EQ(s.db.start(), "");
	ASSERT_TRUE(l.feed(message_records(5)));
	EXPECT_TRUE(s.complete_rows(5));
	program_result r = l.finish();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
	EXPECT_EQ(lines_after(r.err, LOST).size(), 1u) << r.err;
	EXPECT_EQ(r.err.substr(r.err.size() - BACK.size()), BACK) << r.err;
	EXPECT_EQ(r.err.compare(0, CONNECTED.size(), CONNECTED), 0) << r.err;
}

TEST(Server, StartedBeforeTheDatabase)
{
	own_server s;
	ASSERT_EQ(s.setup(), "");
	s.db.stop();
	live l(s.config, s.env());
	ASSERT_TRUE(l.stderr_shows("mxledger is waiting for MySQL: "));
	ASSERT_TRUE(l.feed(message_records(1) + message_records(2)));
	usleep(1500 * 1000);
	ASSERT_EQ(s.db.start(), "");
	EXPECT_TRUE(s.complete_rows(2));
	program_result r = l.finish();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
	EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), CONNECTED) << r.err;
}

TEST(Server, IdleConnectionClosedByTheServer)
{
	own_server s;
	ASSERT_EQ(s.setup("SET GLOBAL wait_timeout = 1;"), "");
	live l(s.config, s.env());
	ASSERT_TRUE(l.stderr_shows(CONNECTED));
	ASSERT_TRUE(l.feed(message_id_record(1)));
	ASSERT_TRUE(rows_become(s.db, "1"));
	usleep(2500 * 1000); // the server closes the quiet connection
	// Two records at once: the second must find the new connection in use.
	ASSERT_TRUE(l.feed(message_id_record(2) + message_id_record(3)));
	EXPECT_TRUE(rows_become(s.db, "3"));
	program_result r = l.finish();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
	EXPECT_NE(r.err.find(BACK), std::string::npos) << r.err;
}

TEST(Server, StopSignalWhileHoldingReportsWhatIsLost)
{
	own_server s;
	ASSERT_EQ(s.setup(), "");
	live l(s.config, s.env());
	ASSERT_TRUE(l.stderr_shows(CONNECTED));
	s.db.stop();
	ASSERT_TRUE(l.feed(message_id_record(1) + H + "postfix/cleanup[2]: Q2: reject: x\n"));
	ASSERT_TRUE(l.stderr_shows(LOST));
	kill(l.child.pid, SIGTERM);
	// The held INSERT is reported failed; the rest of the input is read
	// without the database, each statement reported failed.
	ASSERT_TRUE(l.echo_shows("VALUES('")) << l.out;
	program_result r = l.finish();
	EXPECT_EQ(r.status, 0);
	std::vector<std::string> failed = lines_after(r.out, "Query: \"");
	ASSERT_EQ(failed.size(), 4u) << r.out;
	EXPECT_NE(failed[1].find("<1@x>', 'Q1')\" failed ! "), std::string::npos) << r.out;
	EXPECT_NE(failed[3].find("delivery_id_text='Q2';\" failed ! "), std::string::npos) << r.out;
	EXPECT_NE(r.err.find("mxledger gave up waiting for MySQL: "), std::string::npos) << r.err;
}

TEST(Server, StopSignalWhileWaitingAtStartReportsTheInput)
{
	// The records already in the pipe are read and reported, not dropped
	// without a line.
	own_server s;
	ASSERT_EQ(s.setup(), "");
	s.db.stop();
	live l(s.config, s.env());
	ASSERT_TRUE(l.stderr_shows("mxledger is waiting for MySQL: "));
	ASSERT_TRUE(l.feed(message_id_record(1) + H + "postfix/cleanup[2]: Q2: reject: x\n"));
	kill(l.child.pid, SIGTERM);
	program_result r = l.finish();
	EXPECT_EQ(r.status, 0);
	std::vector<std::string> failed = lines_after(r.out, "Query: \"");
	ASSERT_EQ(failed.size(), 4u) << r.out;
	EXPECT_NE(failed[1].find("<1@x>', 'Q1')\" failed ! "), std::string::npos) << r.out;
	EXPECT_NE(failed[3].find("delivery_id_text='Q2';\" failed ! "), std::string::npos) << r.out;
	EXPECT_NE(r.err.find("mxledger gave up waiting for MySQL: "), std::string::npos) << r.err;
}

TEST(Server, RestartInABacklogLandsEveryTransactionOnce)
{
	own_server s;
	ASSERT_EQ(s.setup(), "");
	live l(s.config, s.env());
	ASSERT_TRUE(l.stderr_shows(CONNECTED));
	std::string log;
	for (int i = 1; i <= 3000; i++)
		log += message_records(i);
	l.feed_in_background(log);
	EXPECT_TRUE(value_becomes(s.db.admin, "SELECT COUNT(*) > 300 FROM mail.delivery", "1"));
	s.db.stop();
	usleep(1500 * 1000);
	ASSERT_EQ(s.db.start(), "");
	EXPECT_TRUE(s.complete_rows(3000, 30));
	program_result r = l.finish();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out.find("failed"), std::string::npos);
	EXPECT_EQ(lines_after(r.err, LOST).size(), 1u) << r.err;
}
