// loadmeter: samples /proc/stat twice, a gap apart, and prints the busy
// percentage of the aggregate record and of every CPU. Exit status 0 always.
//
// Failures: every run ends in main, with status 0. main reports a wrong gap
// and a failed allocation; get_cpu_times reports a /proc/stat it cannot open
// and returns, and the report then shows what both samples hold.
#include <cmath>
#include <cstdlib>
#include <sys/select.h>
#include <unistd.h>

#include "loadmeter.h"

int main(int argc, char **argv)
{
	double gap = 1.0;
	int ch;

	cpu = static_cast<cpu_info *>(malloc(CPU_ENTRIES * sizeof *cpu));
	if (!cpu) {
		fputs("out of memory\n", stderr);
		return 0;
	}
	clear_cpu_info();
	while ((ch = getopt(argc, argv, "hng:")) != -1) {
		switch (ch) {
		case 'h':
			usage(argv);
			free(cpu);
			return 0;
		case 'n':
			shownames = 0;
			break;
		case 'g':
			// As atof does: text that is no number gives 0.
			gap = strtod(optarg, nullptr);
			break;
		default:
			break; // getopt has said what was wrong
		}
	}
	// The wait's seconds are a 32-bit number: NaN, infinity and gaps of
	// 2^31 seconds or more cannot be waited for.
	if (!(gap > 0) || std::isinf(gap) || gap >= 2147483648.0) {
		fputs("wrong time gap\n", stderr);
		free(cpu);
		return 0;
	}
	timeval wait;
	wait.tv_sec = time_t(gap);
	wait.tv_usec = suseconds_t((gap - double(wait.tv_sec)) * 1000000);

	get_cpu_times(0);
	select(0, nullptr, nullptr, nullptr, &wait);
	get_cpu_times(1);
	print_load();
	free(cpu);
	return 0;
}
