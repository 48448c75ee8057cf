// mxledger: reads the postfix log on standard input and keeps the delivery
// table up to date, one row per queued message. Exit status 0 when the
// input has ended, 1 when it was lost before the first read, 2 when the
// configuration or the connection fails.
#include <csignal>
#include <cstdio>

#include "config.h"
#include "database.h"
#include "ledger.h"

namespace {

void on_record(char *record, void *env)
{
	dispatch_record(record, static_cast<const ledger_env *>(env));
}

} // namespace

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
	if (!connect_database())
		return 2;
	startup_purge(config.mysql_table_smtp_logs);

	// The echo is a report, the table is the job: a reader that goes away
	// must not stop the accounting, so a closed pipe only fails the writes.
	signal(SIGPIPE, SIG_IGN);

	ledger_env env = {stdout, config.mysql_table_smtp_logs, escape_value, submit_statement};
	if (read_records(stdin, on_record, &env) == INPUT_LOST) {
		fputs("Oops, we lost stdin...", stdout);
		return 1;
	}
	close_database();
	return 0;
}
