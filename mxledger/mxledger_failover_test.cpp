// mxledger against servers that fail it: a three-node Galera cluster whose
// node in use is killed, a server that requires TLS, and a connection cut
// after the server ran a commit. Every server is started by the test, on
// loopback ports.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <ctime>
#include <mysql.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "live_ledger.h"

namespace {

const std::string CONNECTED = "mxledger connected to MySQL !\n";

std::string config_for(const std::string &hosts, const std::string &extra = "")
{
	return "mysql_hostname " + hosts +
	        "\nmysql_user ledger\nmysql_pass secret\nmysql_db mail\n"
	        "mysql_table_smtp_logs delivery\n" +
	        extra;
}

std::string setup_sql()
{
	return "CREATE DATABASE mail; USE mail;" + delivery_schema_sql() +
	        "CREATE USER ledger@'127.0.0.1' IDENTIFIED BY 'secret';"
	        "GRANT SELECT, INSERT, UPDATE, DELETE ON mail.* TO ledger@'127.0.0.1';";
}

struct ledger_run : live_ledger {
	explicit ledger_run(const std::string &config) : live_ledger(MXLEDGER_PATH, config) {}
};

double monotonic_now()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

} // namespace

TEST(Cluster, NodeInUseKilledWhileMessagesFlow)
{
	galera_cluster c;
	ASSERT_EQ(c.start(), "");
	ASSERT_EQ(c.exec(1, setup_sql()), "");
	// Rows past the retention limit, removed in small transactions (as a
	// cluster needs them) while the messages flow.
	ASSERT_EQ(c.exec(1,
	                  "INSERT INTO mail.delivery (time_stamp, delivery_id_text, "
	                  "delivery_success) SELECT UNIX_TIMESTAMP() - 20 * 86400, CONCAT('OLD', "
	                  "seq), 'yes' FROM seq_1_to_1000"),
	        "");
	std::string nodes = c.address(1) + ", " + c.address(2) +
	        " ,[::ffff:127.0.0.1]:" + std::to_string(c.base + 30);
	ledger_run l(config_for(nodes, "retention_days 10\n"));
	ASSERT_TRUE(l.stderr_shows(CONNECTED)) << l.err;
	// 20 messages a second; the node in use (the first) dies on the way.
	for (int i = 1; i <= 100; i++) {
		ASSERT_TRUE(l.feed(message_records(i)));
		if (i == 30)
			c.kill_node(1);
		usleep(50 * 1000);
	}
	EXPECT_TRUE(complete_rows(c.admin[1], 100, 30));
	EXPECT_TRUE(complete_rows(c.admin[2], 100, 5));
	EXPECT_TRUE(value_becomes(c.admin[2], "SELECT COUNT(*) FROM mail.delivery", "100", 30));
	EXPECT_EQ(waitpid(l.child.pid, nullptr, WNOHANG), 0) << "mxledger must still run";
	program_result r = l.finish();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
	EXPECT_NE(r.err.find("mxledger lost its connection to MySQL: "), std::string::npos)
	        << r.err;
	EXPECT_NE(r.err.find("mxledger reconnected to MySQL at " + c.address(2) + " !\n"),
	        std::string::npos)
	        << r.err;
	EXPECT_NE(r.err.find("mxledger: retention removed 1000 rows older than 10 days\n"),
	        std::string::npos)
	        << r.err;

	// Started with the dead node first in the list: the next one is used.
	ledger_run late(config_for(c.address(1) + "," + c.address(3)));
	ASSERT_TRUE(late.feed(message_records(101)));
	EXPECT_TRUE(complete_rows(c.admin[1], 101, 10));
	r = late.finish();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, CONNECTED);
}

TEST(Cluster, NodeWithoutQuorumIsWaitedFor)
{
	// The node in use stays up but loses its quorum while the other two
	// are frozen: it takes connections and refuses statements (1047). That
	// is waited out a round a second, with a line a minute, not a loop.
	galera_cluster c;
	ASSERT_EQ(c.start(), "");
	ASSERT_EQ(c.exec(1, setup_sql()), "");
	ledger_run l(config_for(c.address(1)));
	ASSERT_TRUE(l.stderr_shows(CONNECTED)) << l.err;
	ASSERT_TRUE(l.feed(message_records(1)));
	EXPECT_TRUE(complete_rows(c.admin[0], 1, 10));
	kill(c.pids[1], SIGSTOP);
	kill(c.pids[2], SIGSTOP);
	const char *status = "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
	                     "WHERE VARIABLE_NAME = 'WSREP_CLUSTER_STATUS'";
	EXPECT_TRUE(value_becomes(c.admin[0], status, "non-Primary", 30));
	for (int i = 2; i <= 10; i++)
		ASSERT_TRUE(l.feed(message_records(i)));
	ASSERT_TRUE(l.stderr_shows("mxledger lost its connection to MySQL: ")) << l.err;
	usleep(20 * 1000 * 1000);
	kill(c.pids[1], SIGCONT);
	kill(c.pids[2], SIGCONT);
	EXPECT_TRUE(value_becomes(c.admin[0], status, "Primary", 60));
	EXPECT_TRUE(complete_rows(c.admin[0], 10, 30));
	program_result r = l.finish();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
	// Connected, lost, still waiting (at most once in 20 s), reconnected.
	EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 4) << r.err;
	EXPECT_NE(r.err.find("mxledger reconnected to MySQL at " + c.address(1) + " !\n"),
	        std::string::npos)
	        << r.err;
}

namespace {

// A CA of the test's own, a server certificate from it for 127.0.0.1, and
// a second CA that did not sign it.
std::string make_certificates(const temp_dir &d)
{
	program_run run;
	run.argv = {"/bin/bash", "-ec",
	        "key='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'\n"
	        "openssl req -x509 $key -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca\n"
	        "openssl req -x509 $key -keyout other.key -out other.pem -days 2 -subj /CN=other\n"
	        "openssl req $key -keyout server.key -out server.csr -subj /CN=127.0.0.1\n"
	        "printf 'subjectAltName=IP:127.0.0.1\\n' >san.ext\n"
	        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
	        "-out server.pem -days 2 -extfile san.ext\n"};
	run.cwd = d.path;
	program_result r = run_program(run);
	return r.status == 0 ? "" : r.err;
}

} // namespace

TEST(Tls, ServerThatRequiresTls)
{
	temp_dir certs;
	ASSERT_EQ(make_certificates(certs), "");
	mariadb_server s;
	s.port = free_port();
	s.options = {"--ssl-ca=" + certs.file("ca.pem"), "--ssl-cert=" + certs.file("server.pem"),
	        "--ssl-key=" + certs.file("server.key"), "--require-secure-transport=ON"};
	ASSERT_EQ(s.start(), "");
	ASSERT_EQ(s.exec(setup_sql()), "");
	std::string host = "127.0.0.1:" + std::to_string(s.port);
	struct {
		std::string tls;
		int status;
	} cases[] = {
	        {"mysql_ssl_ca " + certs.file("ca.pem") + "\n", 0},
	        {"mysql_ssl_ca " + certs.file("other.pem") + "\n", 2}, // not the server's CA
	        {"", 2}, // no TLS: the server refuses
	};
	for (const auto &c : cases) {
		ASSERT_EQ(s.exec("DELETE FROM mail.delivery"), "");
		ledger_run l(config_for(host, c.tls));
		ASSERT_TRUE(l.feed(message_records(1)));
		program_result r = l.finish();
		EXPECT_EQ(r.status, c.status) << c.tls << r.err;
		if (c.status == 0) {
			EXPECT_EQ(r.err, CONNECTED);
			EXPECT_TRUE(complete_rows(s.admin, 1, 1));
		} else {
			EXPECT_EQ(r.err.compare(0, 28, "Couldn't connect to engine!\n"), 0)
			        << r.err;
			EXPECT_EQ(s.rows("SELECT COUNT(*) FROM mail.delivery")[0][0], "0");
		}
	}
}

namespace {

// A TCP relay in front of a server. The first `cuts_wanted` times the
// client sends a COMMIT after an INSERT on a connection, the relay hands it
// on (unless it `drops` it), gives the server time to run it, and cuts both
// sides before the reply: the client cannot tell whether its commit stood.
// Later packets are relayed plainly.
struct cutting_relay {
	int listener = -1, port = 0, upstream_port;
	useconds_t cut_delay; // from handing on the COMMIT to the cut
	int cuts_wanted;
	bool drops;
	std::atomic<bool> done{false};
	std::atomic<int> cuts{0};
	std::thread worker;
	std::vector<std::thread> connections; // each relayed by a thread of its own

	cutting_relay(int upstream, useconds_t delay, int wanted = 1, bool drop = false)
	    : upstream_port(upstream), cut_delay(delay), cuts_wanted(wanted), drops(drop)
	{
		port = free_port();
		listener = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in a = loopback(port);
		bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
		listen(listener, 4);
		worker = std::thread([this] { serve(); });
	}
	~cutting_relay()
	{
		done = true;
		worker.join();
		for (std::thread &t : connections)
			t.join();
		close(listener);
	}
	static sockaddr_in loopback(int p)
	{
		sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_port = htons(uint16_t(p));
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		return a;
	}
	void serve()
	{
		while (!done) {
			pollfd p = {listener, POLLIN, 0};
			if (poll(&p, 1, 100) <= 0)
				continue;
			int client = accept(listener, nullptr, nullptr);
			connections.emplace_back([this, client] {
				int server = socket(AF_INET, SOCK_STREAM, 0);
				sockaddr_in a = loopback(upstream_port);
				if (connect(server, reinterpret_cast<sockaddr *>(&a), sizeof a) ==
				        0)
					relay(client, server);
				close(client);
				close(server);
			});
		}
	}
	// Relays one connection until either side closes it, or it is cut.
	void relay(int client, int server)
	{
		char buf[65536];
		bool insert_seen = false;
		while (!done) {
			pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
			if (poll(p, 2, 100) <= 0)
				continue;
			for (int i = 0; i < 2; i++) {
				if (!p[i].revents)
					continue;
				ssize_t n = read(p[i].fd, buf, sizeof buf);
				if (n <= 0)
					return;
				std::string_view sent(buf, size_t(n));
				bool cutting = false;
				if (i == 0 && cuts < cuts_wanted) {
					insert_seen =
					        insert_seen || sent.find("INSERT") != sent.npos;
					cutting = insert_seen && sent.find("COMMIT") != sent.npos;
				}
				if (!(cutting && drops) && write(p[1 - i].fd, buf, size_t(n)) != n)
					return;
				if (cutting) {
					cuts++;
					usleep(cut_delay);
					return;
				}
			}
		}
	}
};

} // namespace

TEST(Relay, CommitCutOff)
{
	// The connection is cut right after the packet with the COMMIT has
	// been handed on: when the server has long answered; and twice in a
	// row, on the first connection and on the one after it, with a packet
	// of 200 INSERTs that the server is still running, so that each cut
	// session must be killed and waited for. Once the packet is not handed
	// on at all, for a user who may not read the table: the row check is
	// refused, and the INSERT must be sent again. Every row is there once,
	// and no statement is reported failed; where delivery events are kept,
	// every event too.
	struct {
		int first_feed;
		useconds_t cut_delay;
		int cuts;
		bool drop;
		const char *more_sql;
		bool events = false;
	} cases[] = {
	        // The trigger runs as mxledger's own user: a session in a
	        // trigger of another definer is not its to kill or to see.
	        {200, 0, 2, false,
	                "GRANT TRIGGER ON mail.* TO ledger@'127.0.0.1';"
	                "CREATE DEFINER = ledger@'127.0.0.1' TRIGGER mail.slow BEFORE INSERT ON "
	                "mail.delivery FOR EACH ROW SET @pause = SLEEP(0.01)"},
	        {1, 300 * 1000, 1, false, ""},
	        {1, 300 * 1000, 1, false, "", true},
	        {1, 0, 1, true,
	                "REVOKE SELECT ON mail.* FROM ledger@'127.0.0.1';"
	                "GRANT SELECT (newmsg_id) ON mail.delivery TO ledger@'127.0.0.1'"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.first_feed);
		mariadb_server s;
		s.port = free_port();
		ASSERT_EQ(s.start(), "");
		ASSERT_EQ(s.exec(setup_sql() + c.more_sql), "");
		cutting_relay relay(s.port, c.cut_delay, c.cuts, c.drop);
		ledger_run l(config_for("127.0.0.1:" + std::to_string(relay.port),
		        c.events ? "mysql_table_delivery_events delivery_events\n" : ""));
		ASSERT_TRUE(l.stderr_shows(CONNECTED));
		auto records = c.events ? message_records : message_id_record;
		std::string first;
		for (int i = 1; i <= c.first_feed; i++)
			first += records(i);
		ASSERT_TRUE(l.feed(first));
		ASSERT_TRUE(l.stderr_shows("mxledger reconnected to MySQL at ", 20));
		ASSERT_TRUE(l.feed(records(c.first_feed + 1)));
		std::string n = std::to_string(c.first_feed + 1);
		EXPECT_TRUE(value_becomes(s.admin, "SELECT COUNT(*) FROM mail.delivery", n, 20));
		program_result r = l.finish();
		EXPECT_EQ(relay.cuts, c.cuts);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
		EXPECT_EQ(s.rows("SELECT COUNT(*), COUNT(DISTINCT delivery_id_text), "
		                 "MAX(delivery_id_text = 'Q" +
		                  n + "') FROM mail.delivery"),
		        (std::vector<std::vector<std::string>>{{n, n, "1"}}))
		        << r.err;
		if (c.events) {
			EXPECT_EQ(s.rows("SELECT COUNT(*), COUNT(DISTINCT queue_id) FROM "
			                 "mail.delivery_events"),
			        (std::vector<std::vector<std::string>>{{n, n}}));
		}
	}
}

namespace {

std::string connections(mariadb_server &s)
{
	return s.rows("SHOW GLOBAL STATUS LIKE 'Connections'")[0][1];
}

} // namespace

TEST(Hold, DeadlockVictimSendsItsTransactionAgain)
{
	// A second session makes mxledger the victim of a deadlock: the server
	// rolls its whole transaction back, which is then sent again, whole.
	mariadb_server s;
	s.port = free_port();
	ASSERT_EQ(s.start(), "");
	// Enough rows that each UPDATE goes by the index and locks its own
	// row only; E1 stands between DX and KY, so that the locks around DX
	// do not reach KY.
	ASSERT_EQ(s.exec(setup_sql() +
	                  "INSERT INTO mail.delivery (delivery_id_text) VALUES ('DX'), ('E1'), "
	                  "('KY'); INSERT INTO mail.delivery (delivery_id_text) SELECT "
	                  "CONCAT('F', seq) FROM seq_1_to_2000; ANALYZE TABLE mail.delivery"),
	        "");
	ledger_run l(config_for("127.0.0.1:" + std::to_string(s.port)));
	ASSERT_TRUE(l.stderr_shows(CONNECTED));
	std::string error;
	st_mysql *other = connect_root(s.socket, &error);
	ASSERT_NE(other, nullptr) << error;
	// The other session, heavier than mxledger's (50 rows inserted),
	// holds DX.
	ASSERT_EQ(sql_exec(other,
	                  "BEGIN; INSERT INTO mail.delivery (delivery_id_text) SELECT "
	                  "CONCAT('G', seq) FROM mail.seq_1_to_50; UPDATE mail.delivery SET "
	                  "delivery_user = 'other' WHERE delivery_id_text = 'DX'"),
	        "");
	auto to = [](const char *id, const char *user) {
		return "Mar 14 00:08:33 helga postfix/smtp[4]: " + std::string(id) + ": to=<" +
		        user +
		        "@b.test>, relay=mx[192.0.2.2]:25, delay=1, dsn=2.0.0, status=sent (ok)\n";
	};
	// mxledger's transaction takes KY, then waits for DX.
	ASSERT_TRUE(l.feed(to("KY", "y") + to("DX", "x")));
	EXPECT_TRUE(value_becomes(s.admin,
	        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'ledger' AND "
	        "INFO LIKE '%delivery_id_text=''DX''%'",
	        "1", 10));
	EXPECT_EQ(sql_exec(other,
	                  "UPDATE mail.delivery SET delivery_user = 'other' WHERE "
	                  "delivery_id_text = 'KY'; COMMIT"),
	        "");
	program_result r = l.finish();
	mysql_close(other);
	EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
	EXPECT_EQ(
	        s.rows("SELECT GROUP_CONCAT(delivery_id_text, delivery_user ORDER BY "
	               "delivery_id_text) FROM mail.delivery WHERE delivery_id_text IN ('DX', 'KY')"),
	        (std::vector<std::vector<std::string>>{{"DXx,KYy"}}));
}

TEST(Hold, ReadOnlyServerIsWaitedOutAtARoundASecond)
{
	// A read-only server takes connections and refuses every statement of
	// a user without READ ONLY ADMIN: the statements are held, the server
	// tried once a second, and nothing is reported failed or lost.
	mariadb_server s;
	s.port = free_port();
	ASSERT_EQ(s.start(), "");
	ASSERT_EQ(s.exec(setup_sql()), "");
	ledger_run l(config_for("127.0.0.1:" + std::to_string(s.port)));
	ASSERT_TRUE(l.stderr_shows(CONNECTED));
	ASSERT_TRUE(l.feed(message_records(1)));
	EXPECT_TRUE(complete_rows(s.admin, 1, 10));
	ASSERT_EQ(s.exec("SET GLOBAL read_only = 1"), "");
	ASSERT_TRUE(l.feed(message_records(2) + message_records(3)));
	ASSERT_TRUE(l.stderr_shows("mxledger lost its connection to MySQL: "));
	long before = std::stol(connections(s));
	usleep(3 * 1000 * 1000);
	long tries = std::stol(connections(s)) - before;
	EXPECT_LE(tries, 6);
	EXPECT_GE(tries, 2);
	ASSERT_EQ(s.exec("SET GLOBAL read_only = 0"), "");
	EXPECT_TRUE(complete_rows(s.admin, 3, 10));
	program_result r = l.finish();
	EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
}

TEST(Hold, ServerThatDoesNotAnswerIsTriedOnceASecond)
{
	// Something listens on the port but no server answers there: each
	// connection is closed at once. mxledger tries it a round a second.
	int port = free_port();
	int listener = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a = cutting_relay::loopback(port);
	ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
	ASSERT_EQ(listen(listener, 64), 0);
	ledger_run l(config_for("127.0.0.1:" + std::to_string(port)));
	int accepted = 0;
	for (double until = monotonic_now() + 3.5; monotonic_now() < until;) {
		pollfd p = {listener, POLLIN, 0};
		if (poll(&p, 1, 50) > 0) {
			close(accept(listener, nullptr, nullptr));
			accepted++;
		}
	}
	kill(l.child.pid, SIGTERM);
	program_result r = l.finish();
	close(listener);
	EXPECT_GE(accepted, 3);
	EXPECT_LE(accepted, 5);
	EXPECT_NE(r.err.find("mxledger is waiting for MySQL: "), std::string::npos) << r.err;
}
