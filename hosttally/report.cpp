// Options, the usage text and the table.
#include <cstdio>
#include <unistd.h>

#include "hosttally.h"

// Printed by print_help to standard error, never to standard output, so the usage never mixes into
// a table sent through "> output_file".
static const char help_message[] = "Usage:\nhosttally [-b] [< log_file] [> output_file]\n\n"
                                   "  -b       Sort sites with respect to downloaded bytes\n"
                                   "  -h       Print this help message\n"
                                   "  log_file Squid log file. If omitted, read from stdin\n\n";

void print_help()
{
	fputs(help_message, stderr);
}

// Any option other than -b, including -h and the '?' getopt returns for an unknown one, prints the
// help and returns 1; each -b sets sort_by_bytes, which nothing here clears.
int parse_options(int argc, char **argv)
{
	if (argc == 1)
		return 0;
	int ch;
	while ((ch = getopt(argc, argv, "hb")) != -1) {
		if (ch != 'b') {
			print_help();
			return 1;
		}
		sort_by_bytes = 1;
	}
	return 0;
}

void print_list()
{
	// The table follows site_list in its current order, and whichever count is the sort key is
	// printed first.
	for (PSITE_DESCR s = site_list; s; s = s->next_site) {
		if (sort_by_bytes)
			printf("%-30s: %10llu bytes\t(%llu hits)\n", s->site_name,
			        (unsigned long long)s->bytes, (unsigned long long)s->hit_count);
		else
			printf("%-30s: %5llu hit(s)\t(%llu bytes)\n", s->site_name,
			        (unsigned long long)s->hit_count, (unsigned long long)s->bytes);
	}
}
