/*
 * Spawns a program with pipes on its three standard descriptors, then either pumps them to the end
 * at once (run_program) or hands them to the caller to feed and read in steps until
 * finish_program. pump writes the stdin text and drains stdout and stderr in one poll loop under a
 * deadline; wait_child turns the wait status into an exit code.
 */
#include "run_program.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// The pointers point into `v`'s strings, so `v` must outlive the result unchanged; the trailing
// null ends the list for execve.
std::vector<char *> c_strings(const std::vector<std::string> &v)
{
	std::vector<char *> out;
	for (const std::string &s : v)
		out.push_back(const_cast<char *>(s.c_str()));
	out.push_back(nullptr);
	return out;
}

// In the child: wire the pipes to fds 0..2 and exec. Only async-signal-safe calls.
[[noreturn]] void exec_child(
        const program_run &run, int in_fd, int out_fd, int err_fd, char **argv, char **envp)
{
	// The pipes are O_CLOEXEC, but dup2 leaves the new fd 0 open across exec; with stdin_fd set
	// the pipe's read end just closes at exec.
	if (run.close_stdin)
		close(0);
	else
		dup2(run.stdin_fd >= 0 ? run.stdin_fd : in_fd, 0);
	dup2(out_fd, 1);
	dup2(err_fd, 2);
	// Exit codes 126 and 127 tell a failed chdir from a failed execve.
	if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0)
		_exit(126);
	// The test ignores SIGPIPE; the program must meet a closed pipe as it
	// would outside a test.
	signal(SIGPIPE, SIG_DFL);
	execve(argv[0], argv, envp);
	_exit(127);
}

// Feeds stdin and drains stdout/stderr together, so that neither side blocks.
void pump(pid_t pid, const program_run &run, int in_fd, int out_fd, int err_fd, program_result &res)
{
	size_t written = 0;
	// POLLOUT promises room for some bytes, not for all of them.
	if (in_fd >= 0)
		fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
	// With nothing to write the pipe is closed at once, so the child sees end of file instead of
	// waiting.
	if (run.stdin_text.empty() && in_fd >= 0) {
		close(in_fd);
		in_fd = -1;
	}
	// Checked after each poll, which waits at most a second, so a hung child is killed within
	// about a second of the deadline.
	time_t deadline = time(nullptr) + run.timeout_seconds;
	char buf[65536];
	while (out_fd >= 0 || err_fd >= 0) {
		pollfd fds[3];
		int nfds = 0;
		if (in_fd >= 0)
			fds[nfds++] = {in_fd, POLLOUT, 0};
		if (out_fd >= 0)
			fds[nfds++] = {out_fd, POLLIN, 0};
		if (err_fd >= 0)
			fds[nfds++] = {err_fd, POLLIN, 0};
		int r = poll(fds, nfds, 1000);
		if (time(nullptr) > deadline) {
			kill(pid, SIGKILL);
			res.timed_out = true;
			break;
		}
		if (r <= 0)
			continue;
		for (int i = 0; i < nfds; i++) {
			if (fds[i].revents == 0)
				continue;
			int fd = fds[i].fd;
			if (fd == in_fd) {
				ssize_t n = write(in_fd, run.stdin_text.data() + written,
				        run.stdin_text.size() - written);
				if (n > 0)
					written += size_t(n);
				// An error other than EAGAIN, such as EPIPE from a child that stopped reading,
				// ends feeding, as does the last byte.
				if ((n < 0 && errno != EAGAIN) ||
				        written == run.stdin_text.size()) {
					close(in_fd);
					in_fd = -1;
				}
				continue;
			}
			// Any revents, POLLHUP included, leads here; a read of 0 or an error closes that
			// output and drops it from the loop.
			ssize_t n = read(fd, buf, sizeof buf);
			std::string &dst = fd == out_fd ? res.out : res.err;
			if (n > 0) {
				dst.append(buf, size_t(n));
			} else {
				close(fd);
				(fd == out_fd ? out_fd : err_fd) = -1;
			}
		}
	}
	if (in_fd >= 0)
		close(in_fd);
	if (out_fd >= 0)
		close(out_fd);
	if (err_fd >= 0)
		close(err_fd);
}

} // namespace

spawned_program spawn_program(const program_run &run)
{
	spawned_program child;
	int in[2], out[2], err[2];
	if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
		return child;
	std::vector<char *> argv = c_strings(run.argv);
	std::vector<char *> envp;
	if (!run.env.empty())
		envp = c_strings(run.env);
	// A child that dies early must not kill the test with SIGPIPE.
	signal(SIGPIPE, SIG_IGN);
	pid_t pid = fork();
	if (pid == 0)
		exec_child(run, in[0], out[1], err[1], argv.data(),
		        run.env.empty() ? environ : envp.data());
	close(in[0]);
	close(out[1]);
	close(err[1]);
	// Both sets of ends are closed and child.pid stays -1, which finish_program and run_program
	// treat as nothing to do.
	if (pid < 0) {
		close(in[1]);
		close(out[0]);
		close(err[0]);
		return child;
	}
	child.pid = pid;
	child.in_fd = in[1];
	child.out_fd = out[0];
	child.err_fd = err[0];
	return child;
}

namespace {
program_result wait_child(pid_t pid, program_result res)
{
	int wstatus = 0;
	while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
	}
	// A normal exit gives its code, a signal 128 plus its number: SIGKILL gives 137.
	if (WIFEXITED(wstatus))
		res.status = WEXITSTATUS(wstatus);
	else if (WIFSIGNALED(wstatus))
		res.status = 128 + WTERMSIG(wstatus);
	return res;
}
} // namespace

bool feed_program(spawned_program &child, const std::string &text)
{
	size_t done = 0;
	while (done < text.size()) {
		ssize_t n = write(child.in_fd, text.data() + done, text.size() - done);
		// The pipe is blocking here, so this waits while it is full; a write of 0 or an error
		// returns false.
		if (n <= 0)
			return false;
		done += size_t(n);
	}
	return true;
}

bool read_until(int fd, std::string &text, const std::string &want, double seconds)
{
	timespec start, now;
	clock_gettime(CLOCK_MONOTONIC, &start);
	char buf[4096];
	while (text.find(want) == std::string::npos) {
		clock_gettime(CLOCK_MONOTONIC, &now);
		double left = seconds - double(now.tv_sec - start.tv_sec) -
		        double(now.tv_nsec - start.tv_nsec) / 1e9;
		pollfd p = {fd, POLLIN, 0};
		if (left <= 0 || poll(&p, 1, int(left * 1000) + 1) <= 0)
			return false;
		ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			return false;
		text.append(buf, size_t(n));
	}
	return true;
}

program_result finish_program(spawned_program &child, int timeout_seconds)
{
	program_result res;
	if (child.pid < 0)
		return res;
	// Its empty stdin_text makes pump close the child's stdin first, ending its input.
	program_run nothing;
	nothing.timeout_seconds = timeout_seconds;
	pump(child.pid, nothing, child.in_fd, child.out_fd, child.err_fd, res);
	return wait_child(child.pid, res);
}

program_result run_program(const program_run &run)
{
	spawned_program child = spawn_program(run);
	program_result res;
	if (child.pid < 0)
		return res;
	pump(child.pid, run, child.in_fd, child.out_fd, child.err_fd, res);
	return wait_child(child.pid, res);
}

program_result run_tool(const std::string &path, const std::vector<std::string> &args,
        const std::string &input, const std::vector<std::string> &env, const std::string &cwd)
{
	program_run run;
	run.argv = {path};
	run.argv.insert(run.argv.end(), args.begin(), args.end());
	run.stdin_text = input;
	if (!env.empty())
		run.env = environment_with(env);
	run.cwd = cwd;
	return run_program(run);
}

std::vector<std::string> environment_with(const std::vector<std::string> &extra)
{
	std::vector<std::string> env;
	for (char **e = environ; *e; e++) {
		std::string entry = *e;
		bool replaced = false;
		// Compares names up to and including '=', so PATH=x replaces PATH=... but not PATHEXT=....
		for (const std::string &x : extra)
			if (entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0)
				replaced = true;
		if (!replaced)
			env.push_back(entry);
	}
	env.insert(env.end(), extra.begin(), extra.end());
	return env;
}
