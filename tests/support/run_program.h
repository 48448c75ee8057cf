// Runs a built program as a child process and captures what it writes.
#pragma once

#include <string>
#include <vector>

struct program_run {
	std::vector<std::string> argv;   // argv[0] is the path of the program
	std::vector<std::string> env;    // NAME=value; empty: the test's own environment
	std::string stdin_text;          // written to the child's stdin, then closed
	bool close_stdin = false;        // start the child with fd 0 closed instead
	std::string cwd;                 // working directory; empty: the test's own
	int timeout_seconds = 60;        // the child is killed after this long
};

struct program_result {
	std::string out;                 // everything written to stdout
	std::string err;                 // everything written to stderr
	int status = -1;                 // exit status, or 128 + signal number
	bool timed_out = false;
};

program_result run_program(const program_run &run);

// The test's environment with NAME=value entries added or replaced.
std::vector<std::string> environment_with(const std::vector<std::string> &extra);
