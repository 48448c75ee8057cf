// A private MariaDB server for one test program: its own data folder, its own
// socket, no network unless a port is given. MYSQL_UNIX_PORT is pointed at
// the socket, so a client that connects to the local default server reaches
// this one.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "temp_dir.h"

struct st_mysql;

struct mariadb_server {
	temp_dir dir;
	std::string socket;
	int port = 0; // set before start(): listen on 127.0.0.1:port as well
	std::vector<std::string> options; // further mariadbd options, with a port only
	pid_t pid = -1; // the server's process, adopted by this one (a subreaper)
	st_mysql *admin = nullptr; // root connection for set-up and checks

	// Creates the data folder (unless an earlier start did), starts the
	// server and waits until it answers. Returns an empty string on
	// success, else what went wrong.
	std::string start();
	// Shuts the server down and waits for it to exit.
	void stop();
	~mariadb_server() { stop(); }

	// Runs statements as root; returns an empty string or the server's error.
	std::string exec(const std::string &sql);
	// Runs one query and returns its rows, every value as text ("NULL" for NULL).
	std::vector<std::vector<std::string>> rows(const std::string &sql);
};

// A private three-node Galera cluster on loopback ports (scripts/private-galera).
struct galera_cluster {
	temp_dir dir;
	int base = 0; // node n takes SQL on base + 10 * n
	std::vector<pid_t> pids; // the nodes' processes, adopted by this one
	st_mysql *admin[3] = {}; // root connection to each node, null once killed

	std::string start();
	void stop();
	~galera_cluster() { stop(); }
	// Kills node n (1 to 3) at once.
	void kill_node(int n);
	// "127.0.0.1:port" of node n.
	std::string address(int n) const;
	std::string exec(int n, const std::string &sql);
	std::vector<std::vector<std::string>> rows(int n, const std::string &sql);
};

// A root connection of its own to the server at `socket`, or null with
// the reason in `error`.
st_mysql *connect_root(const std::string &socket, std::string *error);
// Statements and queries on any connection, as mariadb_server's.
std::string sql_exec(st_mysql *db, const std::string &sql);
std::vector<std::vector<std::string>> sql_rows(st_mysql *db, const std::string &sql);

// A TCP port on 127.0.0.1 that nothing listens on now; with `span`, the
// first of `span` such ports in a row.
int free_port(int span = 1);

// The schema files of the delivery table, its events and its summary, as
// installed with the project.
std::string delivery_schema_sql();
