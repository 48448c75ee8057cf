// The configuration file, read with dotconf: one callback per key, each
// keeping a heap copy of the key's string; the last occurrence wins.
#include "config.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dotconf.h>
#include <sys/stat.h>

ledger_config config;
web_mta_list web_mtas;

namespace {

// Set when one of our callbacks rejects its line, so that the error
// handler can tell that apart from dotconf's own notices.
bool callback_failed;

char *copy_of(const char *text)
{
	size_t size = strlen(text) + 1;
	char *copy = static_cast<char *>(malloc(size));
	if (copy)
		memcpy(copy, text, size);
	return copy;
}

const char *keep_value(char **slot, const command_t *cmd)
{
	// A key written without a value reaches its callback with no string.
	if (cmd->data.str == nullptr) {
		callback_failed = true;
		return "a value is missing";
	}
	char *copy = copy_of(cmd->data.str);
	if (!copy) {
		callback_failed = true;
		return "out of memory";
	}
	free(*slot);
	*slot = copy;
	return nullptr;
}

// The server list may be written with blanks after its commas: dotconf
// hands the words over one by one, and they are joined again with one
// blank between them.
const char *cb_mysql_hostname(command_t *cmd, context_t *)
{
	if (cmd->arg_count == 0) {
		// As dotconf says it of the keys that take one string.
		dotconf_warning(cmd->configfile, DCLOG_WARNING, ERR_WRONG_ARG_COUNT,
		        "Missing argument to option '%s'", cmd->name);
		callback_failed = true;
		return "a value is missing";
	}
	size_t size = 1;
	for (int i = 0; i < cmd->arg_count; i++)
		size += strlen(cmd->data.list[i]) + 1;
	char *joined = static_cast<char *>(malloc(size));
	if (!joined) {
		callback_failed = true;
		return "out of memory";
	}
	char *p = joined;
	for (int i = 0; i < cmd->arg_count; i++)
		p += sprintf(p, i ? " %s" : "%s", cmd->data.list[i]);
	free(config.mysql_hostname);
	config.mysql_hostname = joined;
	return nullptr;
}

// "web_mta NAME DELIVERY EVENTS [SUMMARY [HOURS]]": one MTA more. A
// wrong line is noted, not fatal here: mxledger ignores the key, and
// mxledger-web refuses to start with it.
const char *cb_web_mta(command_t *cmd, context_t *)
{
	if (cmd->arg_count < 2 || cmd->arg_count > 5 || web_mtas.count == WEB_MTA_MAX) {
		web_mtas.bad = true;
		return nullptr;
	}
	web_mta &m = web_mtas.entry[web_mtas.count++];
	m.name = copy_of(cmd->data.list[0]);
	for (int i = 1; i < cmd->arg_count; i++)
		m.table[i - 1] = copy_of(cmd->data.list[i]);
	if (!m.name)
		web_mtas.bad = true;
	for (int i = 1; i < cmd->arg_count; i++)
		if (!m.table[i - 1])
			web_mtas.bad = true;
	return nullptr;
}

#define KEY_CALLBACK(key)                                                                          \
	const char *cb_##key(command_t *cmd, context_t *)                                          \
	{                                                                                          \
		return keep_value(&config.key, cmd);                                               \
	}
KEY_CALLBACK(mysql_user)
KEY_CALLBACK(mysql_pass)
KEY_CALLBACK(mysql_db)
KEY_CALLBACK(mysql_table_smtp_logs)
KEY_CALLBACK(mysql_table_pop_access)
KEY_CALLBACK(mysql_ssl_ca)
KEY_CALLBACK(mysql_ssl_cert)
KEY_CALLBACK(mysql_ssl_key)
KEY_CALLBACK(mysql_io_timeout)
KEY_CALLBACK(mysql_table_delivery_events)
KEY_CALLBACK(mysql_table_delivery_summary)
KEY_CALLBACK(mysql_table_delivery_hours)
KEY_CALLBACK(retention_days)
KEY_CALLBACK(web_mysql_user)
KEY_CALLBACK(web_mysql_pass)
#undef KEY_CALLBACK

const configoption_t options[] = {{"mysql_hostname", ARG_LIST, cb_mysql_hostname, nullptr, CTX_ALL},
        {"mysql_user", ARG_STR, cb_mysql_user, nullptr, CTX_ALL},
        {"mysql_pass", ARG_STR, cb_mysql_pass, nullptr, CTX_ALL},
        {"mysql_db", ARG_STR, cb_mysql_db, nullptr, CTX_ALL},
        {"mysql_table_smtp_logs", ARG_STR, cb_mysql_table_smtp_logs, nullptr, CTX_ALL},
        {"mysql_table_pop_access", ARG_STR, cb_mysql_table_pop_access, nullptr, CTX_ALL},
        {"mysql_ssl_ca", ARG_STR, cb_mysql_ssl_ca, nullptr, CTX_ALL},
        {"mysql_ssl_cert", ARG_STR, cb_mysql_ssl_cert, nullptr, CTX_ALL},
        {"mysql_ssl_key", ARG_STR, cb_mysql_ssl_key, nullptr, CTX_ALL},
        {"mysql_io_timeout", ARG_STR, cb_mysql_io_timeout, nullptr, CTX_ALL},
        {"mysql_table_delivery_events", ARG_STR, cb_mysql_table_delivery_events, nullptr, CTX_ALL},
        {"mysql_table_delivery_summary", ARG_STR, cb_mysql_table_delivery_summary, nullptr,
                CTX_ALL},
        {"mysql_table_delivery_hours", ARG_STR, cb_mysql_table_delivery_hours, nullptr, CTX_ALL},
        {"retention_days", ARG_STR, cb_retention_days, nullptr, CTX_ALL},
        {"web_mysql_user", ARG_STR, cb_web_mysql_user, nullptr, CTX_ALL},
        {"web_mysql_pass", ARG_STR, cb_web_mysql_pass, nullptr, CTX_ALL},
        {"web_mta", ARG_LIST, cb_web_mta, nullptr, CTX_ALL},
        {"", 0, nullptr, nullptr, 0}}; // dotconf's end marker

// dotconf's notices (unknown names, a missing argument) are printed as dotconf
// prints them without a handler; a callback's error stops the loop, which
// then returns 0.
int on_config_error(configfile_t *cf, int, unsigned long, const char *msg)
{
	if (callback_failed)
		return 1;
	fprintf(stderr, "%s:%lu: %s\n", cf->filename, cf->line, msg);
	return 0;
}

bool plain_name_part(const char *s, size_t len)
{
	if (len == 0 || len > 64)
		return false;
	for (size_t i = 0; i < len; i++)
		if (!isalnum(static_cast<unsigned char>(s[i])) && s[i] != '_' && s[i] != '$')
			return false;
	return true;
}

} // namespace

const char *config_path()
{
	const char *path = getenv("MXLEDGER_CONFIG");
	return path ? path : "/etc/orvane.conf";
}

bool read_config(const char *path)
{
	// dotconf would name a missing file itself; the caller's one message
	// says it all.
	FILE *probe = fopen(path, "r");
	if (!probe)
		return false;
	struct stat st;
	bool is_dir = fstat(fileno(probe), &st) == 0 && S_ISDIR(st.st_mode);
	fclose(probe);
	if (is_dir)
		return false;
	callback_failed = false;
	configfile_t *cf =
	        dotconf_create(const_cast<char *>(path), options, nullptr, CASE_INSENSITIVE);
	if (!cf)
		return false;
	cf->errorhandler = on_config_error;
	int ok = dotconf_command_loop(cf);
	dotconf_cleanup(cf);
	return ok != 0;
}

unsigned io_timeout_seconds()
{
	const char *text = config.mysql_io_timeout;
	if (!text)
		return IO_TIMEOUT_DEFAULT;
	unsigned seconds = 0;
	auto [end, ec] = std::from_chars(text, text + strlen(text), seconds);
	if (ec != std::errc() || *end != '\0' || seconds < 1 || seconds > 3600)
		return 0;
	return seconds;
}

int retention_days()
{
	const char *text = config.retention_days;
	if (!text)
		return 0;
	int days = 0;
	auto [end, ec] = std::from_chars(text, text + strlen(text), days);
	if (ec != std::errc() || *end != '\0' || days < 1 || days > 36500)
		return -1;
	return days;
}

bool valid_table_name(const char *name)
{
	if (!name)
		return false;
	const char *dot = strchr(name, '.');
	if (!dot)
		return plain_name_part(name, strlen(name));
	return plain_name_part(name, size_t(dot - name)) &&
	        plain_name_part(dot + 1, strlen(dot + 1));
}

void companion_table(const char *delivery_table, const char *name, char *out)
{
	const char *dot = strchr(delivery_table, '.');
	int db = dot ? int(dot - delivery_table) + 1 : 0;
	snprintf(out, 64 + 1 + 64 + 1, "%.*s%s", db, delivery_table, name);
}
