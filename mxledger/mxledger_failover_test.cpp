// mxledger against servers that fail it: a three-node Galera cluster whose
// node in use is killed, a server that requires TLS, and a connection cut
// after the server ran a commit. Every server is started by the test, on
// loopback ports.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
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

} // namespace

TEST(Cluster, NodeInUseKilledWhileMessagesFlow)
{
	galera_cluster c;
	ASSERT_EQ(c.start(), "");
	ASSERT_EQ(c.exec(1, setup_sql()), "");
	std::string nodes = c.address(1) + ", " + c.address(2) +
	        " ,[::ffff:127.0.0.1]:" + std::to_string(c.base + 30);
	ledger_run l(config_for(nodes));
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
	EXPECT_EQ(waitpid(l.child.pid, nullptr, WNOHANG), 0) << "mxledger must still run";
	program_result r = l.finish();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
	EXPECT_NE(r.err.find("mxledger lost its connection to MySQL: "), std::string::npos)
	        << r.err;
	EXPECT_NE(r.err.find("mxledger reconnected to MySQL at " + c.address(2) + " !\n"),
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

// A TCP relay in front of a server. The first time the client sends a
// COMMIT after an INSERT, the relay hands it on, gives the server time to
// run it, and cuts both sides before the reply: the client cannot tell
// whether its commit stood. Later connections are relayed plainly.
struct cutting_relay {
	int listener = -1, port = 0, upstream_port;
	useconds_t cut_delay; // from handing on the COMMIT to the cut
	std::atomic<bool> done{false}, cut{false};
	std::thread worker;
	std::vector<std::thread> connections; // each relayed by a thread of its own

	cutting_relay(int upstream, useconds_t delay) : upstream_port(upstream), cut_delay(delay)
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
				if (n <= 0 || write(p[1 - i].fd, buf, size_t(n)) != n)
					return;
				std::string_view sent(buf, size_t(n));
				if (i != 0 || cut)
					continue;
				insert_seen = insert_seen || sent.find("INSERT") != sent.npos;
				if (insert_seen && sent.find("COMMIT") != sent.npos) {
					cut = true;
					usleep(cut_delay);
					return;
				}
			}
		}
	}
};

} // namespace

TEST(Relay, CommitCutOffAfterTheServerRanIt)
{
	// The connection is cut right after the packet with the COMMIT has
	// been handed on: once when the server has long answered, once with a
	// packet of 300 INSERTs that the server is still running. Either way
	// every row is there once, and no statement is reported failed.
	struct {
		int first_feed;
		useconds_t cut_delay;
		const char *slow; // makes the server take its time over each INSERT
	} cases[] = {{300, 0,
	                     "CREATE TRIGGER mail.slow BEFORE INSERT ON mail.delivery FOR EACH ROW "
	                     "SET @pause = SLEEP(0.002)"},
	        {1, 300 * 1000, ""}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.first_feed);
		mariadb_server s;
		s.port = free_port();
		ASSERT_EQ(s.start(), "");
		ASSERT_EQ(s.exec(setup_sql() + c.slow), "");
		cutting_relay relay(s.port, c.cut_delay);
		ledger_run l(config_for("127.0.0.1:" + std::to_string(relay.port)));
		ASSERT_TRUE(l.stderr_shows(CONNECTED));
		std::string first;
		for (int i = 1; i <= c.first_feed; i++)
			first += message_id_record(i);
		ASSERT_TRUE(l.feed(first));
		ASSERT_TRUE(l.stderr_shows("mxledger reconnected to MySQL at "));
		ASSERT_TRUE(l.feed(message_id_record(c.first_feed + 1)));
		std::string n = std::to_string(c.first_feed + 1);
		ASSERT_TRUE(value_becomes(s.admin, "SELECT COUNT(*) FROM mail.delivery", n));
		program_result r = l.finish();
		EXPECT_TRUE(relay.cut);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
		EXPECT_EQ(s.rows("SELECT COUNT(DISTINCT delivery_id_text), MAX(delivery_id_text = "
		                 "'Q" +
		                  n + "') FROM mail.delivery"),
		        (std::vector<std::vector<std::string>>{{n, "1"}}));
	}
}
