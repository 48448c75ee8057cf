// The command line. mxledger has always ignored the arguments it is given,
// and callers (wrappers, rsyslog's omprog lines) rely on that: only the
// three source options are read, and everything else is passed over,
// --help and --version included (the man page is the help).
#include "options.h"

#include <getopt.h>

namespace {

enum { OPT_JOURNAL = 256, OPT_JOURNAL_DIR, OPT_FOLLOW };

const option long_options[] = {
        {"journal", no_argument, nullptr, OPT_JOURNAL},
        {"journal-directory", required_argument, nullptr, OPT_JOURNAL_DIR},
        {"follow", required_argument, nullptr, OPT_FOLLOW},
        {nullptr, 0, nullptr, 0},
};

options_result wrong(FILE *err, const char *why)
{
	fprintf(err, "mxledger: %s\n", why);
	return OPTIONS_WRONG;
}

} // namespace

options_result parse_options(int argc, char **argv, options *o, FILE *err)
{
	*o = {SOURCE_STDIN, nullptr};
	int sources = 0;
	optind = 1;
	opterr = 0; // anything unknown is passed over without a word
	int ch;
	// The leading ':' makes a source option without its argument ':'.
	while ((ch = getopt_long(argc, argv, ":", long_options, nullptr)) != -1) {
		switch (ch) {
		case OPT_JOURNAL:
			*o = {SOURCE_JOURNAL, nullptr};
			sources++;
			break;
		case OPT_JOURNAL_DIR:
			*o = {SOURCE_JOURNAL, optarg};
			sources++;
			break;
		case OPT_FOLLOW:
			*o = {SOURCE_FOLLOW, optarg};
			sources++;
			break;
		case ':':
			return wrong(err,
			        optopt == OPT_FOLLOW ? "--follow needs a file"
			                             : "--journal-directory needs a folder");
		default:
			break;
		}
	}
	if (sources > 1)
		return wrong(err, "one source at most");
	if (o->path && *o->path == '\0')
		return wrong(err, "an empty path");
	return OPTIONS_RUN;
}
