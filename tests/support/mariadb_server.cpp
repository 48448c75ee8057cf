/*
 * Starts and stops a private MariaDB server or three-node Galera cluster through the project's
 * scripts and keeps root connections to them. start() runs the script, reads each server's pid
 * from its data folder and connects over the Unix socket; stop() closes the connections, has the
 * script shut the servers down, then reaps the adopted processes.
 */
#include "mariadb_server.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mysql.h>
#include <netinet/in.h>
#include <random>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run_program.h"

namespace {

std::string run_script(const char *script, const std::vector<std::string> &args)
{
	program_run r;
	r.argv = {std::string(ORVANE_SOURCE_DIR "/scripts/") + script};
	r.argv.insert(r.argv.end(), args.begin(), args.end());
	r.timeout_seconds = 300;
	// The servers outlive the script that starts them: as their subreaper
	// this process can reap them after they stop.
	prctl(PR_SET_CHILD_SUBREAPER, 1);
	program_result res = run_program(r);
	// An empty string means success; otherwise the script's first argument, such as start or stop,
	// followed by its stderr.
	return res.status == 0 ? "" : args[0] + ": " + res.err;
}

bool port_free(int port)
{
	int s = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_port = htons(uint16_t(port));
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
	close(s);
	return ok;
}

} // namespace

st_mysql *connect_root(const std::string &socket, std::string *error)
{
	st_mysql *db = mysql_init(nullptr);
	if (mysql_real_connect(db, nullptr, "root", nullptr, nullptr, 0, socket.c_str(),
	            CLIENT_MULTI_STATEMENTS))
		return db;
	*error = "cannot connect as root: " + std::string(mysql_error(db));
	mysql_close(db);
	return nullptr;
}

std::string mariadb_server::start()
{
	if (dir.path.empty())
		return "no temporary folder";
	socket = dir.file("mysqld.sock");
	std::vector<std::string> args = {"start", dir.path};
	// Without a port the script gets only the folder and the server uses the socket alone; options
	// are passed only after a port.
	if (port) {
		args.push_back(std::to_string(port));
		args.insert(args.end(), options.begin(), options.end());
	}
	if (std::string e = run_script("private-mariadb", args); !e.empty())
		return e;
	// Text that atoi cannot read gives pid 0, which stop() skips.
	pid = atoi(read_file(dir.file("server.pid")).c_str());
	setenv("MYSQL_UNIX_PORT", socket.c_str(), 1);
	std::string e;
	admin = connect_root(socket, &e);
	return e;
}

void mariadb_server::stop()
{
	if (admin) {
		mysql_close(admin);
		admin = nullptr;
	}
	if (pid > 0) {
		run_script("private-mariadb", {"stop", dir.path});
		// The script stops the server, but this process is its parent as subreaper and must reap
		// it.
		waitpid(pid, nullptr, 0);
		pid = -1;
	}
}

std::string mariadb_server::exec(const std::string &sql)
{
	return sql_exec(admin, sql);
}

std::vector<std::vector<std::string>> mariadb_server::rows(const std::string &sql)
{
	return sql_rows(admin, sql);
}

std::string galera_cluster::start()
{
	if (dir.path.empty())
		return "no temporary folder";
	// A port found free can be taken by another connection before a node
	// binds it (a joiner's rsync, say): the cluster is then made anew on
	// other ports, and the nodes that did start must not outlive the test.
	std::string e;
	for (int tries = 0; tries < 3; tries++) {
		// free_port(40) returns the first of 40 free ports in a row; base sits 10 below it, so
		// first 30000 gives base 29990 and nodes on 30000, 30010 and 30020.
		base = free_port(40) - 10;
		e = run_script("private-galera", {"start", dir.path, std::to_string(base)});
		if (e.empty())
			break;
		run_script("private-galera", {"stop", dir.path});
		run_tool("/bin/rm", {"-rf", dir.file("n1"), dir.file("n2"), dir.file("n3")});
	}
	if (!e.empty())
		return e;
	for (int n = 1; n <= 3; n++) {
		char name[8];
		snprintf(name, sizeof name, "n%d", n);
		std::string node = dir.file(name);
		// Each pid is stored before that node's connection is tried, so stop() still reaps the
		// nodes read so far if a connection fails.
		pids.push_back(atoi(read_file(node + "/server.pid").c_str()));
		admin[n - 1] = connect_root(node + "/mysqld.sock", &e);
		if (!admin[n - 1])
			return e;
	}
	return "";
}

void galera_cluster::stop()
{
	for (st_mysql *&db : admin) {
		if (db)
			mysql_close(db);
		db = nullptr;
	}
	if (pids.empty())
		return;
	run_script("private-galera", {"stop", dir.path});
	for (pid_t p : pids)
		waitpid(p, nullptr, 0);
	pids.clear();
}

void galera_cluster::kill_node(int n)
{
	run_script("private-galera", {"kill", dir.path, std::to_string(n)});
	// The pid stays in pids, so stop() still waits for the killed node.
	if (admin[n - 1])
		mysql_close(admin[n - 1]);
	admin[n - 1] = nullptr;
}

std::string galera_cluster::address(int n) const
{
	return "127.0.0.1:" + std::to_string(base + 10 * n);
}

std::string galera_cluster::exec(int n, const std::string &sql)
{
	return sql_exec(admin[n - 1], sql);
}

std::vector<std::vector<std::string>> galera_cluster::rows(int n, const std::string &sql)
{
	return sql_rows(admin[n - 1], sql);
}

std::string sql_exec(st_mysql *db, const std::string &sql)
{
	if (!db)
		return "not connected";
	if (mysql_real_query(db, sql.data(), sql.size()) != 0)
		return mysql_error(db);
	// Drain every result of a multi-statement text.
	int more;
	do {
		MYSQL_RES *res = mysql_store_result(db);
		if (res)
			mysql_free_result(res);
		// 0 means another result follows, -1 means none is left, a positive value is an error.
		more = mysql_next_result(db);
		if (more > 0)
			return mysql_error(db);
	} while (more == 0);
	return "";
}

std::vector<std::vector<std::string>> sql_rows(st_mysql *db, const std::string &sql)
{
	std::vector<std::vector<std::string>> out;
	if (!db || mysql_real_query(db, sql.data(), sql.size()) != 0)
		return out;
	MYSQL_RES *res = mysql_store_result(db);
	if (!res)
		return out;
	unsigned nf = mysql_num_fields(res);
	while (MYSQL_ROW row = mysql_fetch_row(res)) {
		unsigned long *len = mysql_fetch_lengths(res);
		std::vector<std::string> r;
		for (unsigned i = 0; i < nf; i++)
			r.push_back(row[i] ? std::string(row[i], len[i]) : "NULL");
		out.push_back(r);
	}
	mysql_free_result(res);
	return out;
}

int free_port(int span)
{
	std::mt19937 pick(unsigned(getpid()) * 7919u + unsigned(time(nullptr)));
	for (;;) {
		// Draws a first port in 20000 to 49999 and checks upward; the first taken port makes it
		// draw again.
		int first = 20000 + int(pick() % 30000);
		int k = 0;
		while (k < span && port_free(first + k))
			k++;
		if (k == span)
			return first;
	}
}

std::string delivery_schema_sql()
{
	return read_file(ORVANE_SOURCE_DIR "/sql/delivery.sql") +
	        read_file(ORVANE_SOURCE_DIR "/sql/delivery-events.sql") +
	        read_file(ORVANE_SOURCE_DIR "/sql/delivery-summary.sql");
}
