#include "mariadb_server.h"

#include <cstdlib>
#include <mysql.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "run_program.h"

namespace {

std::string private_mariadb(const char *step, const std::string &dir)
{
	program_run r;
	r.argv = {ORVANE_SOURCE_DIR "/scripts/private-mariadb", step, dir};
	r.timeout_seconds = 300;
	program_result res = run_program(r);
	return res.status == 0 ? "" : std::string(step) + ": " + res.err;
}

} // namespace

std::string mariadb_server::start()
{
	if (dir.path.empty())
		return "no temporary folder";
	socket = dir.file("mysqld.sock");
	// The server outlives the script that starts it: as its subreaper this
	// process can reap it after stop().
	prctl(PR_SET_CHILD_SUBREAPER, 1);
	if (std::string e = private_mariadb("start", dir.path); !e.empty())
		return e;
	pid = atoi(read_file(dir.file("server.pid")).c_str());
	setenv("MYSQL_UNIX_PORT", socket.c_str(), 1);
	admin = mysql_init(nullptr);
	if (mysql_real_connect(admin, nullptr, "root", nullptr, nullptr, 0, socket.c_str(),
	            CLIENT_MULTI_STATEMENTS))
		return "";
	std::string e = mysql_error(admin);
	mysql_close(admin);
	admin = nullptr;
	return "cannot connect as root: " + e;
}

void mariadb_server::stop()
{
	if (admin) {
		mysql_close(admin);
		admin = nullptr;
	}
	if (pid > 0) {
		private_mariadb("stop", dir.path);
		waitpid(pid, nullptr, 0);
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
