// The configuration of mxledger: string values read with dotconf.
#pragma once

struct ledger_config {
	char *mysql_hostname;
	char *mysql_user;
	char *mysql_pass;
	char *mysql_db;
	char *mysql_table_smtp_logs;
	char *mysql_table_pop_access; // accepted and kept; nothing uses it
	char *mysql_ssl_ca; // TLS: the CA that the server's certificate must come from
	char *mysql_ssl_cert; // TLS: a client certificate
	char *mysql_ssl_key; // TLS: its key
	char *mysql_io_timeout; // seconds that one read or write may wait for the server
	char *mysql_table_delivery_events; // a row for each delivery attempt; absent: none
	char *mysql_table_delivery_summary; // a row for each message: its log time and outcome
	char *mysql_table_delivery_hours; // the messages counted per hour, from the summaries
	char *retention_days; // days that rows are kept; absent: for ever
	char *web_mysql_user; // mxledger-web's own account (SELECT only); mxledger ignores it
	char *web_mysql_pass;
};

// A fleet: mxledger-web reads several MTAs, each with its own tables,
// from "web_mta NAME DELIVERY EVENTS [SUMMARY [HOURS]]" lines, one per
// MTA. mxledger ignores them.
constexpr int WEB_MTA_MAX = 50;
struct web_mta {
	char *name;
	char *table[4]; // delivery, events, summary, hours (null where not given)
};
struct web_mta_list {
	web_mta entry[WEB_MTA_MAX];
	int count;
	bool bad; // a line with a wrong number of words, or more than WEB_MTA_MAX lines
};
extern web_mta_list web_mtas;

extern ledger_config config;

// The file to read: $MXLEDGER_CONFIG when set, else /etc/orvane.conf.
const char *config_path();
// Reads `path` into `config`. False when the file is missing, unreadable or
// rejected (a key without a value among the reasons).
bool read_config(const char *path);
// The read and write timeout that mysql_io_timeout gives (1 to 3600
// seconds), or IO_TIMEOUT_DEFAULT when the key is absent; 0 when the value
// is not such a number. The default leaves a frozen server within about
// ten seconds, and outlasts the six seconds that a Galera cluster holds
// commits while it drops a node that died.
constexpr unsigned IO_TIMEOUT_DEFAULT = 7;
unsigned io_timeout_seconds();
// The days of retention_days (1 to 36500), 0 when the key is absent, -1
// when its value is no such number.
int retention_days();
// True when `name` is a plain table name: letters, digits, "_" and "$",
// optionally "database.table", each part 1 to 64 characters.
bool valid_table_name(const char *name);
// A table of mxledger's own beside the delivery table: `name` in the
// delivery table's database when its name gives one. `out` has room for
// 64 + 1 + 64 + 1 bytes.
void companion_table(const char *delivery_table, const char *name, char *out);
