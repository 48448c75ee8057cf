// Taking a sample of /proc/stat: one CPU record per line, a word and up to
// eight counters (user, nice, system, idle, iowait, irq, softirq, steal).
// Kernels since 2.6.33 write two more (guest, guest_nice); they are already
// part of user and nice, and are ignored. Missing counters count as 0.
#include <cctype>
#include <charconv>
#include <cstring>

#include "loadmeter.h"

cpu_info *cpu;
int shownames = 1;

namespace {

struct cpu_record {
	char name[8];
	uint32_t busy, idle;
};

// Parses "cpu3 1 2 3 ..." into `r`; false when the line is no CPU record.
bool parse_record(const char *line, cpu_record *r)
{
	const char *p = line;
	while (*p == ' ' || *p == '\t')
		p++;
	const char *word = p;
	while (*p && !isspace(static_cast<unsigned char>(*p)))
		p++;
	size_t len = size_t(p - word);
	if (len < 3 || strncmp(word, "cpu", 3) != 0)
		return false;
	// A longer word is cut to the 7 characters that the name holds.
	len = len < sizeof r->name ? len : sizeof r->name - 1;
	memcpy(r->name, word, len);
	r->name[len] = '\0';
	uint32_t c[8] = {};
	for (int i = 0; i < 8; i++) {
		while (*p == ' ' || *p == '\t')
			p++;
		uint64_t v = 0;
		auto [next, ec] = std::from_chars(p, p + strlen(p), v);
		if (ec != std::errc())
			break;
		c[i] = uint32_t(v); // the table keeps counters modulo 2^32
		p = next;
	}
	r->busy = c[0] + c[1] + c[2] + c[4] + c[5] + c[6] + c[7];
	r->idle = c[3];
	return true;
}

// The next line of `in` into `buf`; the rest of a longer line (the intr
// line runs to many kilobytes) is skipped. False at end of input.
bool next_line(FILE *in, char *buf, size_t size)
{
	if (!fgets(buf, int(size), in))
		return false;
	if (!strchr(buf, '\n')) {
		int c;
		while ((c = getc(in)) != EOF && c != '\n') {
		}
	}
	return true;
}

cpu_info *entry_for(const char *name, int s)
{
	for (int i = 0; i < CPU_ENTRIES; i++) {
		if (cpu[i].name[0] == '\0')
			return s == 0 ? &cpu[i] : nullptr;
		if (strcmp(cpu[i].name, name) == 0)
			return &cpu[i];
	}
	return nullptr;
}

} // namespace

void clear_cpu_info()
{
	memset(cpu, 0, CPU_ENTRIES * sizeof *cpu);
}

void read_cpu_times(FILE *in, int s)
{
	char line[512];
	cpu_record r;
	while (next_line(in, line, sizeof line) && parse_record(line, &r)) {
		cpu_info *e = entry_for(r.name, s);
		if (!e) {
			if (s == 0)
				break; // the table is full
			continue; // a CPU that came online during the gap
		}
		memcpy(e->name, r.name, sizeof e->name);
		e->busy[s] = r.busy;
		e->idle[s] = r.idle;
		e->seen[s] = true;
	}
}

void get_cpu_times(int s)
{
	FILE *in = fopen("/proc/stat", "r");
	if (!in) {
		fputs("failure to open /proc/stat\n", stderr);
		return;
	}
	read_cpu_times(in, s);
	fclose(in);
}
