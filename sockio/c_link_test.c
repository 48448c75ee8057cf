/* A C program that links timed_recv.o and timed_send.o and calls both. */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "timed_io.h"

int main(void)
{
	int sv[2];
	char in[6] = {0};
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
		return 2;
	if (timed_send(sv[0], "hello", 5, 5) != 5)
		return 1;
	if (timed_recv(sv[1], in, 5, 5) != 5 || strcmp(in, "hello") != 0)
		return 1;
	puts("1 passed, 0 failed");
	return 0;
}
