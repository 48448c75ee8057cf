// Queries of mxledger-web. Each server thread keeps its own connection
// (the client library's handles are not shared between threads) with
// autocommit on, so every query sees the rows committed so far; a query
// is bounded by the server's max_statement_time.
#include "store.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <unordered_map>

#include "servers.h"

namespace {

const server_list *servers;
const char *table, *events;

// Each server thread's connection, closed when the thread ends.
struct thread_connection {
	MYSQL *m = nullptr;
	~thread_connection()
	{
		if (m)
			mysql_close(m);
	}
};
thread_local thread_connection own;
thread_local char error_text[512];

constexpr unsigned CONNECT_SECONDS = 3;
// Seconds a query may run: a search that the indexes cannot serve is cut
// off, not left to hold a server thread.
constexpr const char *STATEMENT_LIMIT = "SET SESSION max_statement_time = 5";

bool connection_lost(unsigned err)
{
	return err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST || err == CR_CONNECTION_ERROR ||
	        err == CR_CONN_HOST_ERROR || err == ER_CONNECTION_KILLED || server_unavailable(err);
}

bool connected()
{
	if (own.m)
		return true;
	for (int i = 0; i < servers->count; i++) {
		connect_failure why;
		own.m = connect_server(
		        &servers->entry[i], CONNECT_SECONDS, error_text, sizeof error_text, &why);
		if (own.m) {
			mysql_autocommit(own.m, 1);
			mysql_set_character_set(own.m, "utf8mb4");
			mysql_query(own.m, STATEMENT_LIMIT); // a server without it runs unbounded
			return true;
		}
	}
	return false;
}

store_status failed(MYSQL_STMT *st)
{
	unsigned err = st ? mysql_stmt_errno(st) : mysql_errno(own.m);
	snprintf(error_text, sizeof error_text, "%s",
	        st ? mysql_stmt_error(st) : mysql_error(own.m));
	if (st)
		mysql_stmt_close(st);
	if (connection_lost(err)) {
		mysql_close(own.m);
		own.m = nullptr;
		return STORE_AWAY;
	}
	return err == ER_STATEMENT_TIMEOUT ? STORE_SLOW : STORE_FAILED;
}

using rows_t = std::vector<std::vector<std::string>>;

// A number the server sent as text (a count, a sum, an hour).
long number(const std::string &text)
{
	return strtol(text.c_str(), nullptr, 10);
}

// Runs `sql` with `params` bound as strings; the result's values as text
// (NULL as ""). Retried once on a fresh connection when the old one had
// gone away while idle.
// A query without parameters (only this program's own numbers in its
// text) goes as text: the server runs it as it would from its client.
store_status run_text(const std::string &sql, rows_t *rows)
{
	if (mysql_real_query(own.m, sql.data(), sql.size()) != 0)
		return failed(nullptr);
	MYSQL_RES *res = mysql_store_result(own.m);
	if (!res)
		return mysql_field_count(own.m) == 0 ? STORE_OK : failed(nullptr);
	unsigned cols = mysql_num_fields(res);
	while (MYSQL_ROW r = mysql_fetch_row(res)) {
		unsigned long *lengths = mysql_fetch_lengths(res);
		std::vector<std::string> row(cols);
		for (unsigned i = 0; i < cols; i++)
			if (r[i])
				row[i].assign(r[i], lengths[i]);
		rows->push_back(std::move(row));
	}
	mysql_free_result(res);
	return STORE_OK;
}

store_status run_once(const std::string &sql, const std::vector<std::string> &params, rows_t *rows)
{
	if (!connected())
		return STORE_AWAY;
	if (params.empty())
		return run_text(sql, rows);
	MYSQL_STMT *st = mysql_stmt_init(own.m);
	if (!st || mysql_stmt_prepare(st, sql.data(), sql.size()) != 0)
		return failed(st);
	std::vector<MYSQL_BIND> in(params.size());
	std::vector<unsigned long> in_length(params.size());
	for (size_t i = 0; i < params.size(); i++) {
		in_length[i] = params[i].size();
		in[i] = MYSQL_BIND{};
		in[i].buffer_type = MYSQL_TYPE_STRING;
		in[i].buffer = const_cast<char *>(params[i].data());
		in[i].buffer_length = params[i].size();
		in[i].length = &in_length[i];
	}
	my_bool update_max = 1;
	mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
	if ((!params.empty() && mysql_stmt_bind_param(st, in.data()) != 0) ||
	        mysql_stmt_execute(st) != 0 || mysql_stmt_store_result(st) != 0)
		return failed(st);
	MYSQL_RES *meta = mysql_stmt_result_metadata(st);
	unsigned cols = meta ? mysql_num_fields(meta) : 0;
	MYSQL_FIELD *fields = meta ? mysql_fetch_fields(meta) : nullptr;
	std::vector<std::string> buffer(cols);
	std::vector<MYSQL_BIND> out(cols);
	std::vector<unsigned long> out_length(cols);
	std::vector<my_bool> is_null(cols);
	for (unsigned i = 0; i < cols; i++) {
		buffer[i].resize(fields[i].max_length + 64);
		out[i] = MYSQL_BIND{};
		out[i].buffer_type = MYSQL_TYPE_STRING;
		out[i].buffer = buffer[i].data();
		out[i].buffer_length = buffer[i].size();
		out[i].length = &out_length[i];
		out[i].is_null = &is_null[i];
	}
	if (cols > 0 && mysql_stmt_bind_result(st, out.data()) != 0) {
		mysql_free_result(meta);
		return failed(st);
	}
	int f;
	while ((f = mysql_stmt_fetch(st)) == 0 || f == MYSQL_DATA_TRUNCATED) {
		std::vector<std::string> row(cols);
		for (unsigned i = 0; i < cols; i++)
			if (!is_null[i])
				row[i].assign(buffer[i].data(),
				        std::min(out_length[i], out[i].buffer_length));
		rows->push_back(std::move(row));
	}
	if (meta)
		mysql_free_result(meta);
	if (f != MYSQL_NO_DATA)
		return failed(st);
	mysql_stmt_close(st);
	return STORE_OK;
}

store_status run(const std::string &sql, const std::vector<std::string> &params, rows_t *rows)
{
	bool had_connection = own.m != nullptr;
	store_status s = run_once(sql, params, rows);
	if (s == STORE_AWAY && had_connection) {
		rows->clear();
		s = run_once(sql, params, rows);
	}
	return s;
}

const char *const LINE_COLUMNS =
        "d.row_id, d.time_stamp, d.msg_id_text, d.delivery_id_text, "
        "CONCAT_WS('@', d.sender_user, d.sender_domain), "
        "CONCAT_WS('@', d.delivery_user, d.delivery_domain), d.bytes, d.delivery_success";

message_line line_of(const std::vector<std::string> &row)
{
	return message_line{row[0], row[1], row[2], row[3], row[4], row[5], row[6], row[7], ""};
}

// The row_ids that a searched text finds, as a derived table: a UNION of
// branches, each of which reads only the newest rows it needs in the
// order of an index of its own (the index's columns, then row_id), so
// that a domain of a million messages costs no more than one of ten.
std::string hits_of(const search_request &r, std::vector<std::string> *params)
{
	std::string t = table, newest = std::to_string((r.page + 1) * PAGE_ROWS + 1);
	auto branch = [&](const std::string &where, std::initializer_list<std::string> values) {
		params->insert(params->end(), values);
		params->insert(
		        params->end(), {std::to_string(r.from), std::to_string(r.to), newest});
		return "(SELECT row_id FROM " + t + " WHERE " + where +
		        " AND time_stamp >= ? AND time_stamp < ? ORDER BY row_id DESC LIMIT ?)";
	};
	std::string sql;
	switch (r.kind) {
	case SEARCH_ALL:
		return "";
	case SEARCH_MESSAGE_ID:
		return branch("msg_id_text = ?", {r.q});
	// One branch after the other: each adds its parameters in turn.
	case SEARCH_ADDRESS:
		sql = branch("sender_domain = ? AND sender_user = ?", {r.domain, r.user});
		sql += " UNION " +
		        branch("delivery_domain = ? AND delivery_user = ?", {r.domain, r.user});
		sql += " UNION " + branch("msg_id_text = CONCAT('<', ?, '>')", {r.q});
		if (events) {
			sql += " UNION (SELECT delivery_row FROM " + std::string(events) +
			        " WHERE recipient = ? ORDER BY delivery_row DESC LIMIT ?)";
			params->insert(params->end(), {r.q, newest});
		}
		return sql;
	case SEARCH_WORD:
		sql = branch("sender_domain = ?", {r.q});
		sql += " UNION " + branch("delivery_domain = ?", {r.q});
		sql += " UNION " + branch("delivery_id_text = ?", {r.q});
		return sql;
	}
	return "";
}

// Each line's outcome, from the events of the lines in one query.
store_status add_outcomes(std::vector<message_line> *lines)
{
	if (!events || lines->empty()) {
		for (message_line &m : *lines)
			m.outcome = message_outcome({}, m.success);
		return STORE_OK;
	}
	std::string sql = "SELECT delivery_row, recipient, status FROM " + std::string(events) +
	        " WHERE delivery_row IN (";
	std::vector<std::string> params;
	for (const message_line &m : *lines) {
		sql += params.empty() ? "?" : ", ?";
		params.push_back(m.row_id);
	}
	sql += ") ORDER BY event_id";
	rows_t rows;
	store_status s = run(sql, params, &rows);
	if (s != STORE_OK)
		return s;
	for (message_line &m : *lines) {
		std::vector<attempt> attempts;
		for (const auto &row : rows)
			if (row[0] == m.row_id)
				attempts.push_back(attempt{row[1], row[2]});
		m.outcome = message_outcome(attempts, m.success);
	}
	return STORE_OK;
}

} // namespace

void store_setup(const server_list *list, const char *delivery, const char *event_table)
{
	servers = list;
	table = delivery;
	events = event_table;
}

const char *store_error()
{
	return error_text;
}

store_status find_messages(const search_request &r, std::vector<message_line> *lines, bool *more)
{
	std::vector<std::string> params;
	std::string hits = hits_of(r, &params);
	std::string sql = "SELECT " + std::string(LINE_COLUMNS) + " FROM ";
	sql += hits.empty() ? std::string(table) + " d"
	                    : "(" + hits + ") hit JOIN " + table + " d ON d.row_id = hit.row_id";
	// Rows are made as their messages come: row_id is the order of time
	// within a search's hits. Without a text, the time index (which ends
	// in row_id) read backwards serves any date range at once.
	sql += " WHERE d.time_stamp >= ? AND d.time_stamp < ? ORDER BY ";
	sql += hits.empty() ? "d.time_stamp DESC, d.row_id DESC" : "d.row_id DESC";
	sql += " LIMIT ? OFFSET ?";
	params.insert(params.end(),
	        {std::to_string(r.from), std::to_string(r.to), std::to_string(PAGE_ROWS + 1),
	                std::to_string(r.page * PAGE_ROWS)});
	rows_t rows;
	store_status s = run(sql, params, &rows);
	if (s != STORE_OK)
		return s;
	*more = rows.size() > size_t(PAGE_ROWS);
	if (*more)
		rows.pop_back();
	for (const auto &row : rows)
		lines->push_back(line_of(row));
	return add_outcomes(lines);
}

store_status read_message(unsigned long long row_id, message_line *m, std::vector<event_line> *list)
{
	rows_t rows;
	store_status s = run(
	        "SELECT " + std::string(LINE_COLUMNS) + " FROM " + table + " d WHERE d.row_id = ?",
	        {std::to_string(row_id)}, &rows);
	if (s != STORE_OK)
		return s;
	if (rows.empty())
		return STORE_NOT_FOUND;
	*m = line_of(rows[0]);
	std::vector<message_line> one = {*m};
	if (events) {
		rows_t found;
		s = run("SELECT log_time, recipient, orig_to, relay, delay, dsn, status, reason FROM " +
		                std::string(events) + " WHERE delivery_row = ? ORDER BY event_id",
		        {m->row_id}, &found);
		if (s != STORE_OK)
			return s;
		for (const auto &e : found)
			list->push_back(event_line{e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7]});
	}
	s = add_outcomes(&one);
	m->outcome = one[0].outcome;
	return s;
}

namespace {

// The ten largest of `all` by `more`'s measure, largest first.
std::vector<domain_count> top_ten(
        std::vector<domain_count> all, bool (*more)(const domain_count &, const domain_count &))
{
	size_t n = std::min<size_t>(10, all.size());
	std::partial_sort(all.begin(), all.begin() + long(n), all.end(), more);
	all.resize(n);
	return all;
}

bool more_messages(const domain_count &a, const domain_count &b)
{
	return a.messages != b.messages ? a.messages > b.messages : a.domain < b.domain;
}

bool more_bytes(const domain_count &a, const domain_count &b)
{
	return a.bytes != b.bytes ? a.bytes > b.bytes : a.domain < b.domain;
}

// Adds a message of `bytes` to `domain`'s line in `lines`.
void count_domain(std::unordered_map<std::string, domain_count> &lines, const std::string &domain,
        double bytes)
{
	domain_count &d = lines[domain];
	d.domain = domain;
	d.messages++;
	d.bytes += bytes;
}

std::vector<domain_count> values_of(const std::unordered_map<std::string, domain_count> &lines)
{
	std::vector<domain_count> v;
	v.reserve(lines.size());
	for (const auto &l : lines)
		v.push_back(l.second);
	return v;
}

} // namespace

store_status read_overview(overview_data *o)
{
	std::string t = table;
	std::string day_start = std::to_string(o->day_start), day_end = std::to_string(o->day_end);
	rows_t rows;
	// Hours from a midnight: plain arithmetic on the time index alone,
	// which the server does fast; ORDER BY NULL spares it sorting groups.
	store_status s = run("SELECT (time_stamp - " + day_start +
	                ") DIV 3600 h, COUNT(*), SUM(delivery_success = 'yes') FROM " + t +
	                " WHERE time_stamp >= " + day_start + " AND time_stamp < " + day_end +
	                " GROUP BY h ORDER BY NULL",
	        {}, &rows);
	if (s != STORE_OK)
		return s;
	for (const auto &row : rows) {
		int h = int(number(row[0]));
		if (h >= 0 && h < 24)
			o->hour[h] = count_pair{number(row[1]), number(row[2])};
	}
	// The month by hours from its first midnight, each hour then given to
	// its local day here: a clock change moves midnights by whole hours.
	rows.clear();
	std::string month_start = std::to_string(o->month_start);
	s = run("SELECT (time_stamp - " + month_start +
	                ") DIV 3600 h, COUNT(*), SUM(delivery_success = 'yes') FROM " + t +
	                " WHERE time_stamp >= " + month_start + " AND time_stamp < " +
	                std::to_string(o->month_end) + " GROUP BY h ORDER BY NULL",
	        {}, &rows);
	if (s != STORE_OK)
		return s;
	for (const auto &row : rows) {
		time_t at = time_t(o->month_start + number(row[0]) * 3600);
		struct tm local;
		localtime_r(&at, &local);
		int d = local.tm_mday;
		if (d >= 1 && d <= o->month_days) {
			o->day[d - 1].total += number(row[1]);
			o->day[d - 1].delivered += number(row[2]);
		}
	}
	// The day's top domains: its rows read once, counted here both ways
	// for both sides (four GROUP BYs would read them four times).
	rows.clear();
	s = run("SELECT sender_domain, delivery_domain, bytes FROM " + t +
	                " WHERE time_stamp >= " + day_start + " AND time_stamp < " + day_end,
	        {}, &rows);
	if (s != STORE_OK)
		return s;
	std::unordered_map<std::string, domain_count> senders, recipients;
	for (const auto &row : rows) {
		double bytes = strtod(row[2].c_str(), nullptr);
		if (!row[0].empty())
			count_domain(senders, row[0], bytes);
		if (!row[1].empty())
			count_domain(recipients, row[1], bytes);
	}
	o->senders_by_count = top_ten(values_of(senders), more_messages);
	o->senders_by_bytes = top_ten(values_of(senders), more_bytes);
	o->recipients_by_count = top_ten(values_of(recipients), more_messages);
	o->recipients_by_bytes = top_ten(values_of(recipients), more_bytes);
	return STORE_OK;
}
