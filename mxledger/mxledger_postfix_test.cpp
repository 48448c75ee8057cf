// mxledger end to end: a real postfix that lives in a temporary folder (its
// own configuration, queue, virtual mailboxes and log file, SMTP on a
// loopback port of its own), a private MariaDB server, and mxledger
// following postfix's log file as mxledger-follow.service does. Mail goes
// in over SMTP; every message's row must match what postfix logged within
// seconds, while mxledger still runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <ctime>
#include <httplib.h>
#include <netinet/in.h>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "mariadb_server.h"
#include "run_program.h"

namespace {

const char *const POSTFIX = "/usr/sbin/postfix";

int free_loopback_port()
{
	int s = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof a;
	if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
	        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
		a.sin_port = 0;
	close(s);
	return ntohs(a.sin_port);
}

// The text of `key` in a log line, up to the next `end` character.
std::string field(const std::string &line, const std::string &key, char end)
{
	size_t at = line.find(key);
	if (at == std::string::npos)
		return "";
	at += key.size();
	return line.substr(at, line.find(end, at) - at);
}

// master.cf from the packaged template: no chroot (the queue is in the
// test's folder), and smtpd on the test's own loopback port.
std::string master_cf(int port)
{
	std::istringstream in(read_file("/usr/share/postfix/master.cf.dist"));
	std::string out;
	for (std::string line; std::getline(in, line);) {
		std::istringstream f(line);
		std::vector<std::string> w;
		for (std::string t; f >> t;)
			w.push_back(t);
		if (line.empty() || line[0] == '#' || line[0] == ' ' || line[0] == '\t' ||
		        w.size() < 8) {
			out += line + "\n";
			continue;
		}
		if (w[0] == "smtp" && w[1] == "inet")
			w[0] = "127.0.0.1:" + std::to_string(port);
		w[4] = "n";
		for (const std::string &t : w)
			out += t + " ";
		out += "\n";
	}
	return out;
}

struct postfix_instance {
	temp_dir dir;
	int port = free_loopback_port();
	bool running = false;
	// A fleet's hosts differ in these: postfix refuses to relay to a server
	// that greets with its own name.
	std::string host = "mx.test.example";
	std::string mailbox_domains = "mbox.test";
	std::string mailboxes = "bob@mbox.test bob\ncarol@mbox.test carol\ndave@mbox.test dave\n";
	std::string transport = "dead.test smtp:[127.0.0.1]:1\n";

	std::string file(const char *name) { return dir.file(name); }

	std::string main_cf()
	{
		std::string d = dir.path;
		return "compatibility_level = 3.6\n"
		       "queue_directory = " +
		        d +
		        "/queue\n"
		        "data_directory = " +
		        d +
		        "/data\n"
		        "maillog_file = " +
		        d +
		        "/maillog\n"
		        "maillog_file_prefixes = " +
		        d +
		        "\n"
		        "mail_owner = postfix\nsetgid_group = postdrop\n"
		        "myhostname = " +
		        host +
		        "\nmydomain = test.example\n"
		        "inet_interfaces = 127.0.0.1\ninet_protocols = ipv4\nmynetworks = 127.0.0.0/8\n"
		        // Nothing leaves the machine: no DNS, no default route.
		        "smtp_dns_support_level = disabled\n"
		        "default_transport = error:no mail leaves a test\n"
		        "relay_transport = error:no mail leaves a test\n"
		        "relay_domains = dead.test\n"
		        "transport_maps = texthash:" +
		        d +
		        "/transport\n"
		        // Local delivery only for aliases: no system user is needed.
		        "mydestination = local.test\n"
		        "alias_maps = texthash:" +
		        d +
		        "/aliases\nalias_database =\n"
		        "local_recipient_maps = $alias_maps\n"
		        "virtual_mailbox_domains = " +
		        mailbox_domains +
		        "\n"
		        "virtual_mailbox_base = " +
		        d +
		        "/mailboxes\n"
		        "virtual_mailbox_maps = texthash:" +
		        d +
		        "/vmailbox\n"
		        "virtual_alias_maps = texthash:" +
		        d +
		        "/virtual\n"
		        "virtual_uid_maps = static:65534\nvirtual_gid_maps = static:65534\n"
		        "header_checks = regexp:" +
		        d +
		        "/header_checks\n"
		        "biff = no\n";
	}

	std::string start()
	{
		// postfix's daemons run as its own user and must reach the folder.
		chmod(dir.path.c_str(), 0755);
		mkdir(file("queue").c_str(), 0755);
		mkdir(file("data").c_str(), 0700);
		mkdir(file("mailboxes").c_str(), 01777);
		chmod(file("mailboxes").c_str(), 01777);
		const passwd *pw = getpwnam("postfix");
		if (!pw || chown(file("data").c_str(), pw->pw_uid, gid_t(-1)) != 0)
			return "cannot give the data folder to postfix";
		write_file(file("main.cf"), main_cf());
		write_file(file("master.cf"), master_cf(port));
		write_file(file("vmailbox"), mailboxes);
		// lost@mbox.test is forwarded after queueing to a domain that the
		// error transport bounces: a bounce with its notice to the sender.
		write_file(file("virtual"),
		        "alias@mbox.test fwd@local.test\nlost@mbox.test lost@local.test\n");
		write_file(file("aliases"), "fwd carol@mbox.test\nlost x@nowhere.test\n");
		write_file(file("transport"), transport);
		write_file(file("header_checks"), "/^Subject: reject me/ REJECT not wanted here\n");
		for (const char *step : {"check", "start"}) {
			program_run r;
			r.argv = {POSTFIX, "-c", dir.path, step};
			program_result res = run_program(r);
			if (res.status != 0)
				return std::string("postfix ") + step + ": " + res.err;
		}
		running = true;
		return "";
	}

	// The queue IDs of the messages in postfix's queue, sorted.
	std::vector<std::string> queue_ids()
	{
		program_run r;
		r.argv = {"/usr/sbin/postqueue", "-c", dir.path, "-j"};
		program_result res = run_program(r);
		std::vector<std::string> ids;
		std::istringstream in(res.out);
		for (std::string line; std::getline(in, line);)
			ids.push_back(field(line, "\"queue_id\": \"", '"'));
		std::sort(ids.begin(), ids.end());
		return ids;
	}

	~postfix_instance()
	{
		if (!running)
			return;
		program_run r;
		r.argv = {POSTFIX, "-c", dir.path, "stop"};
		run_program(r);
	}
};

// One SMTP session; returns the queue ID that postfix gave the message,
// or "" when it took none. `transcript` gets every reply.
struct smtp_client {
	int fd = -1;
	std::string pending, transcript;

	std::string reply()
	{
		for (;;) {
			size_t eol;
			while ((eol = pending.find("\r\n")) != std::string::npos) {
				std::string line = pending.substr(0, eol);
				pending.erase(0, eol + 2);
				transcript += line + "\n";
				if (line.size() < 4 || line[3] == ' ')
					return line;
			}
			char buf[1024];
			ssize_t n = read(fd, buf, sizeof buf);
			if (n <= 0)
				return "";
			pending.append(buf, size_t(n));
		}
	}
	std::string command(const std::string &line)
	{
		std::string out = line + "\r\n";
		if (write(fd, out.data(), out.size()) != ssize_t(out.size()))
			return "";
		return reply();
	}
};

std::string send_mail(int port, const std::string &from, const std::vector<std::string> &to,
        const std::string &message, std::string *transcript)
{
	smtp_client c;
	c.fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(uint16_t(port));
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	std::string queue_id;
	if (connect(c.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && c.reply()[0] == '2') {
		c.command("EHLO client.test");
		c.command("MAIL FROM:<" + from + ">");
		for (const std::string &r : to)
			c.command("RCPT TO:<" + r + ">");
		if (c.command("DATA")[0] == '3') {
			std::string done = c.command(message + "\r\n.");
			size_t at = done.find("queued as ");
			if (at != std::string::npos)
				queue_id = done.substr(at + 10);
		}
		c.command("QUIT");
	}
	close(c.fd);
	*transcript = c.transcript;
	return queue_id;
}

// The log lines of one queue ID.
std::vector<std::string> lines_of(const std::string &log, const std::string &qid)
{
	std::vector<std::string> out;
	std::istringstream in(log);
	for (std::string line; std::getline(in, line);)
		if (!qid.empty() && line.find(" " + qid + ": ") != std::string::npos)
			out.push_back(line);
	return out;
}

typedef std::vector<std::string> row;

// What postfix logged for a message, as the row it should leave: message
// ID, sender (or null), size, the last recipient (its orig_to address when
// postfix logged one) and whether it was sent.
row row_from_log(const std::string &log, const std::string &qid)
{
	row r = {qid, "", "", "", "", "", "", ""};
	for (const std::string &line : lines_of(log, qid)) {
		if (line.find(": message-id=") != std::string::npos)
			r[1] = field(line, "message-id=", '\n');
		if (line.find("/qmgr[") != std::string::npos &&
		        line.find(" from=<") != std::string::npos) {
			std::string s = field(line, "from=<", '>');
			size_t at = s.find('@');
			r[2] = s.empty() ? "null" : s.substr(0, at);
			r[3] = s.empty() ? "null" : s.substr(at + 1);
			r[4] = field(line, "size=", ',');
		}
		if (line.find(" to=<") != std::string::npos &&
		        line.find(" status=") != std::string::npos) {
			// An alias is recorded under its own name, as orig_to= gives it.
			std::string t = field(line, " orig_to=<", '>');
			if (t.find('@') == std::string::npos)
				t = field(line, " to=<", '>');
			r[5] = t.substr(0, t.find('@'));
			r[6] = t.substr(t.find('@') + 1);
			r[7] = field(line, " status=", ' ') == "sent" ? "yes" : "no";
		}
	}
	return r;
}

// Every attempt of `log` as its event should keep it: queue ID, recipient,
// status and reason (the bounce notices too, but not a hand-over under a
// new queue ID, which deletes its row instead), sorted.
std::vector<row> attempts_in_log(const std::string &log)
{
	std::vector<row> want;
	std::istringstream in(log);
	for (std::string l; std::getline(in, l);) {
		std::string qid = field(l, "]: ", ':');
		if (l.find(" sender non-delivery notification: ") != std::string::npos) {
			want.push_back(
			        {qid, "", "notice", l.substr(l.find("sender non-delivery"))});
			continue;
		}
		size_t s = l.find(", status=");
		if (s == std::string::npos || l.find("forwarded as ") != std::string::npos)
			continue;
		std::string status = field(l, ", status=", ' ');
		std::string reason = l.substr(s + 9 + status.size() + 1);
		if (reason.size() >= 2 && reason.front() == '(' && reason.back() == ')')
			reason = reason.substr(1, reason.size() - 2);
		want.push_back({qid, field(l, "to=<", '>'), status, reason});
	}
	std::sort(want.begin(), want.end());
	return want;
}

std::string message(const std::string &id, const std::string &subject)
{
	return "Message-ID: <" + id + ">\r\nFrom: a@sender.test\r\nSubject: " + subject +
	        "\r\n\r\nA test message.";
}

// mxledger ends with the test, whichever way it leaves it: a failed
// assertion must not leave it running.
struct ledger_program {
	spawned_program p;
	~ledger_program()
	{
		if (p.pid > 0) {
			kill(p.pid, SIGKILL);
			finish_program(p);
		}
	}
	// Stops it as systemd would.
	program_result finish()
	{
		kill(p.pid, SIGTERM);
		program_result r = finish_program(p);
		p.pid = -1;
		return r;
	}
};

} // namespace

// Why postfix cannot run here, or "".
std::string postfix_missing()
{
	if (geteuid() != 0)
		return "postfix runs only as root: this test needs root";
	if (access(POSTFIX, X_OK) != 0)
		return "postfix is not installed";
	return "";
}

TEST(RealPostfix, EveryMessageRowMatchesItsLog)
{
	if (!postfix_missing().empty())
		GTEST_SKIP() << postfix_missing();
	mariadb_server db;
	ASSERT_EQ(db.start(), "");
	ASSERT_EQ(db.exec("CREATE DATABASE mail; USE mail;" + delivery_schema_sql()), "");
	postfix_instance pf;
	ASSERT_EQ(pf.start(), "");

	// mxledger follows postfix's log file, as mxledger-follow.service does;
	// its first start begins at the log's end, so the mail goes out once
	// that place is committed.
	program_run mx;
	write_file(pf.file("orvane.conf"),
	        "mysql_user root\nmysql_db mail\nmysql_table_smtp_logs delivery\n"
	        "mysql_table_delivery_events delivery_events\n"
	        "mysql_table_delivery_summary delivery_summary\n");
	mx.argv = {MXLEDGER_PATH, "--follow=" + pf.file("maillog")};
	mx.env = environment_with(
	        {"MXLEDGER_CONFIG=" + pf.file("orvane.conf"), "MYSQL_UNIX_PORT=" + db.socket});
	ledger_program ledger;
	ledger.p = spawn_program(mx);
	for (int i = 0;
	        i < 100 && db.rows("SELECT COUNT(*) FROM mail.mxledger_position")[0][0] != "1"; i++)
		usleep(100 * 1000);

	struct mail_case {
		const char *name, *from;
		std::vector<std::string> to;
		const char *subject;
		std::string qid, transcript;
	} cases[] = {
	        {"to a mailbox", "alice@sender.test", {"bob@mbox.test"}, "hello", "", ""},
	        {"to an alias that forwards", "alice@sender.test", {"alias@mbox.test"}, "fwd", "",
	                ""},
	        {"to an unknown recipient", "alice@sender.test", {"nobody@mbox.test"}, "x", "", ""},
	        {"to a relay that does not answer", "alice@sender.test", {"x@dead.test"}, "late",
	                "", ""},
	        {"with the null sender", "", {"bob@mbox.test"}, "bounce", "", ""},
	        {"to three recipients", "alice@sender.test",
	                {"bob@mbox.test", "carol@mbox.test", "dave@mbox.test"}, "three", "", ""},
	        {"rejected by a header check", "alice@sender.test", {"bob@mbox.test"}, "reject me",
	                "", ""},
	        {"forwarded to a domain nothing reaches", "alice@sender.test", {"lost@mbox.test"},
	                "gone", "", ""},
	};
	int n = 0;
	for (mail_case &c : cases)
		c.qid = send_mail(pf.port, c.from, c.to,
		        message(std::to_string(++n) + "@sender.test", c.subject), &c.transcript);

	auto rows_of = [&](const std::string &qid) {
		return db.rows(
		        "SELECT delivery_id_text, msg_id_text, sender_user, sender_domain, bytes,"
		        " delivery_user, delivery_domain, delivery_success FROM mail.delivery"
		        " WHERE delivery_id_text = '" +
		        qid + "'");
	};
	// Polls until the message's rows are `want`, for at most 15 seconds.
	auto wait_rows = [&](const std::string &qid, const std::vector<row> &want) {
		for (int i = 0; i < 150 && rows_of(qid) != want; i++)
			usleep(100 * 1000);
		return rows_of(qid);
	};
	// Polls until postfix has logged the message's outcome and its row is
	// what the log says; returns the row.
	auto wait_logged = [&](const std::string &qid) {
		for (int i = 0; i < 150; i++) {
			row want = row_from_log(read_file(pf.file("maillog")), qid);
			if (!want[7].empty() && rows_of(qid) == std::vector<row>{want})
				break;
			usleep(100 * 1000);
		}
		EXPECT_EQ(rows_of(qid),
		        std::vector<row>{row_from_log(read_file(pf.file("maillog")), qid)});
		return rows_of(qid);
	};
	auto forwarded_as = [&](const std::string &qid) {
		for (int i = 0; i < 150; i++) {
			for (const std::string &l : lines_of(read_file(pf.file("maillog")), qid))
				if (l.find("forwarded as ") != std::string::npos)
					return field(l, "forwarded as ", ')');
			usleep(100 * 1000);
		}
		return std::string();
	};

	// to a mailbox
	ASSERT_NE(cases[0].qid, "") << cases[0].transcript;
	row want = {cases[0].qid, "<1@sender.test>", "alice", "sender.test", "", "bob", "mbox.test",
	        "yes"};
	std::vector<row> got = wait_logged(cases[0].qid);
	ASSERT_EQ(got.size(), 1u);
	want[4] = got[0][4]; // the size as postfix logged it
	EXPECT_EQ(got[0], want);

	// An alias forwarded by local delivery under a new queue ID: postfix logs
	// orig_to= and "forwarded as"; the first row goes, the copy has its own.
	ASSERT_NE(cases[1].qid, "") << cases[1].transcript;
	std::string copy = forwarded_as(cases[1].qid);
	ASSERT_NE(copy, "");
	EXPECT_EQ(wait_rows(cases[1].qid, {}), std::vector<row>{});
	// The copy went to carol, but its row names the alias that postfix
	// logged as orig_to=.
	want = {copy, "<2@sender.test>", "alice", "sender.test", "", "alias", "mbox.test", "yes"};
	got = wait_logged(copy);
	ASSERT_EQ(got.size(), 1u);
	want[4] = got[0][4];
	EXPECT_EQ(got[0], want);

	// Rejected at RCPT: no queue ID, a NOQUEUE reject that changes no row.
	EXPECT_EQ(cases[2].qid, "");
	EXPECT_NE(cases[2].transcript.find("550 5.1.1 <nobody@mbox.test>"), std::string::npos);

	// Deferred, null sender, three recipients: the rows as postfix logged them.
	struct {
		int c;
		row want;
	} logged[] = {
	        {3,
	                {cases[3].qid, "<4@sender.test>", "alice", "sender.test", "", "x",
	                        "dead.test", "no"}},
	        {4,
	                {cases[4].qid, "<5@sender.test>", "null", "null", "", "bob", "mbox.test",
	                        "yes"}},
	};
	for (auto &l : logged) {
		ASSERT_NE(cases[l.c].qid, "") << cases[l.c].transcript;
		got = wait_logged(cases[l.c].qid);
		ASSERT_EQ(got.size(), 1u) << cases[l.c].name;
		l.want[4] = got[0][4];
		EXPECT_EQ(got[0], l.want) << cases[l.c].name;
	}
	// Three recipients: the row keeps the outcome of the last one logged.
	ASSERT_NE(cases[5].qid, "") << cases[5].transcript;
	for (int i = 0; i < 150 && lines_of(read_file(pf.file("maillog")), cases[5].qid).size() < 6;
	        i++)
		usleep(100 * 1000);
	got = wait_logged(cases[5].qid);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0][7], "yes");

	// A header check rejects the message after cleanup gave it a queue ID
	// and logged its message ID: the row stays, marked not delivered.
	ASSERT_EQ(cases[6].qid, "") << cases[6].transcript;
	std::string rejected;
	for (int i = 0; i < 150 && rejected.empty(); i++, usleep(100 * 1000)) {
		std::istringstream log(read_file(pf.file("maillog")));
		for (std::string l; std::getline(log, l);)
			if (l.find(": reject: header Subject: reject me") != std::string::npos)
				rejected = field(l, "]: ", ':');
	}
	ASSERT_NE(rejected, "");
	want = {rejected, "<7@sender.test>", "NULL", "NULL", "NULL", "NULL", "NULL", "no"};
	EXPECT_EQ(wait_rows(rejected, {want}), std::vector<row>{want});

	// Every attempt that postfix logged has its event with its reason: the
	// deliveries, the deferral, the bounce and the bounce's notice (the
	// alias's hand-over under a new queue ID deletes its row instead).
	ASSERT_NE(cases[7].qid, "") << cases[7].transcript;
	auto logged_attempts = [&] { return attempts_in_log(read_file(pf.file("maillog"))); };
	auto kept_attempts = [&] {
		std::vector<row> got = db.rows(
		        "SELECT queue_id, recipient, status, reason FROM mail.delivery_events");
		std::sort(got.begin(), got.end());
		return got;
	};
	// Postfix has logged every attempt it will once its queue holds only
	// the deferred message (the notice and its own bounce are done) and
	// the notice is in the log; then the kept attempts are awaited.
	auto settled = [&] {
		return pf.queue_ids() == std::vector<std::string>{cases[3].qid} &&
		        read_file(pf.file("maillog")).find(" sender non-delivery notification: ") !=
		        std::string::npos;
	};
	for (int i = 0; i < 600 && !settled(); i++)
		usleep(100 * 1000);
	ASSERT_TRUE(settled()) << read_file(pf.file("maillog"));
	for (int i = 0; i < 150 && kept_attempts() != logged_attempts(); i++)
		usleep(100 * 1000);
	std::vector<row> attempts = logged_attempts();
	EXPECT_EQ(kept_attempts(), attempts);
	for (const char *status : {"sent", "deferred", "bounced", "notice"})
		EXPECT_TRUE(std::any_of(attempts.begin(), attempts.end(), [&](const row &a) {
			return a[2] == status;
		})) << status;

	// Each message's summary says what became of it; a row handed on under
	// a new queue ID took its summary with it.
	auto outcome_of = [&](const std::string &qid) {
		auto r = db.rows(
		        "SELECT s.outcome FROM mail.delivery_summary s JOIN mail.delivery d "
		        "ON d.row_id = s.delivery_row WHERE d.delivery_id_text = '" +
		        qid + "'");
		return r.empty() ? std::string("none") : r[0][0];
	};
	EXPECT_EQ(outcome_of(cases[0].qid), "delivered");
	EXPECT_EQ(outcome_of(copy), "delivered");
	EXPECT_EQ(outcome_of(cases[3].qid), "deferred");
	EXPECT_EQ(outcome_of(cases[4].qid), "delivered");
	EXPECT_EQ(outcome_of(cases[5].qid), "delivered");
	EXPECT_EQ(outcome_of(rejected), "not delivered");
	// The forwarded copy's bounce, and the bounce of the notice about it.
	std::set<std::string> bounced;
	for (const row &a : attempts)
		if (a[2] == "bounced")
			bounced.insert(a[0]);
	EXPECT_EQ(
	        db.rows("SELECT COUNT(*) FROM mail.delivery_summary WHERE outcome = 'bounced'")[0]
	                                                                                       [0],
	        std::to_string(bounced.size()));
	EXPECT_EQ(db.rows("SELECT (SELECT COUNT(*) FROM mail.delivery), "
	                  "(SELECT COUNT(*) FROM mail.delivery_summary)"),
	        (std::vector<row>{{db.rows("SELECT COUNT(*) FROM mail.delivery")[0][0],
	                db.rows("SELECT COUNT(*) FROM mail.delivery")[0][0]}}));

	// A stop signal ends mxledger, which has reported no failure.
	program_result r = ledger.finish();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "mxledger connected to MySQL !\n");
	EXPECT_EQ(r.out.find(" failed ! "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("This is reject line for NOQUEUE\n"), std::string::npos);
	EXPECT_EQ(
	        db.rows("SELECT COUNT(*) FROM mail.delivery WHERE delivery_id_text = 'NOQUEUE'")[0]
	                                                                                        [0],
	        "0");

	// What postfix logged and what rows resulted, for the record.
	printf("--- postfix log\n%s--- rows\n", read_file(pf.file("maillog")).c_str());
	for (const row &x :
	        db.rows("SELECT delivery_id_text, msg_id_text, sender_user, sender_domain, "
	                "bytes, delivery_user, delivery_domain, delivery_success FROM "
	                "mail.delivery ORDER BY row_id")) {
		for (const std::string &v : x)
			printf("%s | ", v.c_str());
		printf("\n");
	}
}

namespace {

// A program run as `sh -c 'exec PROGRAM ARGS > FILE 2>&1'`: what it writes
// goes to a file, never to a pipe that a busy run could fill, and SIGKILL
// reaches the program itself.
struct logged_program {
	spawned_program p;
	program_result last;

	void start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
	        const std::string &out)
	{
		program_run r;
		r.argv = {"/bin/sh", "-c", "out=$1; shift; exec \"$@\" >>\"$out\" 2>&1", "sh", out};
		r.argv.insert(r.argv.end(), argv.begin(), argv.end());
		r.env = env;
		p = spawn_program(r);
	}
	void stop(int sig)
	{
		if (p.pid <= 0)
			return;
		kill(p.pid, sig);
		last = finish_program(p);
		p.pid = -1;
	}
	~logged_program() { stop(SIGKILL); }
};

const char *const FLEET[] = {"mx1", "hub", "mx2"};

std::string fleet_tables(const std::string &mta)
{
	return "mysql_table_smtp_logs delivery_" + mta +
	        "\nmysql_table_delivery_events delivery_events_" + mta +
	        "\nmysql_table_delivery_summary delivery_summary_" + mta +
	        "\nmysql_table_delivery_hours delivery_hours_" + mta + "\n";
}

// GETs `path` from the web server on `port`; "" when it does not answer 200.
std::string page(int port, const std::string &path)
{
	httplib::Client c("127.0.0.1", port);
	c.set_read_timeout(10, 0);
	auto res = c.Get(path.c_str());
	return res && res->status == 200 ? res->body : "";
}

size_t count_of(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

} // namespace

// Three postfix hosts, mx1 -> hub -> mx2, relaying through transport maps,
// each followed by its own mxledger writing to its own tables of one
// database; the hub's mxledger is killed at random instants while the mail
// flows. Every hop keeps exactly one row and its attempts, and mxledger-web
// shows each message once, with its whole path from any hop's page.
TEST(RealPostfix, FleetOfThreeTracedHopByHop)
{
	if (!postfix_missing().empty())
		GTEST_SKIP() << postfix_missing();
	mariadb_server db;
	ASSERT_EQ(db.start(), "");
	ASSERT_EQ(db.exec("CREATE DATABASE mail; USE mail;" + delivery_schema_sql() +
	                  read_file(ORVANE_SOURCE_DIR "/sql/delivery-hours.sql") +
	                  read_file(ORVANE_SOURCE_DIR "/sql/delivery-web.sql") +
	                  read_file(ORVANE_SOURCE_DIR "/sql/fleet.sql") +
	                  "CREATE USER web@localhost IDENTIFIED BY 'readonly';"
	                  "GRANT SELECT ON mail.* TO web@localhost;"),
	        "");
	postfix_instance mx1, hub, mx2;
	postfix_instance *hosts[] = {&mx1, &hub, &mx2};
	auto via = [](const postfix_instance &to) {
		return "smtp:[127.0.0.1]:" + std::to_string(to.port) + "\n";
	};
	mx1.host = "mx1.test.example";
	mx1.transport =
	        "remote.test " + via(hub) + "gone.test " + via(hub) + "late.test " + via(hub);
	hub.host = "hub.test.example";
	// mx2 refuses gone.test's unknown user, so that the hub bounces it.
	hub.transport = "remote.test " + via(mx2) + "gone.test " + via(mx2) +
	        "late.test smtp:[127.0.0.1]:1\n";
	mx2.host = "mx2.test.example";
	mx2.mailbox_domains = "remote.test gone.test";
	mx2.mailboxes = "bob@remote.test bob\n";
	for (postfix_instance *h : hosts)
		ASSERT_EQ(h->start(), "");

	logged_program ledger[3];
	auto start_ledger = [&](int i) {
		write_file(hosts[i]->file("orvane.conf"),
		        "mysql_user root\nmysql_db mail\n" + fleet_tables(FLEET[i]));
		ledger[i].start({MXLEDGER_PATH, "--follow=" + hosts[i]->file("maillog")},
		        environment_with({"MXLEDGER_CONFIG=" + hosts[i]->file("orvane.conf"),
		                "MYSQL_UNIX_PORT=" + db.socket}),
		        hosts[i]->file("ledger.out"));
	};
	for (int i = 0; i < 3; i++)
		start_ledger(i);
	// Each begins at its log's end: the mail goes once all three places
	// are committed.
	for (int i = 0;
	        i < 200 && db.rows("SELECT COUNT(*) FROM mail.mxledger_position")[0][0] != "3"; i++)
		usleep(100 * 1000);
	ASSERT_EQ(db.rows("SELECT COUNT(*) FROM mail.mxledger_position")[0][0], "3");

	// Thirty messages: to a mailbox behind the last hop, to a domain that
	// the hub bounces, to one that the hub cannot reach.
	const char *const ends[] = {"bob@remote.test", "x@gone.test", "y@late.test"};
	const int N = 30;
	std::atomic<int> sent{0};
	std::vector<std::string> first_qid(N);
	std::thread sender([&] {
		for (int i = 0; i < N; i++) {
			std::string transcript;
			first_qid[size_t(i)] = send_mail(mx1.port, "alice@sender.test",
			        {ends[i % 3]},
			        message("fleet" + std::to_string(i) + "@sender.test", "hop"),
			        &transcript);
			sent++;
		}
	});
	// Postfix is done once the last hop and the first are empty and the
	// hub holds only the mail it cannot reach.
	auto settled = [&] {
		return sent == N && mx1.queue_ids().empty() && mx2.queue_ids().empty() &&
		        hub.queue_ids().size() == size_t(N / 3);
	};
	// The hub's mxledger killed at random instants while the mail flows
	// through it, until postfix is done (at most about two minutes).
	unsigned seed = unsigned(time(nullptr));
	srand(seed);
	int kills = 0;
	for (int i = 0; i < 700 && !settled(); i++) {
		usleep(useconds_t(20000 + rand() % 300000));
		ledger[1].stop(SIGKILL);
		kills++;
		start_ledger(1);
	}
	sender.join();
	printf("%d kills, seed %u\n", kills, seed);
	for (int i = 0; i < N; i++)
		ASSERT_NE(first_qid[size_t(i)], "") << i;
	ASSERT_TRUE(settled()) << read_file(hub.file("maillog"));
	auto rows_of = [&](const std::string &mta, const std::string &qid) {
		return db.rows(
		        "SELECT delivery_id_text, msg_id_text, sender_user, sender_domain, bytes,"
		        " delivery_user, delivery_domain, delivery_success FROM mail.delivery_" +
		        mta + " WHERE delivery_id_text = '" + qid + "'");
	};
	auto kept_attempts = [&](const std::string &mta) {
		std::vector<row> got = db.rows(
		        "SELECT queue_id, recipient, status, reason FROM mail.delivery_events_" +
		        mta);
		std::sort(got.begin(), got.end());
		return got;
	};
	// Every queue ID that a host logged a message-id for: one row each, as
	// its log says, no other row, and every attempt once.
	auto matches_log = [&](int i, std::string *why) {
		std::string log = read_file(hosts[i]->file("maillog"));
		std::set<std::string> qids;
		std::istringstream in(log);
		for (std::string l; std::getline(in, l);)
			if (l.find(": message-id=") != std::string::npos)
				qids.insert(field(l, "]: ", ':'));
		for (const std::string &q : qids)
			if (rows_of(FLEET[i], q) != std::vector<row>{row_from_log(log, q)}) {
				*why = std::string(FLEET[i]) + " " + q;
				return false;
			}
		if (db.rows(std::string("SELECT COUNT(*) FROM mail.delivery_") + FLEET[i])[0][0] !=
		        std::to_string(qids.size())) {
			*why = std::string(FLEET[i]) + ": another number of rows";
			return false;
		}
		if (kept_attempts(FLEET[i]) != attempts_in_log(log)) {
			*why = std::string(FLEET[i]) + ": other attempts";
			return false;
		}
		return true;
	};
	for (int i = 0; i < 3; i++) {
		std::string why;
		for (int n = 0; n < 300 && !matches_log(i, &why); n++)
			usleep(100 * 1000);
		EXPECT_TRUE(matches_log(i, &why)) << why << " after " << kills << " kills\n"
		                                  << read_file(hosts[i]->file("maillog"));
	}
	for (int i = 0; i < 3; i++) {
		ledger[i].stop(SIGTERM);
		EXPECT_EQ(ledger[i].last.status, 0) << FLEET[i];
	}

	// One mxledger-web over the three.
	temp_dir web_dir;
	std::string conf = "mysql_db mail\nmysql_table_smtp_logs delivery\n"
	                   "web_mysql_user web\nweb_mysql_pass readonly\n";
	for (std::string m : FLEET)
		conf += "web_mta " + m + " delivery_" + m + " delivery_events_" + m +
		        " delivery_summary_" + m + " delivery_hours_" + m + "\n";
	write_file(web_dir.file("orvane.conf"), conf);
	int port = free_loopback_port();
	logged_program web;
	web.start({MXLEDGER_WEB_PATH, "--listen=127.0.0.1:" + std::to_string(port)},
	        environment_with({"MXLEDGER_CONFIG=" + web_dir.file("orvane.conf"),
	                "MYSQL_UNIX_PORT=" + db.socket}),
	        web_dir.file("web.log"));
	for (int i = 0; i < 100 && page(port, "/").empty(); i++)
		usleep(100 * 1000);
	ASSERT_NE(page(port, "/"), "") << read_file(web_dir.file("web.log"));

	// Each recipient's ten messages, each once, with its path's MTAs.
	const char *const routes[] = {
	        "mx1 \u2192 hub \u2192 mx2", "mx1 \u2192 hub", "mx1 \u2192 hub"};
	const char *const outcomes[] = {"delivered", "bounced", "deferred"};
	for (int k = 0; k < 3; k++) {
		std::string list = page(port, std::string("/?q=") + ends[k]);
		EXPECT_EQ(count_of(list, "href=\"./message/"), size_t(N / 3)) << ends[k] << list;
		EXPECT_EQ(count_of(list, std::string("<td>") + routes[k] + "</td>"), size_t(N / 3))
		        << ends[k];
		EXPECT_EQ(count_of(list, std::string("<td class=\"") + outcomes[k] + "\">"),
		        size_t(N / 3))
		        << ends[k];
	}
	// Each found once by its sender too, and by its message-id.
	EXPECT_EQ(count_of(page(port, "/?q=alice@sender.test&side=sender"), "href=\"./message/"),
	        size_t(N));
	for (int i = 0; i < N; i++)
		EXPECT_EQ(count_of(page(port, "/?q=fleet" + std::to_string(i) + "@sender.test"),
		                  "href=\"./message/"),
		        1u)
		        << i;
	// Every hop's page shows the whole path, each hop with its reason.
	const char *const last_reason[] = {"delivered to mailbox",
	        "User unknown in virtual mailbox table", "Connection refused"};
	for (int i = 0; i < N; i++) {
		std::string msgid = "<fleet" + std::to_string(i) + "@sender.test>";
		std::vector<std::pair<std::string, row>> hops;
		for (std::string m : FLEET)
			for (const row &r :
			        db.rows("SELECT row_id, delivery_id_text FROM mail.delivery_" + m +
			                " WHERE msg_id_text = '" + msgid + "'"))
				hops.push_back({m, r});
		ASSERT_EQ(hops.size(), i % 3 == 0 ? 3u : 2u) << msgid;
		for (const auto &[mta, r] : hops) {
			std::string body = page(port, "/message/" + r[0] + "?mta=" + mta);
			size_t at = body.find("<table id=\"trace\">");
			ASSERT_NE(at, std::string::npos) << msgid << " on " << mta << body;
			for (const auto &[other, o] : hops) {
				size_t next = body.find("<td>" + other + "</td><td><a ", at);
				EXPECT_NE(next, std::string::npos)
				        << msgid << " on " << mta << " lacks " << other;
				EXPECT_NE(body.find(">" + o[1] + "</a>", at), std::string::npos);
				at = next == std::string::npos ? at : next;
			}
			EXPECT_NE(body.find(last_reason[i % 3]), std::string::npos)
			        << msgid << body;
			EXPECT_EQ(body.find("class=\"note\""), std::string::npos) << msgid << body;
			if (i % 3 == 0) {
				EXPECT_NE(body.find("<td>outside the fleet</td><td>virtual</td>"),
				        std::string::npos)
				        << body;
			}
		}
	}
	web.stop(SIGTERM);
	EXPECT_EQ(web.last.status, 0) << read_file(web_dir.file("web.log"));
}
