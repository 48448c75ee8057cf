// A private MariaDB server for one test program: its own data folder, its own
// socket, no network. MYSQL_UNIX_PORT is pointed at the socket, so a client
// that connects to the local default server reaches this one.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "temp_dir.h"

struct st_mysql;

struct mariadb_server {
	temp_dir dir;
	std::string socket;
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

// The schema file of the delivery table, as installed with the project.
std::string delivery_schema_sql();
