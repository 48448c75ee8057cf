// mxledger reading the sources that keep their place: a log file that it
// follows across rotations, and journal files written by
// systemd-journal-remote. The place is committed with the rows in a private
// MariaDB server, and mxledger is killed at random instants: every message
// must end with exactly one complete row.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <random>
#include <thread>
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
		                  "CREATE DATABASE other; CREATE TABLE other.delivery LIKE "
		                  "mail.delivery;"),
		        "");
	}
	void TearDown() override { delete server; }
};

[[maybe_unused]] ::testing::Environment *const env =
        ::testing::AddGlobalTestEnvironment(new server_environment);

// Delivery events and summaries kept too: they must be exactly once, as
// the rows are.
const std::string CONFIG = "mysql_user root\nmysql_db mail\nmysql_table_smtp_logs delivery\n"
                           "mysql_table_delivery_events delivery_events\n"
                           "mysql_table_delivery_summary delivery_summary\n";
const std::string H = "Mar 14 00:08:33 helga ";

void clear_tables()
{
	ASSERT_EQ(server->exec("DELETE FROM mail.delivery; DELETE FROM mail.mxledger_position;"
	                       "DELETE FROM mail.mxledger_kept; DELETE FROM mail.delivery_events"),
	        "");
}

// mxledger with `args`, its echo and standard error read in the background.
struct reader : live_ledger {
	explicit reader(const std::vector<std::string> &args)
	    : live_ledger(MXLEDGER_PATH, CONFIG, {"MYSQL_UNIX_PORT=" + server->socket}, -1, args)
	{
		feed_in_background("");
	}
	program_result kill_with(int sig)
	{
		kill(child.pid, sig);
		return finish();
	}
};

void append(const std::string &path, const std::string &text)
{
	int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	ASSERT_GE(fd, 0) << path;
	ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
	close(fd);
}

// Every message 1..n has its complete row and its delivery event, the
// event on its own message's row; no row and no event is doubled.
void expect_every_row_once(int n, double seconds)
{
	EXPECT_TRUE(complete_rows(server->admin, n, seconds));
	EXPECT_EQ(server->rows("SELECT COUNT(*) FROM mail.delivery")[0][0], std::to_string(n));
	std::string all = std::to_string(n);
	EXPECT_EQ(server->rows("SELECT COUNT(*), COUNT(DISTINCT e.queue_id) FROM "
	                       "mail.delivery_events e JOIN mail.delivery d ON d.row_id = "
	                       "e.delivery_row AND d.delivery_id_text = e.queue_id AND "
	                       "e.recipient = CONCAT('r', SUBSTR(e.queue_id, 2), '@b.test')"),
	        (std::vector<std::vector<std::string>>{{all, all}}));
	// Each message's summary, once: delivered.
	EXPECT_EQ(server->rows("SELECT COUNT(*) FROM mail.delivery_summary s JOIN mail.delivery d "
	                       "ON d.row_id = s.delivery_row WHERE s.outcome = 'delivered'"),
	        (std::vector<std::vector<std::string>>{{all}}));
}

// Waits until process `pid` holds `path` open, for at most `seconds`.
bool holds_open(pid_t pid, const std::string &path, double seconds)
{
	std::string folder = "/proc/" + std::to_string(pid) + "/fd";
	for (double waited = 0; waited < seconds; waited += 0.05) {
		if (DIR *d = opendir(folder.c_str())) {
			bool found = false;
			while (dirent *e = readdir(d)) {
				char target[4096];
				std::string link = folder + "/" + e->d_name;
				ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
				if (n > 0 && std::string(target, size_t(n)) == path)
					found = true;
			}
			closedir(d);
			if (found)
				return true;
		}
		usleep(50 * 1000);
	}
	return false;
}

// A first start begins where the source ends: records written before its
// place is committed are not its to read.
void wait_for_first_place()
{
	EXPECT_TRUE(
	        value_becomes(server->admin, "SELECT COUNT(*) FROM mail.mxledger_position", "1"));
}

// Kills a reader started with `args` ten times at random instants while
// `write` runs, from the first place on, then lets a last one catch up.
void kill_while_writing(
        const std::vector<std::string> &args, const std::function<void()> &write, int messages)
{
	std::mt19937 rng(20261209);
	std::thread writer;
	for (int k = 0; k < 10; k++) {
		reader r(args);
		if (k == 0) {
			wait_for_first_place();
			writer = std::thread(write);
		}
		usleep(useconds_t(100000 + rng() % 300000));
		EXPECT_EQ(r.kill_with(SIGKILL).status, 128 + SIGKILL);
	}
	writer.join();
	reader last(args);
	expect_every_row_once(messages, 60);
	program_result end = last.kill_with(SIGTERM);
	EXPECT_EQ(end.status, 0);
	EXPECT_EQ(end.out.find("failed"), std::string::npos);
}

} // namespace

TEST(FollowedFile, KilledAtRandomAcrossRotations)
{
	clear_tables();
	temp_dir d;
	const std::string log = d.file("mail.log");
	write_file(log, "");
	kill_while_writing(
	        {"--follow=" + log},
	        [&] {
		        for (int i = 1; i <= 3000; i++) {
			        append(log, message_records(i));
			        if (i == 1000) // rename rotation; the next line makes a new file
				        rename(log.c_str(), (log + ".1").c_str());
			        if (i == 1500) // the rotated file compressed
				        run_tool("/bin/gzip", {log + ".1"});
			        if (i == 2200) { // copytruncate, the older file moved on
				        rename((log + ".1.gz").c_str(), (log + ".2.gz").c_str());
				        write_file(log + ".1", read_file(log));
				        truncate(log.c_str(), 0);
			        }
			        usleep(1000);
		        }
	        },
	        3000);
}

TEST(FollowedFile, RotationsWithoutKills)
{
	// Messages 1 to 20 are read; then the file is rotated one way or
	// another and more messages come. Each message ends with one row.
	using rotation = std::function<int(const std::string &, std::unique_ptr<reader> &)>;
	auto add = [](const std::string &path, int from, int to) {
		for (int i = from; i <= to; i++)
			append(path, message_records(i));
	};
	auto copy_truncate = [](const std::string &log) {
		write_file(log + ".1", read_file(log));
		ASSERT_EQ(truncate(log.c_str(), 0), 0);
	};
	struct {
		const char *name;
		rotation rotate; // returns the messages in all
	} cases[] = {
	        {"copytruncate while it follows",
	                [&](const std::string &log, std::unique_ptr<reader> &) {
		                copy_truncate(log);
		                add(log, 21, 40);
		                return 40;
	                }},
	        {"copytruncate while it is not reading, the new file past the old offset",
	                [&](const std::string &log, std::unique_ptr<reader> &r) {
		                kill(r->child.pid, SIGSTOP);
		                copy_truncate(log);
		                add(log, 21, 70);
		                kill(r->child.pid, SIGCONT);
		                return 70;
	                }},
	        {"renamed, the old file written on after the new one is made",
	                [&](const std::string &log, std::unique_ptr<reader> &) {
		                rename(log.c_str(), (log + ".1").c_str());
		                write_file(log, "");
		                usleep(1500 * 1000);
		                add(log + ".1", 21, 30);
		                usleep(500 * 1000);
		                add(log, 31, 40);
		                return 40;
	                }},
	        // Stopped at the very end of the file, which is then renamed: the
	        // writer adds to it before it makes the new one, and that is read.
	        {"started at the end of a renamed file that is written on",
	                [&](const std::string &log, std::unique_ptr<reader> &r) {
		                EXPECT_EQ(r->kill_with(SIGTERM).status, 0);
		                rename(log.c_str(), (log + ".1").c_str());
		                r = std::make_unique<reader>(
		                        std::vector<std::string>{"--follow=" + log});
		                EXPECT_TRUE(holds_open(r->child.pid, log + ".1", 10));
		                add(log + ".1", 21, 30);
		                EXPECT_TRUE(complete_rows(server->admin, 30, 10));
		                add(log, 31, 35);
		                return 35;
	                }},
	        // rsyslog makes the file at its next write: what the rotated
	        // file holds is read at once, with nothing new.
	        {"started while the file is missing",
	                [&](const std::string &log, std::unique_ptr<reader> &r) {
		                EXPECT_EQ(r->kill_with(SIGTERM).status, 0);
		                rename(log.c_str(), (log + ".1").c_str());
		                add(log + ".1", 21, 30);
		                r = std::make_unique<reader>(
		                        std::vector<std::string>{"--follow=" + log});
		                EXPECT_TRUE(complete_rows(server->admin, 30, 5));
		                add(log, 31, 35);
		                return 35;
	                }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		clear_tables();
		temp_dir d;
		const std::string log = d.file("mail.log");
		write_file(log, "");
		auto r = std::make_unique<reader>(std::vector<std::string>{"--follow=" + log});
		wait_for_first_place();
		add(log, 1, 20);
		ASSERT_TRUE(complete_rows(server->admin, 20, 10));
		int n = c.rotate(log, r);
		expect_every_row_once(n, 10);
		usleep(1500 * 1000); // nothing is read twice later either
		expect_every_row_once(n, 1);
	}
}

TEST(FollowedFile, ReusedQueueIdAcrossAKill)
{
	// Postfix removed RQ1's first message, then gave the ID to another,
	// whose sender record comes before its message-id record; mxledger is
	// killed in between. A record read twice keeps nothing either.
	clear_tables();
	temp_dir d;
	const std::string log = d.file("mail.log");
	write_file(log, "");
	auto rec = [](const std::string &body) { return H + body + "\n"; };
	auto msgid = [&](const char *m) {
		return rec("postfix/cleanup[2]: RQ1: message-id=<" + std::string(m) + ">");
	};
	auto from = [&](const char *u) {
		return rec("postfix/qmgr[3]: RQ1: from=<" + std::string(u) +
		        "@a.test>, size=1, nrcpt=1 (queue active)");
	};
	auto to = [&](const char *u) {
		return rec("postfix/smtp[4]: RQ1: to=<" + std::string(u) +
		        "@b.test>, relay=mx[192.0.2.2]:25, delay=1, dsn=2.0.0, status=sent (ok)");
	};
	const char *rows = "SELECT GROUP_CONCAT(msg_id_text, sender_user, delivery_user ORDER BY "
	                   "row_id) FROM mail.delivery";
	{
		reader r({"--follow=" + log});
		wait_for_first_place();
		append(log, msgid("a@x") + from("alice") + to("bob"));
		EXPECT_TRUE(value_becomes(server->admin, rows, "<a@x>alicebob"));
		// The removal opens a transaction that another message fills.
		append(log, rec("postfix/qmgr[3]: RQ1: removed") + message_records(2));
		EXPECT_TRUE(value_becomes(server->admin, rows, "<a@x>alicebob,<2@x>s2r2"));
		EXPECT_TRUE(value_becomes(
		        server->admin, "SELECT COUNT(*) FROM mail.mxledger_kept", "1"));
		r.kill_with(SIGKILL);
	}
	reader r({"--follow=" + log});
	append(log, from("carol") + msgid("b@x") + to("dave") + to("dave") + message_records(3));
	EXPECT_TRUE(value_becomes(
	        server->admin, rows, "<a@x>alicebob,<2@x>s2r2,<b@x>caroldave,<3@x>s3r3"))
	        << server->rows(rows)[0][0];
	EXPECT_EQ(server->rows("SELECT COUNT(*) FROM mail.mxledger_kept")[0][0], "0");
}

TEST(FollowedFile, KeptRowsOfTheEarlierVersion)
{
	// mxledger 1.2 kept a statement as its text alone. Its rows, left in
	// the upgraded table by its last run, are sent after their INSERT as
	// that version sent them: pickup's sender update guarded (the queue
	// manager's sender stands), the event, and the removal of a short
	// queue ID, which keeps its next message's update for its INSERT.
	clear_tables();
	temp_dir d;
	const std::string log = d.file("mail.log");
	write_file(log, "");
	{
		reader r({"--follow=" + log});
		wait_for_first_place();
		EXPECT_EQ(r.kill_with(SIGTERM).status, 0);
	}
	std::string host = server->rows("SELECT host FROM mail.mxledger_position")[0][0];
	auto kept_row = [&](int serial, const std::string &text) {
		return "INSERT INTO mail.mxledger_kept (host, source, serial, kept_at, statement) "
		       "VALUES ('" +
		        host + "', 'file:" + log + "', " + std::to_string(serial) +
		        ", UNIX_TIMESTAMP(), " + text + ");";
	};
	ASSERT_EQ(
	        server->exec(
	                kept_row(7,
	                        R"("UPDATE delivery SET sender_user='s9', sender_domain='a.test', bytes='109' WHERE delivery_id_text='Q9';")") +
	                kept_row(8,
	                        R"("UPDATE delivery SET sender_user='root', sender_domain='null' WHERE delivery_id_text='Q9';")") +
	                kept_row(9,
	                        R"("INSERT INTO delivery_events (delivery_row, queue_id, record_hash, log_time, recipient, orig_to, relay, delay, dsn, status, reason) SELECT row_id, 'Q9', 99, 'Mar 14 00:08:33', 'r9@b.test', '', 'mx', '1', '2.0.0', 'sent', 'ok' FROM delivery WHERE delivery_id_text='Q9'")") +
	                kept_row(10, R"("-- removed delivery_id_text='RQ2'")")),
	        "");
	reader r({"--follow=" + log});
	append(log,
	        H + "postfix/qmgr[3]: RQ2: from=<new@a.test>, size=5, nrcpt=1\n" +
	                message_id_record(9) + H + "postfix/cleanup[2]: RQ2: message-id=<r2@x>\n");
	EXPECT_TRUE(value_becomes(server->admin,
	        "SELECT GROUP_CONCAT(delivery_id_text, sender_user, bytes ORDER BY row_id) FROM "
	        "mail.delivery",
	        "Q9s9109,RQ2new5"));
	EXPECT_EQ(server->rows("SELECT queue_id, recipient FROM mail.delivery_events"),
	        (std::vector<std::vector<std::string>>{{"Q9", "r9@b.test"}}));
	EXPECT_TRUE(value_becomes(server->admin, "SELECT COUNT(*) FROM mail.mxledger_kept", "0"));
	program_result end = r.kill_with(SIGTERM);
	EXPECT_EQ(end.out.find("failed"), std::string::npos) << end.out;
}

namespace {

// The export format of systemd-journal-remote for the records of `text`
// (traditional layout, tag "ident[pid]: "), stamped from `*usec` on.
std::string journal_export(const std::string &text, unsigned long long *usec)
{
	std::string out;
	for (size_t at = 0; at < text.size();) {
		size_t nl = text.find('\n', at);
		std::string line = text.substr(at + H.size(), nl - at - H.size());
		at = nl + 1;
		size_t open = line.find('['), close = line.find("]: ");
		++*usec;
		out += "__REALTIME_TIMESTAMP=" + std::to_string(*usec) +
		        "\n__MONOTONIC_TIMESTAMP=" + std::to_string(*usec) +
		        "\n_BOOT_ID=0123456789abcdef0123456789abcdef\n_HOSTNAME=helga\n"
		        "SYSLOG_FACILITY=2\nSYSLOG_IDENTIFIER=" +
		        line.substr(0, open) +
		        "\nSYSLOG_PID=" + line.substr(open + 1, close - open - 1) +
		        "\nMESSAGE=" + line.substr(close + 3) + "\n\n";
	}
	return out;
}

// Appends the entries to journal file `file` as a remote journal would.
void write_journal(const std::string &file, const std::string &entries)
{
	program_run run;
	run.argv = {"/lib/systemd/systemd-journal-remote", "--output=" + file, "-"};
	run.stdin_text = entries;
	program_result r = run_program(run);
	EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace

TEST(Journal, KilledAtRandomAcrossFiles)
{
	clear_tables();
	temp_dir d;
	unsigned long long usec = 1796800000000000ull;
	// One entry that is not mail: the reader must pass it by.
	write_journal(d.file("remote.journal"),
	        "__REALTIME_TIMESTAMP=" + std::to_string(usec) +
	                "\n__MONOTONIC_TIMESTAMP=1\n_BOOT_ID=0123456789abcdef0123456789abcdef\n"
	                "SYSLOG_FACILITY=3\nSYSLOG_IDENTIFIER=cron\nMESSAGE=Q0: message-id=<0@x>\n\n");
	kill_while_writing(
	        {"--journal-directory=" + d.path},
	        [&] {
		        for (int i = 1; i <= 3000; i += 20) {
			        std::string batch;
			        for (int k = i; k < i + 20; k++)
				        batch += message_records(k);
			        // From the middle on a second file, as after a rotation.
			        write_journal(
			                d.file(i <= 1500 ? "remote.journal" : "remote-2.journal"),
			                journal_export(batch, &usec));
		        }
	        },
	        3000);
}

TEST(Journal, RestartAfterAnEntryThatInserts)
{
	// The entry read last inserted a row: a restart goes on after it,
	// without reading it again and without saying it is gone.
	clear_tables();
	temp_dir d;
	unsigned long long usec = 1797000000000000ull;
	std::string fourth = message_records(4);
	size_t rest = fourth.find('\n') + 1;
	{
		reader r({"--journal-directory=" + d.path});
		wait_for_first_place();
		write_journal(d.file("a.journal"),
		        journal_export(message_records(1) + message_records(2) +
		                        message_records(3) + fourth.substr(0, rest),
		                &usec));
		EXPECT_TRUE(
		        value_becomes(server->admin, "SELECT COUNT(*) FROM mail.delivery", "4"));
		EXPECT_EQ(r.kill_with(SIGTERM).status, 0);
	}
	reader r({"--journal-directory=" + d.path});
	write_journal(d.file("a.journal"),
	        journal_export(fourth.substr(rest) + message_records(5), &usec));
	expect_every_row_once(5, 10);
	program_result end = r.kill_with(SIGTERM);
	EXPECT_EQ(end.err.find("no longer holds"), std::string::npos) << end.err;
}

TEST(Journal, EachCommitCarriesThePlaceOfItsLastRecord)
{
	// A backlog of 3000 entries, one INSERT each, takes several
	// transactions. A trigger notes, at each update of the place, the rows
	// that the same transaction commits with it: the entry that the place
	// names (its sequence number) must be the last one they hold.
	clear_tables();
	ASSERT_EQ(server->exec(
	                  "CREATE TABLE mail.place_seen (position TEXT, rows_then INT);"
	                  "CREATE TRIGGER mail.place_seen AFTER UPDATE ON mail.mxledger_position "
	                  "FOR EACH ROW INSERT INTO mail.place_seen VALUES (NEW.position, "
	                  "(SELECT COUNT(*) FROM mail.delivery))"),
	        "");
	temp_dir d;
	unsigned long long usec = 1797100000000000ull;
	reader r({"--journal-directory=" + d.path});
	wait_for_first_place();
	std::string backlog;
	for (int i = 1; i <= 3000; i++)
		backlog += message_id_record(i);
	write_journal(d.file("a.journal"), journal_export(backlog, &usec));
	EXPECT_TRUE(value_becomes(server->admin, "SELECT COUNT(*) FROM mail.delivery", "3000", 30));
	EXPECT_EQ(r.kill_with(SIGTERM).status, 0);
	auto seen = server->rows("SELECT position, rows_then FROM mail.place_seen");
	EXPECT_GE(seen.size(), 3u);
	for (const auto &row : seen) {
		size_t i = row[0].find(";i=");
		ASSERT_NE(i, std::string::npos) << row[0];
		EXPECT_EQ(std::to_string(std::stoull(row[0].substr(i + 3), nullptr, 16)), row[1]);
	}
	ASSERT_EQ(server->exec("DROP TABLE mail.place_seen; DROP TRIGGER mail.place_seen"), "");
}

TEST(FollowedFile, StopSignalWhileTheDatabaseIsAway)
{
	// The records wait in the file: nothing is reported failed, and the
	// next start goes on from the committed place.
	clear_tables();
	temp_dir d;
	const std::string log = d.file("mail.log");
	write_file(log, "");
	reader r({"--follow=" + log});
	wait_for_first_place();
	for (int i = 1; i <= 20; i++)
		append(log, message_records(i));
	EXPECT_TRUE(complete_rows(server->admin, 20, 10));
	server->stop();
	for (int i = 21; i <= 40; i++)
		append(log, message_records(i));
	usleep(1500 * 1000);
	program_result stopped = r.kill_with(SIGTERM);
	EXPECT_EQ(stopped.status, 0);
	EXPECT_EQ(stopped.out.find("failed"), std::string::npos) << stopped.out;
	EXPECT_NE(stopped.err.find("mxledger lost its connection to MySQL: "), std::string::npos);
	ASSERT_EQ(server->start(), "");
	reader again({"--follow=" + log});
	expect_every_row_once(40, 20);
}

TEST(FollowedFile, OutOfOrderRecordsKeepTheQueueManagersSender)
{
	clear_tables();
	temp_dir d;
	const std::string log = d.file("mail.log");
	write_file(log, "");
	const std::string pickup = "postfix/pickup[5]: ", qmgr = "postfix/qmgr[3]: ";
	auto msgid = [](int i) { return message_id_record(i); };
	auto q = [](int i) { return std::string("Q").append(std::to_string(i)).append(": "); };
	reader r({"--follow=" + log});
	wait_for_first_place();
	// Q1: pickup's record after the queue manager's; Q2 in the log's own
	// order; Q3: both before the row exists, the queue manager's first.
	append(log,
	        msgid(1) + H + qmgr + q(1) + "from=<root@h.test>, size=201, nrcpt=1\n" + H +
	                pickup + q(1) + "uid=0 from=<root>\n");
	append(log,
	        H + pickup + q(2) + "uid=0 from=<root>\n" + msgid(2) + H + qmgr + q(2) +
	                "from=<root@h.test>, size=202, nrcpt=1\n");
	append(log,
	        H + qmgr + q(3) + "from=<root@h.test>, size=203, nrcpt=1\n" + H + pickup + q(3) +
	                "uid=0 from=<root>\n" + msgid(3));
	const char *rows =
	        "SELECT GROUP_CONCAT(delivery_id_text, sender_user, sender_domain, bytes "
	        "ORDER BY delivery_id_text) FROM mail.delivery";
	EXPECT_TRUE(value_becomes(
	        server->admin, rows, "Q1rooth.test201,Q2rooth.test202,Q3rooth.test203"))
	        << server->rows(rows)[0][0]; // an aggregate: always one row
}

TEST(FollowedFile, KeptStatementSurvivesAKill)
{
	// The sender record comes before the row exists: it is kept, in the
	// database too, and a kill does not lose it.
	clear_tables();
	temp_dir d;
	const std::string log = d.file("mail.log");
	write_file(log, "");
	std::string records = message_records(7);
	size_t second = records.find('\n') + 1, third = records.find('\n', second) + 1;
	{
		reader r({"--follow=" + log});
		wait_for_first_place();
		append(log, records.substr(second, third - second));
		EXPECT_TRUE(value_becomes(
		        server->admin, "SELECT COUNT(*) FROM mail.mxledger_kept", "1"));
		r.kill_with(SIGKILL);
	}
	reader r({"--follow=" + log});
	append(log, records.substr(0, second) + records.substr(third));
	EXPECT_TRUE(complete_rows(server->admin, 1, 10));
	EXPECT_TRUE(value_becomes(server->admin, "SELECT COUNT(*) FROM mail.mxledger_kept", "0"));
}

TEST(Restart, WhatCannotBeHadAnyMoreIsSaidOnce)
{
	// Messages 1 to 5 are read; then, while mxledger is down, the file or
	// journal file that holds its place goes for good and messages 6 to 10
	// come in a new one. The restart says so once and reads the new one.
	struct {
		const char *name;
		std::function<void(const temp_dir &, int, int)> write; // messages from, to
		std::function<void(const temp_dir &)> lose; // while mxledger is down
		const char *source; // its option, the folder's path appended
		std::string said;
	} cases[] = {
	        {"followed file",
	                [](const temp_dir &d, int from, int to) {
		                for (int i = from; i <= to; i++)
			                append(d.file("mail.log"), message_records(i));
	                },
	                [](const temp_dir &d) {
		                // Rotated, and the rotated file deleted.
		                rename(d.file("mail.log").c_str(), d.file("mail.log.1").c_str());
		                unlink(d.file("mail.log.1").c_str());
	                },
	                "--follow=", "mxledger cannot find the log file it read last"},
	        {"journal",
	                [](const temp_dir &d, int from, int to) {
		                static unsigned long long usec = 1796900000000000ull;
		                std::string batch;
		                for (int i = from; i <= to; i++)
			                batch += message_records(i);
		                write_journal(d.file(from == 1 ? "a.journal" : "b.journal"),
		                        journal_export(batch, &usec));
	                },
	                [](const temp_dir &d) { unlink(d.file("a.journal").c_str()); },
	                "--journal-directory=",
	                "mxledger: the journal no longer holds the entry read last"},
	};
	for (const auto &c : cases) {
		clear_tables();
		temp_dir d;
		std::string option = c.source + (c.source[2] == 'f' ? d.file("mail.log") : d.path);
		write_file(d.file("mail.log"), "");
		{
			reader r({option});
			wait_for_first_place();
			c.write(d, 1, 5);
			EXPECT_TRUE(complete_rows(server->admin, 5, 10)) << c.name;
			EXPECT_EQ(r.kill_with(SIGTERM).status, 0) << c.name;
		}
		c.lose(d);
		c.write(d, 6, 10);
		reader r({option});
		expect_every_row_once(10, 10);
		program_result end = r.kill_with(SIGTERM);
		EXPECT_EQ(end.status, 0) << c.name;
		size_t at = end.err.find(c.said);
		EXPECT_NE(at, std::string::npos) << c.name << ": " << end.err;
		EXPECT_EQ(end.err.find(c.said, at + 1), std::string::npos) << c.name;
	}
}

TEST(Start, CommandLineAndPositionTable)
{
	temp_dir d;
	write_file(d.file("orvane.conf"), CONFIG);
	write_file(d.file("other.conf"),
	        "mysql_user root\nmysql_db mail\nmysql_table_smtp_logs other.delivery\n");
	struct {
		std::vector<std::string> args;
		std::string config, out, err_start;
		int status;
	} cases[] = {
	        // Only the source options are read: the rest is passed over and
	        // standard input read (empty here).
	        {{"-h", "--help", "--version", "--bogus", "x"}, "orvane.conf", "",
	                "mxledger connected to MySQL !\n", 0},
	        {{"--follow=" + d.file("log"), "--journal"}, "orvane.conf", "",
	                "mxledger: one source at most\n", 2},
	        {{"--follow"}, "orvane.conf", "", "mxledger: --follow needs a file\n", 2},
	        {{"--follow=" + d.file("log")}, "other.conf", "",
	                "mxledger connected to MySQL !\nmxledger: the position table "
	                "other.mxledger_position is missing: create it as delivery.sql does "
	                "(Table 'other.mxledger_position' doesn't exist)\n",
	                2},
	};
	for (const auto &c : cases) {
		program_result r = run_tool(MXLEDGER_PATH, c.args, "",
		        {"MYSQL_UNIX_PORT=" + server->socket,
		                "MXLEDGER_CONFIG=" + d.file(c.config)});
		EXPECT_EQ(r.status, c.status) << c.args[0];
		EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.args[0];
		EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << c.args[0];
	}
}
