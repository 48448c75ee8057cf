// The command line, read with getopt_long as GNU tools read theirs.
#include "options.h"

#include <getopt.h>

namespace {

const char usage_text[] =
        "usage: mxledger [--journal | --journal-directory=DIR | --follow=FILE]\n"
        "       mxledger --help | --version\n"
        "Reads the postfix log (standard input unless an option names a source)\n"
        "and keeps the delivery table of /etc/orvane.conf up to date.\n"
        "  --journal               postfix's records in the local systemd journal\n"
        "  --journal-directory=DIR the journal files in DIR\n"
        "  --follow=FILE           a log file such as /var/log/mail.log\n"
        "With --journal or --follow the place read is kept in the database,\n"
        "committed with the rows, and the next start goes on from it.\n";

enum { OPT_JOURNAL = 256, OPT_JOURNAL_DIR, OPT_FOLLOW, OPT_HELP, OPT_VERSION };

const option long_options[] = {
        {"journal", no_argument, nullptr, OPT_JOURNAL},
        {"journal-directory", required_argument, nullptr, OPT_JOURNAL_DIR},
        {"follow", required_argument, nullptr, OPT_FOLLOW},
        {"help", no_argument, nullptr, OPT_HELP},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
};

options_result wrong(FILE *err, const char *why)
{
	if (why)
		fprintf(err, "mxledger: %s\n", why);
	fputs(usage_text, err);
	return OPTIONS_WRONG;
}

} // namespace

// Arguments that are not options are ignored, as they always were.
options_result parse_options(int argc, char **argv, options *o, FILE *out, FILE *err)
{
	*o = {SOURCE_STDIN, nullptr};
	int sources = 0;
	optind = 1;
	opterr = 1; // getopt names an unknown option itself
	int ch;
	while ((ch = getopt_long(argc, argv, "", long_options, nullptr)) != -1) {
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
		case OPT_HELP:
			fputs(usage_text, out);
			return OPTIONS_DONE;
		case OPT_VERSION:
			fputs("mxledger " ORVANE_VERSION "\n", out);
			return OPTIONS_DONE;
		default:
			return wrong(err, nullptr);
		}
	}
	if (sources > 1)
		return wrong(err, "one source at most");
	if (o->path && *o->path == '\0')
		return wrong(err, "an empty path");
	return OPTIONS_RUN;
}
