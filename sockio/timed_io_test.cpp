// timed_recv and timed_send over socketpairs, pipes and TCP loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "timed_io.h"

namespace {

using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point start)
{
	return std::chrono::duration<double>(clock_type::now() - start).count();
}

struct pair_fds {
	int fd[2] = {-1, -1};
	explicit pair_fds(bool use_pipe = false)
	{
		if (use_pipe)
			EXPECT_EQ(pipe(fd), 0);
		else
			EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
	}
	~pair_fds()
	{
		for (int f : fd)
			if (f >= 0)
				close(f);
	}
	void close_end(int i)
	{
		close(fd[i]);
		fd[i] = -1;
	}
};

// A connected TCP pair on loopback.
struct tcp_pair {
	int client = -1, server = -1;
	tcp_pair()
	{
		int listener = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof a;
		EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
		EXPECT_EQ(listen(listener, 1), 0);
		EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len), 0);
		client = socket(AF_INET, SOCK_STREAM, 0);
		EXPECT_EQ(connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
		server = accept(listener, nullptr, nullptr);
		close(listener);
	}
	~tcp_pair()
	{
		close(client);
		close(server);
	}
};

void on_signal(int) {}

} // namespace

TEST(TimedIo, DescriptorAndLengthChecks)
{
	char buf[4];
	struct {
		int fd;
		size_t len;
		int want_errno;
	} cases[] = {{1024, 0, EBADF}, {1024, 4, EBADF}, {-1, 0, EBADF}, {-1, 4, EBADF},
	        {0, size_t(INT_MAX) + 1, EINVAL}};
	for (const auto &c : cases) {
		errno = 0;
		EXPECT_EQ(timed_recv(c.fd, buf, c.len, 1), -1);
		EXPECT_EQ(errno, c.want_errno) << c.fd;
		errno = 0;
		EXPECT_EQ(timed_send(c.fd, buf, c.len, 1), -1);
		EXPECT_EQ(errno, c.want_errno) << c.fd;
	}
	// Length 0 returns at once without a wait, whatever the budget.
	pair_fds p;
	auto start = clock_type::now();
	EXPECT_EQ(timed_recv(p.fd[0], buf, 0, 30), 0);
	EXPECT_EQ(timed_send(p.fd[0], buf, 0, 30), 0);
	EXPECT_LT(since(start), 1.0);
}

TEST(TimedIo, ZeroTimeoutPollsOnly)
{
	for (bool use_pipe : {false, true}) {
		pair_fds p(use_pipe);
		char buf[3];
		auto start = clock_type::now();
		errno = 0;
		EXPECT_EQ(timed_recv(p.fd[0], buf, 3, 0), -1);
		EXPECT_EQ(errno, ETIMEDOUT);
		EXPECT_EQ(timed_send(p.fd[1], "abc", 3, 0), 3);
		EXPECT_EQ(timed_recv(p.fd[0], buf, 3, 0), 3);
		EXPECT_EQ(std::string(buf, 3), "abc");
		EXPECT_LT(since(start), 1.0);
	}
}

TEST(TimedIo, PeerClosingAfterSomeBytes)
{
	// INT_MAX is the longest length a call takes; the peer's end of file
	// ends it after the bytes there are. The buffer is static: the kernel
	// checks that the whole length fits below the top of user memory, and
	// a stack buffer can lie too high for that.
	static char buf[10];
	for (size_t len : {sizeof buf, size_t(INT_MAX)})
		for (size_t k : {0, 1, 7}) {
			pair_fds p;
			std::string data(k, 'x');
			ASSERT_EQ(write(p.fd[1], data.data(), k), ssize_t(k));
			p.close_end(1);
			EXPECT_EQ(timed_recv(p.fd[0], buf, len, 5), int(k)) << len;
		}
}

TEST(TimedIo, DataInSeveralPieces)
{
	pair_fds p;
	std::thread writer([&] {
		for (const char *piece : {"one ", "two ", "three"}) {
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
			EXPECT_EQ(write(p.fd[1], piece, strlen(piece)), ssize_t(strlen(piece)));
		}
	});
	char buf[13];
	EXPECT_EQ(timed_recv(p.fd[0], buf, 13, 10), 13);
	writer.join();
	EXPECT_EQ(std::string(buf, 13), "one two three");
}

TEST(TimedIo, UrgentDataFailsWithEio)
{
	tcp_pair t;
	ASSERT_EQ(send(t.client, "n", 1, 0), 1);
	ASSERT_EQ(send(t.client, "!", 1, MSG_OOB), 1);
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	char buf[2];
	errno = 0;
	EXPECT_EQ(timed_recv(t.server, buf, 2, 5), -1);
	EXPECT_EQ(errno, EIO);
	// The call failed before it read: the ordinary byte is still there.
	EXPECT_EQ(recv(t.server, buf, 1, MSG_DONTWAIT), 1);
	EXPECT_EQ(buf[0], 'n');
}

TEST(TimedIo, TcpRoundTrip)
{
	tcp_pair t;
	std::vector<char> out(3 << 20), in(out.size());
	for (size_t i = 0; i < out.size(); i++)
		out[i] = char(i * 7);
	std::thread reader(
	        [&] { EXPECT_EQ(timed_recv(t.server, in.data(), in.size(), 20), int(in.size())); });
	EXPECT_EQ(timed_send(t.client, out.data(), out.size(), 20), int(out.size()));
	reader.join();
	EXPECT_EQ(in, out);
}

TEST(TimedIo, ReceiverThatStopsReading)
{
	// A blocking write waits for all its bytes; a non-blocking descriptor
	// writes what fits and goes back to the wait.
	pair_fds p;
	fcntl(p.fd[0], F_SETFL, O_NONBLOCK);
	std::vector<char> big(16 << 20);
	auto start = clock_type::now();
	errno = 0;
	EXPECT_EQ(timed_send(p.fd[0], big.data(), big.size(), 1), -1);
	EXPECT_EQ(errno, ETIMEDOUT);
	double t = since(start);
	EXPECT_GE(t, 0.9);
	EXPECT_LT(t, 4.0);
}

TEST(TimedIo, NegativeTimeout)
{
	pair_fds p;
	char buf[1];
	errno = 0;
	EXPECT_EQ(timed_recv(p.fd[0], buf, 1, -1), -1);
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	EXPECT_EQ(timed_send(p.fd[0], buf, 1, -1), -1);
	EXPECT_EQ(errno, EINVAL);
}

TEST(TimedIo, OneBudgetForTheWholeCall)
{
	// Pieces at 2 s and 4 s, then one at 7 s: with a budget of 5 seconds the
	// third wait has 1 second left, so the call fails near 5 s, not at 9.
	pair_fds p;
	auto start = clock_type::now();
	std::thread writer([&] {
		for (int at : {2, 4, 7}) {
			std::this_thread::sleep_until(start + std::chrono::seconds(at));
			if (write(p.fd[1], "x", 1) != 1)
				break;
		}
	});
	char buf[3];
	errno = 0;
	EXPECT_EQ(timed_recv(p.fd[0], buf, 3, 5), -1);
	EXPECT_EQ(errno, ETIMEDOUT);
	double t = since(start);
	writer.join();
	EXPECT_GE(t, 4.8);
	EXPECT_LT(t, 6.5);
}

TEST(TimedIo, SignalsDoNotEndTheCall)
{
	struct sigaction sa {};
	sa.sa_handler = on_signal; // no SA_RESTART: select and read see EINTR
	sigaction(SIGUSR1, &sa, nullptr);
	pair_fds p;
	pthread_t self = pthread_self();
	std::thread helper([&] {
		for (int i = 0; i < 5; i++) {
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
			pthread_kill(self, SIGUSR1);
		}
		EXPECT_EQ(write(p.fd[1], "late", 4), 4);
	});
	char buf[4];
	EXPECT_EQ(timed_recv(p.fd[0], buf, 4, 10), 4);
	helper.join();
	EXPECT_EQ(std::string(buf, 4), "late");

	// The same for a send that waits for room: the socket is full, and
	// the reader drains it only after the signals.
	fcntl(p.fd[0], F_SETFL, O_NONBLOCK);
	std::vector<char> fill(1 << 16, 'f');
	size_t queued = 0;
	for (ssize_t n; (n = write(p.fd[0], fill.data(), fill.size())) > 0;)
		queued += size_t(n);
	fcntl(p.fd[0], F_SETFL, 0);
	std::thread drainer([&] {
		for (int i = 0; i < 5; i++) {
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
			pthread_kill(self, SIGUSR1);
		}
		std::vector<char> sink(1 << 16);
		size_t got = 0;
		while (got < queued + 4) {
			ssize_t n = read(p.fd[1], sink.data(), sink.size());
			if (n <= 0)
				break;
			got += size_t(n);
		}
		EXPECT_EQ(got, queued + 4);
	});
	EXPECT_EQ(timed_send(p.fd[0], "more", 4, 10), 4);
	p.close_end(0); // the drainer's end of file, whatever was sent
	drainer.join();
	signal(SIGUSR1, SIG_DFL);
}

TEST(TimedIo, ReadsNoMoreThanIsMissing)
{
	// The second read may take only the two bytes still missing; the rest
	// stays in the socket for the caller's next read.
	pair_fds p;
	std::thread writer([&] {
		EXPECT_EQ(write(p.fd[1], "x", 1), 1);
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		EXPECT_EQ(write(p.fd[1], "yz12345", 7), 7);
	});
	char buf[8] = {};
	EXPECT_EQ(timed_recv(p.fd[0], buf, 3, 5), 3);
	writer.join();
	EXPECT_EQ(std::string(buf), "xyz");
	char rest[8] = {};
	EXPECT_EQ(read(p.fd[0], rest, sizeof rest), 5);
	EXPECT_EQ(std::string(rest), "12345");
}

namespace {

// A sender on a non-blocking socket with a small buffer: its writes are
// partial, and it waits for the receiver between them.
struct small_pipe {
	pair_fds p;
	small_pipe()
	{
		int size = 16 << 10;
		setsockopt(p.fd[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
		fcntl(p.fd[0], F_SETFL, O_NONBLOCK);
	}
};

} // namespace

TEST(TimedIo, PartialWritesSendEveryByteOnce)
{
	small_pipe s;
	std::vector<char> out(4 << 20), in(out.size());
	for (size_t i = 0; i < out.size(); i++)
		out[i] = char(i % 251);
	std::thread reader([&] {
		EXPECT_EQ(timed_recv(s.p.fd[1], in.data(), in.size(), 20), int(in.size()));
	});
	EXPECT_EQ(timed_send(s.p.fd[0], out.data(), out.size(), 20), int(out.size()));
	reader.join();
	EXPECT_TRUE(in == out) << "the received bytes differ from those sent";
}

TEST(TimedIo, OneBudgetForTheWholeSend)
{
	// The receiver takes a piece every 0.7 s: each wait of the sender is
	// shorter than its 2-second budget, their sum far longer. The call must
	// fail near 2 s, not run on until everything is sent.
	small_pipe s;
	std::vector<char> out(1 << 20);
	std::thread reader([&] {
		std::vector<char> piece(64 << 10);
		for (;;) {
			std::this_thread::sleep_for(std::chrono::milliseconds(700));
			if (read(s.p.fd[1], piece.data(), piece.size()) <= 0)
				break;
		}
	});
	auto start = clock_type::now();
	errno = 0;
	EXPECT_EQ(timed_send(s.p.fd[0], out.data(), out.size(), 2), -1);
	EXPECT_EQ(errno, ETIMEDOUT);
	double t = since(start);
	s.p.close_end(0);
	reader.join();
	EXPECT_GE(t, 1.9);
	EXPECT_LT(t, 3.5);
}
