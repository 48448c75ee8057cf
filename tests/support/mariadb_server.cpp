#include "mariadb_server.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mysql.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run_program.h"

namespace {

std::string find_tool(const char *name)
{
	const char *dirs[] = {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"};
	for (const char *d : dirs) {
		std::string p = std::string(d) + "/" + name;
		if (access(p.c_str(), X_OK) == 0)
			return p;
	}
	return name;
}

} // namespace

std::string mariadb_server::start()
{
	if (dir.path.empty())
		return "no temporary folder";
	std::string data = dir.file("data");
	socket = dir.file("mysqld.sock");
	bool root = geteuid() == 0;
	if (access(data.c_str(), F_OK) == 0) // a restart on the same data
		return run_server(root);
	program_run install;
	install.argv = {find_tool("mariadb-install-db"), "--no-defaults", "--datadir=" + data,
	        "--auth-root-authentication-method=normal", "--skip-test-db"};
	if (root)
		install.argv.push_back("--user=root");
	install.timeout_seconds = 300;
	program_result r = run_program(install);
	if (r.status != 0)
		return "mariadb-install-db failed: " + r.err;
	return run_server(root);
}

std::string mariadb_server::run_server(bool root)
{
	std::string data = dir.file("data");

	std::vector<std::string> args = {find_tool("mariadbd"), "--no-defaults",
	        "--datadir=" + data, "--socket=" + socket, "--skip-networking",
	        "--pid-file=" + dir.file("mysqld.pid"), "--log-error=" + dir.file("error.log"),
	        "--innodb-buffer-pool-size=32M", "--skip-log-bin"};
	if (root)
		args.push_back("--user=root");
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_RDWR);
		dup2(null, 0);
		dup2(null, 1);
		dup2(null, 2);
		execv(argv[0], argv.data());
		_exit(127);
	}
	if (pid < 0)
		return "fork failed";
	setenv("MYSQL_UNIX_PORT", socket.c_str(), 1);
	for (int i = 0; i < 600; i++) {
		admin = mysql_init(nullptr);
		if (mysql_real_connect(admin, nullptr, "root", nullptr, nullptr, 0, socket.c_str(),
		            CLIENT_MULTI_STATEMENTS))
			return "";
		mysql_close(admin);
		admin = nullptr;
		int st;
		if (waitpid(pid, &st, WNOHANG) == pid) {
			pid = -1;
			return "mariadbd exited: " + read_file(dir.file("error.log"));
		}
		usleep(100 * 1000);
	}
	return "mariadbd did not answer: " + read_file(dir.file("error.log"));
}

void mariadb_server::stop()
{
	if (admin) {
		mysql_close(admin);
		admin = nullptr;
	}
	if (pid > 0) {
		kill(pid, SIGTERM);
		int st;
		waitpid(pid, &st, 0);
		pid = -1;
	}
}

std::string mariadb_server::exec(const std::string &sql)
{
	if (!admin)
		return "not connected";
	if (mysql_real_query(admin, sql.data(), sql.size()) != 0)
		return mysql_error(admin);
	// Drain every result of a multi-statement text.
	int more;
	do {
		MYSQL_RES *res = mysql_store_result(admin);
		if (res)
			mysql_free_result(res);
		more = mysql_next_result(admin);
		if (more > 0)
			return mysql_error(admin);
	} while (more == 0);
	return "";
}

std::vector<std::vector<std::string>> mariadb_server::rows(const std::string &sql)
{
	std::vector<std::vector<std::string>> out;
	if (!admin || mysql_real_query(admin, sql.data(), sql.size()) != 0)
		return out;
	MYSQL_RES *res = mysql_store_result(admin);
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

std::string delivery_schema_sql()
{
	return read_file(ORVANE_SOURCE_DIR "/sql/delivery.sql");
}
