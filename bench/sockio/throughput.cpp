// 256 MB through a socketpair in 64 KB calls: timed_send and timed_recv
// beside a plain write/read loop, in one run. Prints MB/s and the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "timed_io.h"

namespace {

constexpr size_t TOTAL = 256u << 20, CHUNK = 64u << 10;

bool plain_write(int fd, const char *p, size_t n)
{
	while (n > 0) {
		ssize_t w = write(fd, p, n);
		if (w <= 0)
			return false;
		p += w;
		n -= size_t(w);
	}
	return true;
}

bool plain_read(int fd, char *p, size_t n)
{
	while (n > 0) {
		ssize_t r = read(fd, p, n);
		if (r <= 0)
			return false;
		p += r;
		n -= size_t(r);
	}
	return true;
}

double run(bool timed, int buffer)
{
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
		exit(1);
	if (buffer > 0)
		for (int fd : sv) {
			setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
			setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
		}
	std::vector<char> out(CHUNK, 'x'), in(CHUNK);
	auto start = std::chrono::steady_clock::now();
	std::thread reader([&] {
		for (size_t done = 0; done < TOTAL; done += CHUNK)
			if (timed ? timed_recv(sv[1], in.data(), CHUNK, 10) != int(CHUNK)
			          : !plain_read(sv[1], in.data(), CHUNK))
				exit(1);
	});
	for (size_t done = 0; done < TOTAL; done += CHUNK)
		if (timed ? timed_send(sv[0], out.data(), CHUNK, 10) != int(CHUNK)
		          : !plain_write(sv[0], out.data(), CHUNK))
			exit(1);
	reader.join();
	double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	close(sv[0]);
	close(sv[1]);
	return double(TOTAL >> 20) / s;
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

} // namespace

// A Unix socket counts as writable for select only while at most a quarter
// of its send buffer is in use, so with the default buffer every wait of
// timed_send lets the pipe run nearly dry; larger buffers keep it full.
void compare(int rounds, int buffer)
{
	std::vector<double> timed, plain;
	for (int i = 0; i < rounds; i++) {
		// Alternate which loop goes first in a round.
		if (i % 2) {
			plain.push_back(run(false, buffer));
			timed.push_back(run(true, buffer));
		} else {
			timed.push_back(run(true, buffer));
			plain.push_back(run(false, buffer));
		}
	}
	double t = median(timed), p = median(plain);
	if (buffer > 0)
		printf("socket buffers of %d KB:\n", buffer >> 10);
	else
		printf("default socket buffers:\n");
	printf("  timed_send/timed_recv: %.0f MB/s\n  plain write/read:      %.0f MB/s\n", t, p);
	printf("  ratio: %.2f (target >= 0.9)\n", t / p);
}

int main(int argc, char **argv)
{
	int rounds = argc > 1 ? atoi(argv[1]) : 5;
	printf("256 MB in 64 KB calls over a socketpair, medians of %d rounds\n", rounds);
	compare(rounds, 0);
	compare(rounds, 4 << 20);
	return 0;
}
