// mxledger run by a test: reading a pipe that stays open until the test
// closes it, with a configuration file of the test's own.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mariadb_server.h"
#include "run_program.h"

struct live_ledger {
	temp_dir dir;
	spawned_program child;
	std::string out, err;
	// Starts `program` with `config` as its configuration file and `env`
	// added to the test's environment; it reads `input_fd` when one is
	// given (a file: a backlog that never makes it wait), else a pipe;
	// `args` follow the program's name.
	live_ledger(const std::string &program, const std::string &config,
	        const std::vector<std::string> &env = {}, int input_fd = -1,
	        const std::vector<std::string> &args = {});
	~live_ledger();
	bool feed(const std::string &text) { return feed_program(child, text); }
	// Feeds `text` (may be empty) from a thread of its own that also reads
	// the echo and standard error meanwhile, so that a large input cannot
	// block mxledger on a full output pipe; finish() ends that thread
	// first. Until then, echo_shows and stderr_shows look at what that
	// thread read.
	void feed_in_background(const std::string &text);
	bool echo_shows(const std::string &want, double seconds = 5);
	bool stderr_shows(const std::string &want, double seconds = 5);
	// Closes its input and waits for it to end; everything it wrote.
	program_result finish(int timeout_seconds = 60);

      private:
	std::thread pump;
	std::atomic<bool> pump_stop{false};
	std::mutex pumped; // guards out and err while the pump runs
	bool pumped_shows(const std::string &text, const std::string &want, double seconds);
};

// The records of one message in the traditional layout: message-id, sender
// (size 100 + i) and one delivered recipient, with queue ID Q<i>.
std::string message_records(int i);
std::string message_id_record(int i);

// Waits up to `seconds` for `n` complete rows of message_records (sender,
// size and a delivered recipient), none doubled, in mail.delivery.
bool complete_rows(st_mysql *db, int n, double seconds);

// Waits up to `seconds` for `query`'s first value to be `want`.
bool value_becomes(
        st_mysql *db, const std::string &query, const std::string &want, double seconds = 5);
