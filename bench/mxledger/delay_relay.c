/* A TCP relay that delays each direction by a set time, so that a database
 * on loopback answers as one on another host would: every chunk read from
 * one side is written to the other once `delay` has passed since it was
 * read. One process for each connection.
 *
 *   bench_delay_relay LISTEN_PORT TARGET_PORT [DELAY_MS]   (default 0.5)
 *
 * Both ports are on 127.0.0.1. Prints "ready" on standard output once it
 * listens; runs until it is killed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define CHUNKS 4096
#define CHUNK_SIZE 65536

struct chunk {
	double due;
	size_t len;
	char data[CHUNK_SIZE];
};

/* The chunks of one direction waiting for their time, oldest first. */
struct lane {
	int from, to;
	struct chunk *ring;
	int head, count;
};

static double delay;

static double now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int write_all(int fd, const char *p, size_t n)
{
	while (n > 0) {
		ssize_t w = write(fd, p, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return -1;
		p += w;
		n -= (size_t)w;
	}
	return 0;
}

/* Reads what `l->from` has into a new chunk; -1 at its end. */
static int take_in(struct lane *l)
{
	if (l->count == CHUNKS)
		return 0; /* full: read again once some has gone out */
	struct chunk *c = &l->ring[(l->head + l->count) % CHUNKS];
	ssize_t n = read(l->from, c->data, sizeof c->data);
	if (n <= 0)
		return -1;
	c->len = (size_t)n;
	c->due = now() + delay;
	l->count++;
	return 0;
}

/* Writes out the chunks whose time has come; -1 when the other side is gone. */
static int hand_on(struct lane *l)
{
	while (l->count > 0 && l->ring[l->head].due <= now()) {
		if (write_all(l->to, l->ring[l->head].data, l->ring[l->head].len) != 0)
			return -1;
		l->head = (l->head + 1) % CHUNKS;
		l->count--;
	}
	return 0;
}

static void relay(int client, int server)
{
	struct lane lanes[2] = {{client, server, NULL, 0, 0}, {server, client, NULL, 0, 0}};
	for (int i = 0; i < 2; i++)
		if (!(lanes[i].ring = malloc(sizeof(struct chunk) * CHUNKS)))
			return;
	for (;;) {
		double next = -1;
		for (int i = 0; i < 2; i++)
			if (lanes[i].count > 0 &&
			        (next < 0 || lanes[i].ring[lanes[i].head].due < next))
				next = lanes[i].ring[lanes[i].head].due;
		struct pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
		struct timespec wait, *timeout = NULL;
		if (next >= 0) {
			double left = next - now();
			if (left < 0)
				left = 0;
			wait.tv_sec = (time_t)left;
			wait.tv_nsec = (long)((left - (double)wait.tv_sec) * 1e9);
			timeout = &wait;
		}
		if (ppoll(p, 2, timeout, NULL) < 0 && errno != EINTR)
			return;
		for (int i = 0; i < 2; i++)
			if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) &&
			        take_in(&lanes[i]) != 0)
				return;
		for (int i = 0; i < 2; i++)
			if (hand_on(&lanes[i]) != 0)
				return;
	}
}

static int connect_to(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof a) != 0)
		return -1;
	return fd;
}

static void no_delay(int fd)
{
	int one = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: %s LISTEN_PORT TARGET_PORT [DELAY_MS]\n", argv[0]);
		return 2;
	}
	int target = atoi(argv[2]);
	delay = (argc > 3 ? atof(argv[3]) : 0.5) / 1000;
	signal(SIGCHLD, SIG_IGN); /* the connections' processes reap themselves */
	int l = socket(AF_INET, SOCK_STREAM, 0), one = 1;
	setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1]))};
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (bind(l, (struct sockaddr *)&a, sizeof a) != 0 || listen(l, 64) != 0) {
		perror("listen");
		return 1;
	}
	printf("ready\n");
	fflush(stdout);
	for (;;) {
		int c = accept(l, NULL, NULL);
		if (c < 0)
			continue;
		if (fork() == 0) {
			prctl(PR_SET_PDEATHSIG, SIGKILL); /* gone with the relay */
			close(l);
			int s = connect_to(target);
			if (s >= 0) {
				no_delay(c);
				no_delay(s);
				relay(c, s);
			}
			_exit(0);
		}
		close(c);
	}
}
