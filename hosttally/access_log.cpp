// Reading the Squid native access log: field 5 is the byte count, field 9
// the hierarchy code and the host joined by "/". Fields are separated by
// runs of spaces; lines are read whole, whatever their length.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "hosttally.h"

namespace {

// The field that starts at `p`: its end (a space or `end`).
const char *field_end(const char *p, const char *end)
{
	const char *sp = static_cast<const char *>(memchr(p, ' ', size_t(end - p)));
	return sp ? sp : end;
}

// Optional sign and digits at the start of the field; 0 when there are none.
int64_t byte_count(const char *p, const char *end)
{
	bool negative = false;
	if (p < end && (*p == '-' || *p == '+'))
		negative = *p++ == '-';
	uint64_t v = 0;
	for (; p < end && *p >= '0' && *p <= '9'; p++)
		v = v * 10 + uint64_t(*p - '0');
	return int64_t(negative ? 0 - v : v);
}

} // namespace

void parse_line(const char *p, const char *end)
{
	const char *bytes_field = nullptr, *bytes_end = nullptr;
	for (int field = 1;; field++) {
		while (p < end && *p == ' ')
			p++;
		if (p == end)
			return; // fewer than 9 fields
		const char *fe = field_end(p, end);
		if (field == 5) {
			bytes_field = p;
			bytes_end = fe;
		} else if (field == 9) {
			const char *slash =
			        static_cast<const char *>(memchr(p, '/', size_t(fe - p)));
			if (!slash)
				return;
			const char *site = slash + 1;
			// Squid writes "-" when it contacted no host.
			if (site < fe && *site == '-')
				return;
			insert_in_list(byte_count(bytes_field, bytes_end), site, size_t(fe - site));
			return;
		}
		p = fe;
	}
}

void parse_access_fd(int fd)
{
	size_t size = 1 << 20;
	char *buf = static_cast<char *>(malloc(size));
	if (!buf)
		out_of_memory();
	size_t have = 0; // bytes of an unfinished line at the start of buf
	for (;;) {
		if (have == size) {
			// A line longer than the buffer: make room for all of it.
			char *bigger = static_cast<char *>(realloc(buf, size * 2));
			if (!bigger)
				out_of_memory();
			buf = bigger;
			size *= 2;
		}
		ssize_t n = read(fd, buf + have, size - have);
		if (n <= 0)
			break;
		const char *p = buf, *end = buf + have + size_t(n);
		for (;;) {
			const char *nl =
			        static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
			if (!nl)
				break;
			const char *line_end = nl;
			if (line_end > p && line_end[-1] == '\r')
				line_end--;
			parse_line(p, line_end);
			p = nl + 1;
		}
		have = size_t(end - p);
		memmove(buf, p, have);
	}
	// A last line without its line end still counts.
	if (have > 0) {
		const char *line_end = buf + have;
		if (line_end[-1] == '\r')
			line_end--;
		parse_line(buf, line_end);
	}
	free(buf);
}

void parse_access_file()
{
	parse_access_fd(0);
	close(0);
}
