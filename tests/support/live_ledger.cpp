/*
 * Starts mxledger with a config file in its own temporary folder, then lets a test feed it, wait
 * for text in its echo or standard error, and collect all output at finish. Output is read
 * directly with read_until until feed_in_background starts the pump thread, which then gathers it
 * under the pumped mutex; finish and the destructor stop the pump before the child is reaped.
 */
#include "live_ledger.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
const std::string H = "Mar 14 00:08:33 helga ";
} // namespace

live_ledger::live_ledger(const std::string &program, const std::string &config,
        const std::vector<std::string> &env, int input_fd, const std::vector<std::string> &args)
{
	write_file(dir.file("orvane.conf"), config);
	program_run run;
	run.argv = {program};
	run.argv.insert(run.argv.end(), args.begin(), args.end());
	std::vector<std::string> vars = env;
	// Appended after the caller's variables; environment_with also replaces any variable of that
	// name already in the test's environment.
	vars.push_back("MXLEDGER_CONFIG=" + dir.file("orvane.conf"));
	run.env = environment_with(vars);
	run.stdin_fd = input_fd;
	child = spawn_program(run);
}

void live_ledger::feed_in_background(const std::string &text)
{
	pump = std::thread([this, text] {
		size_t done = 0;
		int in = child.in_fd;
		// Non-blocking, so a write into a nearly full pipe returns what fits or EAGAIN instead of
		// stalling the output draining.
		fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
		char buf[65536];
		while (!pump_stop) {
			// Once all text is written the input slot gets fd -1, which poll skips, so the thread
			// only drains output until pump_stop is set.
			pollfd p[3] = {{child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0},
			        {done < text.size() ? in : -1, POLLOUT, 0}};
			if (poll(p, 3, 50) <= 0)
				continue;
			for (int i = 0; i < 2; i++)
				if (p[i].revents) {
					ssize_t n = read(p[i].fd, buf, sizeof buf);
					std::lock_guard<std::mutex> hold(pumped);
					if (n > 0)
						(i == 0 ? out : err).append(buf, size_t(n));
				}
			if (p[2].revents & POLLOUT) {
				ssize_t n = write(in, text.data() + done, text.size() - done);
				if (n > 0)
					done += size_t(n);
				else if (errno != EAGAIN)
					done = text.size(); // the reader is gone
			}
		}
	});
}

live_ledger::~live_ledger()
{
	pump_stop = true;
	if (pump.joinable())
		pump.join();
	// A test that stopped early must not leave mxledger running.
	if (child.pid > 0) {
		kill(child.pid, SIGKILL);
		finish_program(child);
	}
}

// With the pump reading, what it gathered is looked at under its lock.
bool live_ledger::pumped_shows(const std::string &text, const std::string &want, double seconds)
{
	for (double waited = 0;; waited += 0.02) {
		{
			std::lock_guard<std::mutex> hold(pumped);
			if (text.find(want) != std::string::npos)
				return true;
		}
		if (waited >= seconds)
			return false;
		usleep(20 * 1000);
	}
}

bool live_ledger::echo_shows(const std::string &want, double seconds)
{
	if (pump.joinable())
		return pumped_shows(out, want, seconds);
	return read_until(child.out_fd, out, want, seconds);
}

bool live_ledger::stderr_shows(const std::string &want, double seconds)
{
	if (pump.joinable())
		return pumped_shows(err, want, seconds);
	return read_until(child.err_fd, err, want, seconds);
}

program_result live_ledger::finish(int timeout_seconds)
{
	pump_stop = true;
	if (pump.joinable())
		pump.join();
	program_result r = finish_program(child, timeout_seconds);
	// Marks the child as reaped so the destructor neither kills nor waits for it again.
	child.pid = -1;
	// Text read earlier, by read_until or the pump, comes before what finish_program drained.
	r.out = out + r.out;
	r.err = err + r.err;
	return r;
}

std::string message_id_record(int i)
{
	return H + "postfix/cleanup[2]: Q" + std::to_string(i) + ": message-id=<" +
	        std::to_string(i) + "@x>\n";
}

std::string message_records(int i)
{
	std::string q = std::to_string(i).insert(0, 1, 'Q');
	return message_id_record(i) + H + "postfix/qmgr[3]: " + q + ": from=<s" +
	        std::to_string(i) + "@a.test>, size=" + std::to_string(100 + i) +
	        ", nrcpt=1 (queue active)\n" + H + "postfix/smtp[4]: " + q + ": to=<r" +
	        std::to_string(i) +
	        "@b.test>, relay=mx[192.0.2.2]:25, delay=1, delays=0.1/0/0.4/0.5, dsn=2.0.0, "
	        "status=sent (250 2.0.0 Ok)\n";
}

bool complete_rows(st_mysql *db, int n, double seconds)
{
	// The distinct count is multiplied by 1 only when no ID appears twice, else by 0: four rows
	// holding three distinct IDs give 0, not 3.
	return value_becomes(db,
	        "SELECT COUNT(DISTINCT delivery_id_text) * (COUNT(*) = COUNT(DISTINCT "
	        "delivery_id_text)) FROM mail.delivery WHERE bytes IS NOT NULL AND "
	        "delivery_success = 'yes'",
	        std::to_string(n), seconds);
}

bool value_becomes(st_mysql *db, const std::string &query, const std::string &want, double seconds)
{
	// Tries seconds * 50 times, 20 ms apart (250 tries for 5 seconds); an empty result or failed
	// query counts as not yet.
	for (int i = 0; i < seconds * 50; i++) {
		auto rows = sql_rows(db, query);
		if (!rows.empty() && rows[0][0] == want)
			return true;
		usleep(20 * 1000);
	}
	return false;
}
