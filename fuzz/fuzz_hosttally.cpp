// Log text through the reader, the counting and the sort; then the list's
// links are checked: every record once, prev and next consistent, and the
// order descending by the key.
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "hosttally.h"
#include "sites_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	sort_by_bytes = data[0] & 1;
	int fd = memfd_create("log", 0);
	if (fd < 0 || write(fd, data + 1, size - 1) != ssize_t(size - 1))
		abort();
	lseek(fd, 0, SEEK_SET);
	reset_sites();
	parse_access_fd(fd);
	close(fd);
	size_t before = 0;
	for (PSITE_DESCR s = site_list; s; s = s->next_site)
		before++;
	sort_list();
	size_t after = 0;
	PSITE_DESCR prev = nullptr;
	for (PSITE_DESCR s = site_list; s; prev = s, s = s->next_site, after++) {
		if (s->prev_site != prev)
			abort();
		if (prev &&
		        (sort_by_bytes ? prev->bytes < s->bytes : prev->hit_count < s->hit_count))
			abort();
		if (s->hit_count == 0)
			abort();
	}
	if (before != after)
		abort();
	return 0;
}
