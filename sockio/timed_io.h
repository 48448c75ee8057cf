/* timed_recv and timed_send: move a whole buffer over a descriptor within a
 * time budget of whole seconds shared by every wait of one call. Both return
 * the bytes moved (timed_recv: fewer at end of file), or -1 with errno set:
 * EBADF for a descriptor outside 0..1023, EINVAL for a length above INT_MAX
 * or a negative budget, ETIMEDOUT when the budget is spent, EIO for an
 * exceptional condition (urgent data) on a timed_recv descriptor. */
#ifndef TIMED_IO_H
#define TIMED_IO_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int timed_recv(int fd, void *buf, size_t len, int timeout);
int timed_send(int fd, const void *buf, size_t len, int timeout);

#ifdef __cplusplus
}
#endif

#endif
