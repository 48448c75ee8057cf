// Runs a built program as a child process and captures what it writes.
#pragma once

#include <string>
#include <vector>

struct program_run {
	std::vector<std::string> argv; // argv[0] is the path of the program
	std::vector<std::string> env; // NAME=value; empty: the test's own environment
	std::string stdin_text; // written to the child's stdin, then closed
	bool close_stdin = false; // start the child with fd 0 closed instead
	int stdin_fd = -1; // spawn_program: the child reads this descriptor instead of a pipe
	std::string cwd; // working directory; empty: the test's own
	int timeout_seconds = 60; // the child is killed after this long
};

struct program_result {
	std::string out; // everything written to stdout
	std::string err; // everything written to stderr
	int status = -1; // exit status, or 128 + signal number
	bool timed_out = false;
};

program_result run_program(const program_run &run);
// The black-box tests' call: `path` with `args`, `input` on its stdin, the
// test's environment with `env` added, in `cwd` (empty: the test's own).
program_result run_tool(const std::string &path, const std::vector<std::string> &args,
        const std::string &input = "", const std::vector<std::string> &env = {},
        const std::string &cwd = "");

// A child started with pipes on its stdin, stdout and stderr, for tests that
// feed it in steps. finish_program closes stdin, drains both outputs and waits.
struct spawned_program {
	int pid = -1;
	int in_fd = -1, out_fd = -1, err_fd = -1;
};
spawned_program spawn_program(const program_run &run);
bool feed_program(spawned_program &child, const std::string &text);
program_result finish_program(spawned_program &child, int timeout_seconds = 60);
// Reads what the child writes on `fd` (its out_fd or err_fd) into `text`
// until `text` contains `want` or `seconds` have passed; true when it does.
bool read_until(int fd, std::string &text, const std::string &want, double seconds);

// The test's environment with NAME=value entries added or replaced.
std::vector<std::string> environment_with(const std::vector<std::string> &extra);
