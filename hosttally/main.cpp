// hosttally: reads a Squid access log on standard input and prints every
// site's hits and bytes, sorted by hits or (-b) by bytes, largest first.
//
// Failures: a wrong option is returned to main, which exits with status 1;
// running out of memory ends the program where it happens, through
// out_of_memory(), since a partial table would be wrong.
#include "hosttally.h"

int main(int argc, char **argv)
{
	int status = parse_options(argc, argv);
	if (status != 0)
		return status;
	parse_access_file();
	sort_list();
	print_list();
	return 0;
}
