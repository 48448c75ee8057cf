// mxledger: reads the postfix log on standard input and keeps the delivery
// table up to date, one row per queued message. Exit status 0 when the
// input has ended, 1 when standard input is closed at start, 2 when the
// configuration is wrong or a server refuses the connection.
//
// Failures: the functions return what went wrong and main reports it and
// chooses the exit status. Statement failures are part of the echo and are
// reported where they happen; reading goes on.
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "config.h"
#include "database.h"
#include "ledger.h"
#include "servers.h"
#include "stop.h"

int main()
{
	static char out_buffer[ECHO_BUFFER];
	static server_list servers;

	// A closed descriptor 0 would be taken by the first file or connection
	// opened, and mxledger would read that as the log.
	if (fcntl(STDIN_FILENO, F_GETFD) < 0) {
		fputs("Oops, we lost stdin...", stdout);
		return 1;
	}
	catch_stop_signals();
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
	if (!parse_server_list(config.mysql_hostname, &servers)) {
		fputs("mysql_hostname is not a list of host, host:port, [address] or "
		      "[address]:port, separated by commas\n",
		        stderr);
		return 2;
	}
	switch (start_database(&servers, stdout)) {
	case DATABASE_REFUSED:
		fprintf(stderr, "Couldn't connect to engine!\n%s\n\n", database_error());
		return 2;
	case DATABASE_STOPPED:
		return 0;
	case DATABASE_READY:
		break;
	}
	startup_purge(config.mysql_table_smtp_logs);

	// The echo is a report, the table is the job: a reader that goes away
	// must not stop the accounting, so a closed pipe only fails the writes.
	signal(SIGPIPE, SIG_IGN);

	ledger_env env = {stdout, config.mysql_table_smtp_logs, escape_value, submit_statement,
	        sync_statements, dispatch_record};
	read_records(STDIN_FILENO, &env);
	close_database();
	return 0;
}
