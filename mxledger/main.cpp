// mxledger: reads the postfix log (standard input, the systemd journal or
// a followed log file) and keeps the delivery table up to date, one row per
// queued message. Exit status 0 when the input has ended or a stop signal
// came, 1 when standard input is closed at start, 2 when the command line
// or the configuration is wrong, a server refuses the connection, or the
// source or its kept place cannot be had.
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
#include "echo.h"
#include "ledger.h"
#include "options.h"
#include "servers.h"
#include "source.h"
#include "stop.h"
#include "upkeep.h"

// Reads the configuration and checks what it names; false after saying why.
static bool configure(server_list *servers)
{
	if (!read_config(config_path())) {
		fputs("Error reading config file\n", stderr);
		return false;
	}
	// The name stands unquoted in every statement: nothing but a plain
	// identifier may pass.
	if (!valid_table_name(config.mysql_table_smtp_logs)) {
		fputs("mysql_table_smtp_logs is missing or is not a plain table name "
		      "(letters, digits, _ and $, optionally database.table)\n",
		        stderr);
		return false;
	}
	if (config.mysql_table_delivery_events &&
	        !valid_table_name(config.mysql_table_delivery_events)) {
		fputs("mysql_table_delivery_events is not a plain table name "
		      "(letters, digits, _ and $, optionally database.table)\n",
		        stderr);
		return false;
	}
	if (config.mysql_table_delivery_summary &&
	        (!valid_table_name(config.mysql_table_delivery_summary) ||
	                !config.mysql_table_delivery_events)) {
		fputs("mysql_table_delivery_summary is not a plain table name, or "
		      "mysql_table_delivery_events is missing (the summary is worked out from "
		      "the events)\n",
		        stderr);
		return false;
	}
	if (config.mysql_table_delivery_hours &&
	        (!valid_table_name(config.mysql_table_delivery_hours) ||
	                !config.mysql_table_delivery_summary)) {
		fputs("mysql_table_delivery_hours is not a plain table name, or "
		      "mysql_table_delivery_summary is missing (the hours count the summaries)\n",
		        stderr);
		return false;
	}
	if (retention_days() < 0) {
		fputs("retention_days is not a number of days from 1 to 36500\n", stderr);
		return false;
	}
	if (io_timeout_seconds() == 0) {
		fputs("mysql_io_timeout is not a number of seconds from 1 to 3600\n", stderr);
		return false;
	}
	if (!parse_server_list(config.mysql_hostname, servers)) {
		fputs("mysql_hostname is not a list of host, host:port, [address] or "
		      "[address]:port, separated by commas\n",
		        stderr);
		return false;
	}
	return true;
}

// The place to start from: the one kept in the database, or, on the first
// start, where the source ends now, committed before anything is read so
// that a kill before the first commit skips nothing. False after saying why.
static bool find_place(
        const options *o, const char *table, const char *host, const char *source, char *place)
{
	switch (load_place(table, host, source, place)) {
	case PLACE_FOUND:
		return true;
	case PLACE_NO_TABLE:
		fprintf(stderr,
		        "mxledger: the position table %s is missing: create it as delivery.sql "
		        "does (%s)\n",
		        table, statement_error());
		return false;
	case PLACE_FAILED:
		fprintf(stderr, "mxledger cannot read its position from %s: %s\n", table,
		        statement_error());
		return false;
	case PLACE_ABSENT:
		break;
	}
	if (o->source == SOURCE_FOLLOW)
		follow_start_place(o->path, place);
	else if (!journal_start_place(o->path, place))
		return false;
	if (!store_first_place(table, host, source, place)) {
		fprintf(stderr, "mxledger cannot write its position to %s: %s\n", table,
		        statement_error());
		return false;
	}
	return true;
}

// Reads a source that keeps its place; false when it cannot be had.
static bool read_source(const options *o, const ledger_env *env)
{
	static char table[TABLE_NAME_MAX + 1], kept[TABLE_NAME_MAX + 1], host[256],
	        source[4096 + 16], place[PLACE_MAX];
	companion_table(config.mysql_table_smtp_logs, "mxledger_position", table);
	companion_table(config.mysql_table_smtp_logs, "mxledger_kept", kept);
	gethostname(host, sizeof host - 1);
	if (o->source == SOURCE_FOLLOW)
		snprintf(source, sizeof source, "file:%s", o->path);
	else
		snprintf(source, sizeof source, o->path ? "journal:%s" : "journal", o->path);
	if (!find_place(o, table, host, source, place))
		return false;
	if (!load_kept(kept, host, source)) {
		fprintf(stderr, "mxledger cannot read its kept statements from %s: %s\n", kept,
		        statement_error());
		return false;
	}
	keep_place_in(table, kept, host, source);
	source_env senv = {env, place_reached, write_out_echo};
	if (o->source == SOURCE_FOLLOW) {
		follow_file(o->path, place, &senv);
		return true;
	}
	return follow_journal(o->path, place, &senv);
}

int main(int argc, char **argv)
{
	static server_list servers;
	options o;

	if (parse_options(argc, argv, &o, stderr) == OPTIONS_WRONG)
		return 2;
	// A closed descriptor 0 would be taken by the first file or connection
	// opened, and mxledger would read that as the log.
	if (o.source == SOURCE_STDIN && fcntl(STDIN_FILENO, F_GETFD) < 0) {
		fputs("Oops, we lost stdin...", stdout);
		return 1;
	}
	catch_stop_signals();
	FILE *echo = echo_open(STDOUT_FILENO);
	if (!echo) {
		fputs("mxledger: out of memory\n", stderr);
		return 2;
	}
	if (!configure(&servers))
		return 2;
	bool next_hop = false; // the events table keeps the next hop's queue ID
	switch (start_database(&servers, echo)) {
	case DATABASE_REFUSED:
		fprintf(stderr, "Couldn't connect to engine!\n%s\n\n", server_error());
		return 2;
	case DATABASE_STOPPED:
		// A source that keeps its place keeps the records too; a pipe
		// would lose them silently, so they are read and reported.
		if (o.source != SOURCE_STDIN)
			return 0;
		abandon_database();
		break;
	case DATABASE_READY:
		startup_purge(config.mysql_table_smtp_logs);
		learn_row_order(config.mysql_table_smtp_logs);
		if (config.mysql_table_delivery_events &&
		        !check_events_table(config.mysql_table_delivery_events))
			return 2;
		next_hop = config.mysql_table_delivery_events &&
		        events_keep_next_hop(config.mysql_table_delivery_events);
		if (config.mysql_table_delivery_summary &&
		        !check_summary_table(config.mysql_table_delivery_summary))
			return 2;
		if (config.mysql_table_delivery_hours &&
		        !check_hours_table(config.mysql_table_delivery_hours))
			return 2;
		upkeep_setup({config.mysql_table_smtp_logs, config.mysql_table_delivery_events,
		        config.mysql_table_delivery_summary, config.mysql_table_delivery_hours,
		        retention_days()});
		break;
	}

	// The echo is a report, the table is the job: a reader that goes away
	// must not stop the accounting, so a closed pipe only fails the writes.
	signal(SIGPIPE, SIG_IGN);

	ledger_env env = {echo, config.mysql_table_smtp_logs, escape_value, submit_statement,
	        sync_statements, dispatch_record, config.mysql_table_delivery_events,
	        config.mysql_table_delivery_summary, config.mysql_table_delivery_hours != nullptr,
	        newest_row_only(), upkeep_due_in, next_hop};
	int status = 0;
	if (o.source == SOURCE_STDIN)
		read_records(STDIN_FILENO, &env);
	else if (!read_source(&o, &env))
		status = 2;
	close_database();
	return status;
}
