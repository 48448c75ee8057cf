// The time from a record's write to its row: writes message-id records to
// mxledger's standard input one at a time, with a pause between, and polls
// the table until each record's row is there.
// Usage: row_latency MXLEDGER RECORDS PAUSE_MS   (MXLEDGER_CONFIG and
// MYSQL_UNIX_PORT name the configuration and the server, table mail.delivery).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mysql.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

double now_ms()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

bool row_present(MYSQL *db, const std::string &qid)
{
	std::string q = "SELECT 1 FROM mail.delivery WHERE delivery_id_text='" + qid + "'";
	if (mysql_query(db, q.c_str()) != 0)
		return false;
	MYSQL_RES *res = mysql_store_result(db);
	bool found = res && mysql_num_rows(res) > 0;
	mysql_free_result(res);
	return found;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 4) {
		fprintf(stderr, "usage: row_latency MXLEDGER RECORDS PAUSE_MS\n");
		return 2;
	}
	int records = atoi(argv[2]), pause_ms = atoi(argv[3]);
	MYSQL *db = mysql_init(nullptr);
	if (!mysql_real_connect(db, nullptr, "root", nullptr, "mail", 0, nullptr, 0)) {
		fprintf(stderr, "%s\n", mysql_error(db));
		return 1;
	}
	std::string cmd = std::string("'") + argv[1] + "' >/dev/null 2>&1";
	FILE *feed = popen(cmd.c_str(), "w");
	std::vector<double> ms;
	for (int i = 0; i < records; i++) {
		usleep(useconds_t(pause_ms) * 1000);
		std::string qid = "LAT" + std::to_string(i);
		fprintf(feed, "Dec 09 02:00:00 mx postfix/cleanup[1]: %s: message-id=<%d@bench>\n",
		        qid.c_str(), i);
		fflush(feed);
		double start = now_ms();
		while (!row_present(db, qid) && now_ms() - start < 10000)
			usleep(200);
		ms.push_back(now_ms() - start);
	}
	pclose(feed);
	mysql_close(db);
	std::sort(ms.begin(), ms.end());
	printf("%.2f %.2f\n", ms[ms.size() / 2], ms.back());
	return 0;
}
