// The failover gap on a Galera cluster: feeds mxledger one message-id
// record every 50 ms, kills the node in use after 2 s, and watches a
// survivor for two moments: the view change that drops the dead node (the
// cluster takes no writes before it), and the row of the first message
// written after the kill.
// Usage: failover_gap MXLEDGER NODE_PID SURVIVOR_SOCKET [stop]
// (MXLEDGER_CONFIG lists the nodes, the killed one first; table
// mail.delivery). With "stop" the node is frozen (SIGSTOP) instead of
// killed, as a host that hangs, and let go (SIGCONT) at the end.
// Prints: milliseconds from the kill to the view change, and to the row.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mysql.h>
#include <string>
#include <unistd.h>

namespace {

double now_ms()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

std::string first_value(MYSQL *db, const std::string &q)
{
	std::string v;
	if (mysql_query(db, q.c_str()) != 0)
		return v;
	MYSQL_RES *res = mysql_store_result(db);
	if (MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr)
		v = row[mysql_num_fields(res) - 1] ? row[mysql_num_fields(res) - 1] : "";
	mysql_free_result(res);
	return v;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "stop")) {
		fprintf(stderr, "usage: failover_gap MXLEDGER NODE_PID SURVIVOR_SOCKET [stop]\n");
		return 2;
	}
	int sig = argc == 5 ? SIGSTOP : SIGKILL;
	pid_t node = pid_t(atoi(argv[2]));
	MYSQL *db = mysql_init(nullptr);
	if (!mysql_real_connect(db, nullptr, "root", nullptr, "mail", 0, argv[3], 0)) {
		fprintf(stderr, "%s\n", mysql_error(db));
		return 1;
	}
	std::string cmd = std::string("'") + argv[1] + "' >/dev/null 2>&1";
	FILE *feed = popen(cmd.c_str(), "w");
	double start = now_ms(), killed = 0, view = 0, row = 0, next_feed = start;
	int sent = 0, first_after = -1;
	while (!row && now_ms() - start < 60000) {
		if (now_ms() >= next_feed) {
			fprintf(feed,
			        "Dec 09 02:00:00 mx postfix/cleanup[1]: GAP%d: message-id=<%d@gap>\n",
			        sent, sent);
			fflush(feed);
			sent++;
			next_feed += 50;
		}
		if (!killed && now_ms() - start >= 2000) {
			kill(node, sig);
			killed = now_ms();
			first_after = sent;
		}
		if (killed && !view &&
		        first_value(db, "SHOW STATUS LIKE 'wsrep_cluster_size'") == "2")
			view = now_ms();
		if (killed && first_after < sent &&
		        first_value(db,
		                "SELECT COUNT(*) FROM delivery WHERE delivery_id_text='GAP" +
		                        std::to_string(first_after) + "'") == "1")
			row = now_ms();
		usleep(2000);
	}
	pclose(feed);
	if (sig == SIGSTOP)
		kill(node, SIGCONT);
	mysql_close(db);
	printf("%.0f %.0f\n", view - killed, row - killed);
	return row ? 0 : 1;
}
