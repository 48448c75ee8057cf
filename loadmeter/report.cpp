// The report and the help text.
#include "loadmeter.h"

unsigned busy_percent(uint64_t dbusy, uint64_t didle)
{
	// 64-bit: Δbusy × 100 would wrap in 32 bits on long gaps over many CPUs.
	return unsigned(dbusy * 100 / (dbusy + didle));
}

void print_load()
{
	for (int i = 0; i < CPU_ENTRIES && cpu[i].name[0] != '\0'; i++) {
		const cpu_info &c = cpu[i];
		if (!c.seen[0] || !c.seen[1])
			continue;
		// Unsigned 32-bit differences stay right across a counter wrap.
		uint32_t dbusy = c.busy[1] - c.busy[0];
		uint32_t didle = c.idle[1] - c.idle[0];
		if (uint64_t(dbusy) + didle == 0) {
			fputs("error, possible too small gap\n", stdout);
			return;
		}
		printf("%s %u%%\n", shownames == 1 ? c.name : "", busy_percent(dbusy, didle));
	}
}

void usage(char **argv)
{
	printf("\n Usage:\n\t%s <OPTIONS>\n\n", argv[0]);
	puts(" <OPTIONS>:");
	puts("\t-h print this help");
	puts("\t-g time between gauging in seconds");
	puts("\t-n don't show cpu's name");
	puts("\n Examples:");
	printf("\t %s -g 0.7\n", argv[0]);
	printf("\t %s -n -g 5\n", argv[0]);
}
