// One message file through the three passes into an in-memory mailbox. The
// entry must be whole: it starts with "From ", ends with an empty line, and
// holds no CR; a file without a From: line leaves the mailbox empty.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "boxfeeder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static mbox m;
	FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "r");
	if (size == 0)
		in = fopen("/dev/null", "r");
	m.fd = memfd_create("mbox", 0);
	if (!in || m.fd < 0)
		abort();
	convert_result r = convert_message(in, &m);
	fclose(in);
	off_t len = lseek(m.fd, 0, SEEK_END);
	std::string box(size_t(len), '\0');
	if (pread(m.fd, box.data(), box.size(), 0) != len)
		abort();
	close(m.fd);
	if (r != COPIED) {
		if (!box.empty())
			abort();
		return 0;
	}
	if (box.compare(0, 5, "From ") != 0 || box.size() < 7 ||
	        box.compare(box.size() - 2, 2, "\n\n") != 0)
		abort();
	if (box.find('\r') != std::string::npos)
		abort();
	return 0;
}
