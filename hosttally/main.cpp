// hosttally: reads a Squid access log on standard input and prints every
// site's hits and bytes, sorted by hits or (-b) by bytes, largest first.
#include "hosttally.h"

int main(int argc, char **argv)
{
	parse_options(argc, argv);
	parse_access_file();
	sort_list();
	print_list();
	return 0;
}
