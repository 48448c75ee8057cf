// mxledger run by a test: reading a pipe that stays open until the test
// closes it, with a configuration file of the test's own.
#pragma once

#include <string>
#include <vector>

#include "mariadb_server.h"
#include "run_program.h"

struct live_ledger {
	temp_dir dir;
	spawned_program child;
	std::string out, err;
	// Starts `program` with `config` as its configuration file and `env`
	// added to the test's environment.
	live_ledger(const std::string &program, const std::string &config,
	        const std::vector<std::string> &env = {});
	~live_ledger();
	bool feed(const std::string &text) { return feed_program(child, text); }
	bool echo_shows(const std::string &want, double seconds = 5);
	bool stderr_shows(const std::string &want, double seconds = 5);
	// Closes its input and waits for it to end; everything it wrote.
	program_result finish(int timeout_seconds = 60);
};

// The records of one message in the traditional layout: message-id, sender
// (size 100 + i) and one delivered recipient, with queue ID Q<i>.
std::string message_records(int i);
std::string message_id_record(int i);

// Waits up to `seconds` for `query`'s first value to be `want`.
bool value_becomes(st_mysql *db, const std::string &query, const std::string &want,
        double seconds = 5);
