// /proc/stat text through the reader and the report: the input is split
// into two samples at its first 0xff byte (or its middle).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "loadmeter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static cpu_info table[CPU_ENTRIES];
	// The report goes to standard output: away with it.
	static FILE *sink = freopen("/dev/null", "w", stdout);
	cpu = table;
	clear_cpu_info();
	const uint8_t *cut = static_cast<const uint8_t *>(memchr(data, 0xff, size));
	size_t first = cut ? size_t(cut - data) : size / 2;
	size_t second_at = cut ? first + 1 : first;
	FILE *a = fmemopen(const_cast<uint8_t *>(data), first ? first : 1, "r");
	FILE *b = fmemopen(const_cast<uint8_t *>(data + second_at),
	        size - second_at ? size - second_at : 1, "r");
	if (a && first)
		read_cpu_times(a, 0);
	if (b && size > second_at)
		read_cpu_times(b, 1);
	if (a)
		fclose(a);
	if (b)
		fclose(b);
	for (int i = 0; i < CPU_ENTRIES; i++)
		if (memchr(cpu[i].name, '\0', sizeof cpu[i].name) == nullptr)
			abort();
	if (sink)
		print_load();
	return 0;
}
