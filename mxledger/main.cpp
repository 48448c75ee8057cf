// mxledger: reads the postfix log on standard input and keeps the delivery
// table up to date, one row per queued message. Exit status 0 when the
// input has ended, 1 when it was lost before the first read, 2 when the
// configuration or the connection fails.
//
// Failures: the functions return what went wrong and main reports it and
// chooses the exit status. Statement failures are part of the echo and are
// reported where they happen; reading goes on.
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "config.h"
#include "database.h"
#include "ledger.h"

int main()
{
	static char out_buffer[1 << 16];
	setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
	if (!read_config(config_path())) {
		fputs("Error reading config file\n", stderr);
		return 2;
	}
	// The name stands unquoted in every statement: nothing but a plain
	// identifier may pass.
	if (!valid_table_name(config.mysql_table_smtp_logs)) {
		fputs("mysql_table_smtp_logs is missing or is not a plain table name "
		      "(letters, digits, _ and $, optionally database.table)\n",
		        stderr);
		return 2;
	}
	if (const char *error = connect_database()) {
		fprintf(stderr, "Couldn't connect to engine!\n%s\n\n", error);
		return 2;
	}
	startup_purge(config.mysql_table_smtp_logs);

	// The echo is a report, the table is the job: a reader that goes away
	// must not stop the accounting, so a closed pipe only fails the writes.
	signal(SIGPIPE, SIG_IGN);

	if (feof(stdin) || ferror(stdin)) {
		fputs("Oops, we lost stdin...", stdout);
		return 1;
	}
	ledger_env env = {stdout, config.mysql_table_smtp_logs, escape_value, submit_statement};
	read_records(STDIN_FILENO, &env);
	close_database();
	return 0;
}
