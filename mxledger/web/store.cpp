// Queries of mxledger-web. The server threads share a few connections
// (the client library's handles are used by one thread at a time): a
// request takes one when it first needs the database and gives it back
// once it has been answered. They have autocommit on, so every query sees
// the rows committed so far; a query is bounded by the server's
// max_statement_time.
#include "store.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <errmsg.h>
#include <map>
#include <mutex>
#include <mysql.h>
#include <mysqld_error.h>
#include <set>
#include <unordered_map>

#include "config.h"
#include "ledger.h"
#include "servers.h"

namespace {

const server_list *servers;
// The MTAs read: one without a fleet (its name ""), else each web_mta line.
mta_tables mtas[WEB_MTA_MAX];
int mta_count;
bool fleet;
// The tables of the MTA that the request in hand reads now (use_mta).
thread_local const char *table, *events, *summary, *hours;

void use_mta(int i)
{
	table = mtas[i].table;
	events = mtas[i].events;
	summary = mtas[i].summary;
	hours = mtas[i].hours;
}

// The connections: far fewer than the server threads, which are many so
// that slow clients leave threads for the others, and well below a
// server's max_connections (151 by default), which mxledger shares. A
// request waits for one at most POOL_WAIT_SECONDS.
constexpr int POOL_SIZE = 16;
constexpr int POOL_WAIT_SECONDS = 5;
struct connection_pool {
	std::mutex lock;
	std::condition_variable freed;
	MYSQL *handle[POOL_SIZE] = {}; // null: not connected (yet, or any more)
	bool taken[POOL_SIZE] = {};
};
connection_pool pool;
thread_local int own_slot = -1; // the slot of the request in hand; -1: none

// The connection of the request in hand (null until it is connected).
MYSQL *&own()
{
	return pool.handle[own_slot];
}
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

// Takes a free slot for the request in hand. False when every one stayed
// taken for POOL_WAIT_SECONDS.
bool take_slot()
{
	std::unique_lock<std::mutex> hold(pool.lock);
	auto free_slot = [] { return std::find(pool.taken, pool.taken + POOL_SIZE, false); };
	if (!pool.freed.wait_for(hold, std::chrono::seconds(POOL_WAIT_SECONDS),
	            [&] { return free_slot() != pool.taken + POOL_SIZE; })) {
		snprintf(error_text, sizeof error_text,
		        "all %d database connections stayed busy for %d seconds", POOL_SIZE,
		        POOL_WAIT_SECONDS);
		return false;
	}
	own_slot = int(free_slot() - pool.taken);
	pool.taken[own_slot] = true;
	return true;
}

bool connected()
{
	if (own_slot < 0 && !take_slot())
		return false;
	if (own())
		return true;
	for (int i = 0; i < servers->count; i++) {
		connect_failure why;
		own() = connect_server(
		        &servers->entry[i], CONNECT_SECONDS, error_text, sizeof error_text, &why);
		if (own()) {
			mysql_autocommit(own(), 1);
			mysql_set_character_set(own(), "utf8mb4");
			mysql_query(own(), STATEMENT_LIMIT); // a server without it runs unbounded
			return true;
		}
	}
	return false;
}

store_status failed(MYSQL_STMT *st)
{
	unsigned err = st ? mysql_stmt_errno(st) : mysql_errno(own());
	snprintf(error_text, sizeof error_text, "%s",
	        st ? mysql_stmt_error(st) : mysql_error(own()));
	if (st)
		mysql_stmt_close(st);
	if (connection_lost(err)) {
		mysql_close(own());
		own() = nullptr;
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
	if (mysql_real_query(own(), sql.data(), sql.size()) != 0)
		return failed(nullptr);
	MYSQL_RES *res = mysql_store_result(own());
	if (!res)
		return mysql_field_count(own()) == 0 ? STORE_OK : failed(nullptr);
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
	MYSQL_STMT *st = mysql_stmt_init(own());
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
	bool had_connection = own_slot >= 0 && own() != nullptr;
	store_status s = run_once(sql, params, rows);
	if (s == STORE_AWAY && had_connection) {
		rows->clear();
		s = run_once(sql, params, rows);
	}
	return s;
}

std::string number_text(long long n)
{
	return std::to_string(n);
}

// The columns of a message line: the delivery row, and its summary's log
// time and outcome where there is one.
std::string line_columns()
{
	std::string c = "d.row_id, d.time_stamp, d.msg_id_text, d.delivery_id_text, "
	                "CONCAT_WS('@', d.sender_user, d.sender_domain), "
	                "CONCAT_WS('@', d.delivery_user, d.delivery_domain), d.bytes, "
	                "d.delivery_success";
	return c + (summary ? ", s.logged_at, s.outcome" : ", NULL, NULL");
}

std::string line_source(const std::string &first)
{
	std::string from = first;
	if (summary)
		from += " LEFT JOIN " + std::string(summary) + " s ON s.delivery_row = d.row_id";
	return from;
}

message_line line_of(const std::vector<std::string> &row)
{
	message_line m{row[0], row[1], row[2], row[3], row[4], row[5], row[6], row[7], row[8],
	        row[9], "", "", ""};
	return m;
}

// `text` for LIKE: its % and _ and the escape character itself escaped
// with !, then "%" for anything after it.
std::string starting_with(std::string_view text)
{
	std::string p;
	for (char c : text) {
		if (c == '%' || c == '_' || c == '!')
			p += '!';
		p += c;
	}
	return p + "%";
}

std::string reversed(std::string_view text)
{
	return std::string(text.rbegin(), text.rend());
}

// What one search asks of the rows, ready to be added to each branch.
struct search_plan {
	const search_request *r;
	bool dated;
	std::string lo, hi; // the date range's rows, when dated
	std::string limit; // rows each branch gives at most
	std::string below; // only rows below this one (the CSV's batches); "" for all
	std::string floor; // only rows from this one on (a slice of the newest); "" for all
};

// One branch of a search: the newest `limit` rows whose `cond` holds, of
// the rows that `row` (d.row_id, e.delivery_row or s.delivery_row) names
// in `from`, each once, with the date range and the outcomes of the
// search. `params` gets the branch's parameters in order.
struct branch_builder {
	const search_plan *plan;
	std::vector<std::string> *params;
	std::string sql;

	// `d`, `e` or `s`: the table the branch reads first.
	void add(char first, const std::string &cond, std::initializer_list<std::string> values)
	{
		const search_request &r = *plan->r;
		std::string row = first == 'd' ? "d.row_id"
		        : first == 'e'         ? "e.delivery_row"
		                               : "s.delivery_row";
		bool need_s = summary && (plan->dated || r.outcomes);
		bool need_d = !summary && (plan->dated || r.outcomes) && first != 'd';
		std::string from = first == 'd' ? std::string(table) + " d"
		        : first == 'e'          ? std::string(events) + " e"
		                                : std::string(summary) + " s";
		if (need_s && first != 's')
			from += " JOIN " + std::string(summary) + " s ON s.delivery_row = " + row;
		if (need_d)
			from += " JOIN " + std::string(table) + " d ON d.row_id = " + row;
		params->insert(params->end(), values);
		std::string where = "(" + cond + ")";
		if (plan->dated) {
			where += " AND " + row + " BETWEEN ? AND ?";
			params->insert(params->end(), {plan->lo, plan->hi});
			where += summary ? " AND s.logged_at >= ? AND s.logged_at < ?"
			                 : " AND d.time_stamp >= ? AND d.time_stamp < ?";
			params->insert(params->end(), {number_text(r.from), number_text(r.to)});
		}
		if (!plan->below.empty()) {
			where += " AND " + row + " < ?";
			params->push_back(plan->below);
		}
		if (!plan->floor.empty()) {
			where += " AND " + row + " >= ?";
			params->push_back(plan->floor);
		}
		if (r.outcomes)
			where += " AND " + outcome_condition(r.outcomes);
		if (!sql.empty())
			sql += " UNION ";
		// An address may have several attempts of one message: each
		// message counts once towards the limit.
		sql += "(SELECT " + row + " AS row_id FROM " + from + " WHERE " + where +
		        (first == 'e' ? " GROUP BY " + row : std::string()) + " ORDER BY " + row +
		        " DESC LIMIT ?)";
		params->push_back(plan->limit);
	}

	// The outcomes of `bits` as a condition: on the summary's outcome, or
	// without it on the delivery table's "yes" and "no".
	static std::string outcome_condition(int bits)
	{
		if (!summary) {
			std::string c;
			if (bits & OUTCOME_DELIVERED)
				c += " OR d.delivery_success = 'yes'";
			if (bits &
			        (OUTCOME_NOT_DELIVERED | OUTCOME_DEFERRED | OUTCOME_BOUNCED |
			                OUTCOME_EXPIRED))
				c += " OR d.delivery_success = 'no'";
			if (bits & OUTCOME_PENDING)
				c += " OR d.delivery_success IS NULL";
			return "(" + c.substr(4) + ")";
		}
		std::string c;
		for (int bit = 1; bit <= OUTCOME_PENDING; bit <<= 1)
			if (bits & bit)
				c += std::string(c.empty() ? "" : ", ") + "'" + outcome_name(bit) +
				        "'";
		return "s.outcome IN (" + c + ")";
	}
};

// The subdomains of a searched domain that the tables hold, each side's
// written backwards, read in one query by a loose scan of their indexes:
// each can then be a branch in the order of its index. More than
// SUBDOMAINS_MAX of one side leave that side to one LIKE branch, which
// sorts its rows.
constexpr size_t SUBDOMAINS_MAX = 20;
struct subdomain_lists {
	std::vector<std::string> side[3]; // sender, recipient, attempt
};

// The query of find_subdomains, its parameters added to `params`.
std::string subdomains_sql(const std::string &domain, std::vector<std::string> *params)
{
	std::string below = starting_with(reversed(domain) + "."),
	            limit = std::to_string(SUBDOMAINS_MAX + 1);
	std::string t = table;
	std::string sql = "(SELECT 0, sender_domain_reversed FROM " + t +
	        " WHERE sender_domain_reversed LIKE ? ESCAPE '!' GROUP BY sender_domain_reversed LIMIT " +
	        limit + ") UNION ALL (SELECT 1, delivery_domain_reversed FROM " + t +
	        " WHERE delivery_domain_reversed LIKE ? ESCAPE '!' GROUP BY delivery_domain_reversed "
	        "LIMIT " +
	        limit + ")";
	params->insert(params->end(), {below, below});
	if (events) {
		sql += " UNION ALL (SELECT 2, recipient_domain_reversed FROM " +
		        std::string(events) +
		        " WHERE recipient_domain_reversed LIKE ? ESCAPE '!' GROUP BY "
		        "recipient_domain_reversed LIMIT " +
		        limit + ")";
		params->push_back(below);
	}
	return sql;
}

store_status find_subdomains(const std::string &domain, subdomain_lists *l)
{
	std::vector<std::string> params;
	std::string sql = subdomains_sql(domain, &params);
	rows_t rows;
	store_status s = run(sql, params, &rows);
	for (const auto &row : rows)
		l->side[number(row[0])].push_back(row[1]);
	return s;
}

// The branches of an address's domain: the domain itself and its
// subdomains, each in the order of its index, or, with many of them, all
// at once ("ten.elpmaxe." begins their names written backwards).
void domain_branches(branch_builder &b, search_side side, const std::string &domain,
        const subdomain_lists *subdomains)
{
	std::string back = reversed(domain), below = starting_with(back + ".");
	const struct {
		bool searched;
		char from;
		const char *column;
	} sides[3] = {{side != SIDE_RECIPIENT, 'd', "d.sender_domain_reversed"},
	        {side != SIDE_SENDER, 'd', "d.delivery_domain_reversed"},
	        {side != SIDE_SENDER && events != nullptr, 'e', "e.recipient_domain_reversed"}};
	for (int i = 0; i < 3; i++) {
		if (!sides[i].searched)
			continue;
		std::string column = sides[i].column;
		b.add(sides[i].from, column + " = ?", {back});
		if (!subdomains)
			continue;
		const std::vector<std::string> &names = subdomains->side[i];
		if (names.size() > SUBDOMAINS_MAX)
			b.add(sides[i].from, column + " LIKE ? ESCAPE '!'", {below});
		else
			for (const std::string &name : names)
				b.add(sides[i].from, column + " = ?", {name});
	}
}

// The row_ids that a search finds, as a derived table: a UNION of
// branches, each of which reads only the newest rows it needs in the
// order of an index of its own (the index's columns, then row_id), so
// that a domain of a million messages costs no more than one of ten.
// Empty for the latest messages of any kind.
std::string hits_of(const search_plan &plan, const subdomain_lists *subdomains,
        std::vector<std::string> *params)
{
	const search_request &r = *plan.r;
	branch_builder b{&plan, params, ""};
	bool senders = r.side != SIDE_RECIPIENT, recipients = r.side != SIDE_SENDER;
	switch (r.kind) {
	case SEARCH_ALL:
		// One outcome at a time, each in the order of its index.
		if (summary && r.outcomes)
			for (int bit = 1; bit <= OUTCOME_PENDING; bit <<= 1)
				if (r.outcomes & bit)
					b.add('s',
					        std::string("s.outcome = '") + outcome_name(bit) +
					                "'",
					        {});
		break;
	case SEARCH_MESSAGE_ID:
		b.add('d', "d.msg_id_text LIKE ? ESCAPE '!'", {starting_with(r.q)});
		break;
	case SEARCH_ADDRESS:
		if (senders)
			b.add('d', "d.sender_domain = ? AND d.sender_user = ?", {r.domain, r.user});
		if (recipients) {
			b.add('d', "d.delivery_domain = ? AND d.delivery_user = ?",
			        {r.domain, r.user});
			if (events)
				b.add('e', "e.recipient = ?", {r.q});
		}
		b.add('d', "d.msg_id_text = ?", {"<" + r.q + ">"});
		break;
	case SEARCH_ADDRESS_START:
		if (senders)
			b.add('d', "d.sender_user = ? AND d.sender_domain LIKE ? ESCAPE '!'",
			        {r.user, starting_with(r.domain)});
		if (recipients) {
			b.add('d', "d.delivery_user = ? AND d.delivery_domain LIKE ? ESCAPE '!'",
			        {r.user, starting_with(r.domain)});
			if (events)
				b.add('e', "e.recipient LIKE ? ESCAPE '!'", {starting_with(r.q)});
		}
		b.add('d', "d.msg_id_text LIKE ? ESCAPE '!'", {starting_with("<" + r.q)});
		break;
	case SEARCH_LOCAL_PART:
		if (senders)
			b.add('d', "d.sender_user = ?", {r.user});
		if (recipients) {
			b.add('d', "d.delivery_user = ?", {r.user});
			if (events)
				b.add('e', "e.recipient LIKE ? ESCAPE '!'", {starting_with(r.q)});
		}
		break;
	case SEARCH_DOMAIN:
		domain_branches(b, r.side, r.domain, subdomains);
		break;
	case SEARCH_WORD:
		if (senders)
			b.add('d', "d.sender_user LIKE ? ESCAPE '!'", {starting_with(r.q)});
		if (recipients) {
			b.add('d', "d.delivery_user LIKE ? ESCAPE '!'", {starting_with(r.q)});
			if (events)
				b.add('e', "e.recipient LIKE ? ESCAPE '!'", {starting_with(r.q)});
		}
		// A domain, with its subdomains when it has a dot (not every
		// domain under "com"); a queue ID or the start of a message-id
		// written without its bracket.
		domain_branches(b, r.side, r.q, subdomains);
		b.add('d', "d.delivery_id_text LIKE ? ESCAPE '!'", {starting_with(r.q)});
		b.add('d', "d.msg_id_text LIKE ? ESCAPE '!'", {starting_with("<" + r.q)});
		break;
	}
	return b.sql;
}

// The query of date_rows: the first and last row of the range.
std::string date_rows_sql(const search_request &r)
{
	std::string t = summary ? summary : table, row = summary ? "delivery_row" : "row_id",
	            at = summary ? "logged_at" : "time_stamp";
	std::string from = number_text(r.from), to = number_text(r.to);
	return "SELECT (SELECT MIN(" + row + ") FROM " + t + " WHERE " + at + "= (SELECT MIN(" +
	        at + ") FROM " + t + " WHERE " + at + " >= " + from + ")), (SELECT MAX(" + row +
	        ") FROM " + t + " WHERE " + at + " = (SELECT MAX(" + at + ") FROM " + t +
	        " WHERE " + at + " < " + to + "))";
}

// The range of date_rows_sql's answer, `lo` and `hi`, in `plan`.
void take_date_rows(const std::string &lo, const std::string &hi, search_plan *plan, bool *any)
{
	*any = !lo.empty() && !hi.empty();
	plan->lo = lo;
	plan->hi = hi;
	// A log read out of order: the range holds the rows between the two.
	if (*any &&
	        strtoull(plan->lo.c_str(), nullptr, 10) > strtoull(plan->hi.c_str(), nullptr, 10))
		std::swap(plan->lo, plan->hi);
}

// The rows of the search's date range: from the first message logged at
// or after its start to the last logged before its end. Rows are made as
// their messages are logged, so the range is one of row numbers, which
// every index ends in. False in `*any` when no message is in it.
store_status date_rows(const search_request &r, search_plan *plan, bool *any)
{
	*any = true;
	plan->dated = r.dated;
	if (!r.dated)
		return STORE_OK;
	rows_t rows;
	store_status s = run(date_rows_sql(r), {}, &rows);
	if (s != STORE_OK)
		return s;
	if (rows.empty()) {
		*any = false;
		return STORE_OK;
	}
	take_date_rows(rows[0][0], rows[0][1], plan, any);
	return STORE_OK;
}

// The query of add_attempts for `lines` ("" when none needs one): their
// attempts, each row the line's row, recipient, status, DSN, reason and
// the attempt's number.
std::string attempts_sql(const std::vector<message_line *> &lines)
{
	// The rows' numbers come from the table (digits only): the list is
	// written out as numbers, which the server looks up by its index.
	std::string in;
	for (const message_line *m : lines)
		if (m->outcome != "delivered")
			in += (in.empty() ? "" : ", ") +
			        std::to_string(strtoull(m->row_id.c_str(), nullptr, 10));
	if (!events || in.empty())
		return "";
	return "SELECT delivery_row, recipient, status, dsn, reason, event_id FROM " +
	        std::string(events) + " WHERE delivery_row IN (" + in + ")";
}

// The outcomes and reasons of `lines` from their attempts, `rows` (in any
// order).
void take_attempts(const std::vector<message_line *> &lines, rows_t rows)
{
	auto id = [](const std::vector<std::string> &row, size_t k) {
		return strtoull(row[k].c_str(), nullptr, 10);
	};
	std::sort(rows.begin(), rows.end(), [&](const auto &x, const auto &y) {
		return std::pair(id(x, 0), id(x, 5)) < std::pair(id(y, 0), id(y, 5));
	});
	for (message_line *m : lines) {
		unsigned long long row = strtoull(m->row_id.c_str(), nullptr, 10);
		auto first = std::lower_bound(rows.begin(), rows.end(), row,
		        [&](const std::vector<std::string> &r, unsigned long long want) {
			        return id(r, 0) < want;
		        });
		std::vector<attempt> attempts;
		const std::vector<std::string> *last = nullptr;
		for (auto r = first; r != rows.end() && id(*r, 0) == row; ++r) {
			attempts.push_back(attempt{(*r)[1], (*r)[2]});
			if ((*r)[2] != "notice")
				last = &*r;
		}
		if (m->outcome.empty())
			m->outcome = message_outcome(attempts, m->success);
		if (m->outcome != "delivered" && last)
			m->reason = short_reason((*last)[3], (*last)[4]);
	}
}

// Each line's outcome (where the summary has none) and, for a message
// not delivered, the short reason of its last attempt: from the events
// of the lines, in one query.
store_status add_attempts(std::vector<message_line> *lines)
{
	std::vector<message_line *> all;
	for (message_line &m : *lines)
		all.push_back(&m);
	std::string sql = attempts_sql(all);
	rows_t rows;
	store_status s = sql.empty() ? STORE_OK : run(sql, {}, &rows);
	if (s == STORE_OK)
		take_attempts(all, std::move(rows));
	return s;
}

// The query of page_rows, its parameters added to `params`; each row's
// columns those of a line, then `extra`'s.
std::string page_sql(const search_plan &plan, const subdomain_lists *subdomains, long long skip,
        int count, const std::string &extra, std::vector<std::string> *params)
{
	const search_request &r = *plan.r;
	std::string hits = hits_of(plan, subdomains, params);
	std::string sql = "SELECT " + line_columns() + extra + " FROM ";
	if (hits.empty()) {
		// The latest messages: the delivery table read backwards, within
		// the date range's rows.
		sql += line_source(std::string(table) + " d") + " WHERE 1";
		if (plan.dated) {
			sql += " AND d.row_id BETWEEN ? AND ?";
			params->insert(params->end(), {plan.lo, plan.hi});
			sql += summary ? " AND s.logged_at >= ? AND s.logged_at < ?"
			               : " AND d.time_stamp >= ? AND d.time_stamp < ?";
			params->insert(params->end(), {number_text(r.from), number_text(r.to)});
		}
		if (!plan.below.empty()) {
			sql += " AND d.row_id < ?";
			params->push_back(plan.below);
		}
		if (r.outcomes)
			sql += " AND " + branch_builder::outcome_condition(r.outcomes);
	} else {
		sql += line_source("(" + hits + ") hit JOIN " + std::string(table) +
		        " d ON d.row_id = hit.row_id");
	}
	sql += " ORDER BY d.row_id DESC LIMIT ? OFFSET ?";
	params->insert(params->end(), {number_text(count + 1), number_text(skip)});
	return sql;
}

// The rows of one page of a search: `count` + 1 of them from the `skip`th
// on, newest first, with the line's columns.
store_status page_rows(const search_plan &plan, const subdomain_lists *subdomains, long long skip,
        int count, rows_t *rows)
{
	std::vector<std::string> params;
	std::string sql = page_sql(plan, subdomains, skip, count, "", &params);
	return run(sql, params, rows);
}

// The rows a search can find lie between `*bottom` and `*top`: the date
// range's, below the CSV's batch, else the table's. False in `*any` when
// the table is empty.
store_status row_span(
        const search_plan &plan, unsigned long long *bottom, unsigned long long *top, bool *any)
{
	*any = true;
	*bottom = plan.dated ? strtoull(plan.lo.c_str(), nullptr, 10) : 0;
	if (plan.dated) {
		*top = strtoull(plan.hi.c_str(), nullptr, 10);
	} else {
		rows_t rows;
		store_status s = run("SELECT MAX(row_id) FROM " + std::string(table), {}, &rows);
		if (s != STORE_OK)
			return s;
		*any = !rows.empty() && !rows[0][0].empty();
		*top = *any ? strtoull(rows[0][0].c_str(), nullptr, 10) : 0;
	}
	if (!plan.below.empty())
		*top = std::min(*top, strtoull(plan.below.c_str(), nullptr, 10) - 1);
	return STORE_OK;
}

// A search by an outcome reads the newest rows first, in slices of the
// row numbers that widen until a page is full. The outcome is in none of
// the branches' indexes: without slices, a branch whose rows mostly have
// another outcome (a big domain's subdomain with no bounce) would read
// all of its rows in the range while another branch fills the page from
// the newest few.
constexpr unsigned long long FIRST_SLICE = 16384, SLICE_GROWTH = 8;

// The domain whose subdomains a search looks for: a domain's, or a word's
// with a dot (not every domain under "com"); "" for none.
std::string searched_domain(const search_request &r)
{
	return r.kind == SEARCH_DOMAIN                                        ? r.domain
	        : r.kind == SEARCH_WORD && r.q.find('.') != std::string::npos ? r.q
	                                                                      : "";
}

// The lines of a search: `count` of them from the `skip`th on, newest first.
store_status search_lines(
        search_plan &plan, long long skip, int count, std::vector<message_line> *lines, bool *more)
{
	const search_request &r = *plan.r;
	plan.limit = number_text(skip + count + 1);
	// A domain's subdomains (of a word, only one with a dot: not every
	// domain under "com").
	subdomain_lists found, *subdomains = nullptr;
	std::string domain = searched_domain(r);
	if (!domain.empty()) {
		store_status s = find_subdomains(domain, &found);
		if (s != STORE_OK)
			return s;
		subdomains = &found;
	}
	// The latest of an outcome read its own index, and need no slices.
	bool sliced = r.outcomes && r.kind != SEARCH_ALL;
	unsigned long long bottom = 0, top = 0;
	if (sliced) {
		bool any;
		store_status s = row_span(plan, &bottom, &top, &any);
		if (s != STORE_OK || !any)
			return s;
	}
	unsigned long long span = top > bottom ? top - bottom : 0;
	rows_t rows;
	for (unsigned long long width = FIRST_SLICE;;) {
		plan.floor = sliced && width <= span ? std::to_string(top - width + 1) : "";
		rows.clear();
		store_status s = page_rows(plan, subdomains, skip, count, &rows);
		if (s != STORE_OK)
			return s;
		// A slice that fills the page holds its newest rows.
		if (plan.floor.empty() || rows.size() > size_t(count))
			break;
		// Wider each time; past the span, the whole of it.
		width = width > span / SLICE_GROWTH ? ~0ULL : width * SLICE_GROWTH;
	}
	*more = rows.size() > size_t(count);
	if (*more)
		rows.pop_back();
	for (const auto &row : rows)
		lines->push_back(line_of(row));
	return add_attempts(lines);
}

} // namespace

void store_setup(const server_list *list, const mta_tables *list_of_mtas, int count, bool is_fleet)
{
	servers = list;
	mta_count = std::min(count, WEB_MTA_MAX);
	std::copy(list_of_mtas, list_of_mtas + mta_count, mtas);
	fleet = is_fleet;
}

bool store_has_log_times()
{
	return mtas[0].summary != nullptr;
}

bool store_is_fleet()
{
	return fleet;
}

int store_mta_count()
{
	return mta_count;
}

const char *store_mta_name(int i)
{
	return mtas[i].name;
}

int store_mta_index(std::string_view name)
{
	for (int i = 0; i < mta_count; i++)
		if (name == mtas[i].name)
			return i;
	return -1;
}

void store_release()
{
	if (own_slot < 0)
		return;
	{
		std::lock_guard<std::mutex> hold(pool.lock);
		pool.taken[own_slot] = false;
	}
	own_slot = -1;
	pool.freed.notify_one();
}

const char *store_error()
{
	return error_text;
}

namespace {

// A trace stops after this many hops: a path is a few hops long, and a
// loop that the links cannot tell is cut here.
constexpr size_t TRACE_HOPS_MAX = 50;

// A message on one MTA: its index and row.
struct place {
	int mta;
	unsigned long long row;
	bool operator==(const place &o) const { return mta == o.mta && row == o.row; }
};

// The same question to every MTA of the fleet in one round trip: `part`
// makes MTA i's SELECT (its first column i), each with `params`.
store_status ask_fleet(
        std::string (*part)(int i), const std::vector<std::string> &params, rows_t *rows)
{
	std::string sql;
	std::vector<std::string> all;
	for (int i = 0; i < mta_count; i++) {
		sql += (i ? " UNION ALL (" : "(") + part(i) + ")";
		all.insert(all.end(), params.begin(), params.end());
	}
	return run(sql, all, rows);
}

// The sent attempts that were answered "queued as" the given queue ID:
// the MTA, the row and the message-id of the message they belong to.
std::string handed_over_to(int i)
{
	return "SELECT " + std::to_string(i) + ", e.delivery_row, d.msg_id_text FROM " +
	        std::string(mtas[i].events) + " e JOIN " + mtas[i].table +
	        " d ON d.row_id = e.delivery_row WHERE e.next_queue_id = ? AND e.status = 'sent'";
}

// The messages of a queue ID: the MTA, the row and the message-id.
std::string messages_of_queue_id(int i)
{
	return "SELECT " + std::to_string(i) + ", row_id, msg_id_text FROM " +
	        std::string(mtas[i].table) + " WHERE delivery_id_text = ?";
}

place place_of(const std::vector<std::string> &row)
{
	return place{int(number(row[0])), strtoull(row[1].c_str(), nullptr, 10)};
}

// Of two messages of one queue ID and message-id, the one written later
// (on one MTA; across two, a fixed choice).
bool newer_place(place a, place b)
{
	return std::pair(a.row, a.mta) > std::pair(b.row, b.mta);
}

bool in_trace(const std::vector<place> &placed, place p)
{
	return std::find(placed.begin(), placed.end(), p) != placed.end();
}

std::string hop_name(const message_line &m)
{
	return m.mta + " " + m.queue_id;
}

// The hop before `m`: the one message of another row whose sent attempt
// got `m`'s queue ID, with `m`'s message-id. False in `*found` at the
// trace's start, with a note when the link is there but cannot be taken.
store_status hop_before(const message_line &m, const std::vector<place> &placed, place *before,
        bool *found, std::vector<std::string> *notes)
{
	*found = false;
	rows_t rows;
	store_status s = ask_fleet(handed_over_to, {m.queue_id}, &rows);
	if (s != STORE_OK)
		return s;
	std::vector<place> same;
	bool other_id = false;
	for (const auto &row : rows) {
		if (row[2] != m.msg_id || m.msg_id.empty()) {
			other_id = true;
			continue;
		}
		place p = place_of(row);
		if (!in_trace(same, p))
			same.push_back(p);
	}
	if (same.empty()) {
		if (other_id)
			notes->push_back("A message of another message-id was handed over as " +
			        hop_name(m) + ": it is not linked.");
		return STORE_OK;
	}
	if (same.size() > 1) {
		notes->push_back("Several messages were handed over as " + hop_name(m) +
		        ": the hops before it are not shown.");
		return STORE_OK;
	}
	if (in_trace(placed, same[0])) {
		notes->push_back("The path loops back to " + hop_name(m) + ".");
		return STORE_OK;
	}
	*before = same[0];
	*found = true;
	return STORE_OK;
}

// Reads the hop at `p` into a new hop of `t`.
store_status add_hop(place p, trace *t, std::vector<place> *placed)
{
	hop h;
	store_status s = read_message(p.mta, p.row, &h.m, &h.events);
	if (s != STORE_OK)
		return s;
	t->hops.push_back(std::move(h));
	placed->push_back(p);
	return STORE_OK;
}

// The hops after hop `k`: for each of its sent attempts with a next queue
// ID, the message of that queue ID and the same message-id on an MTA of
// the fleet (of several, postfix having reused the queue ID: the one on
// the way back from this page's hop, else the newest). None: the hop left
// the fleet there.
store_status hops_after(
        size_t k, const std::vector<place> &chain, trace *t, std::vector<place> *placed)
{
	for (size_t e = 0; e < t->hops[k].events.size(); e++) {
		// Copies: adding a hop moves the hops.
		const event_line ev = t->hops[k].events[e];
		const message_line m = t->hops[k].m;
		if (ev.status != "sent" || ev.next_queue_id.empty())
			continue;
		rows_t rows;
		store_status s = ask_fleet(messages_of_queue_id, {ev.next_queue_id}, &rows);
		if (s != STORE_OK)
			return s;
		std::vector<place> same;
		bool other_id = false;
		for (const auto &row : rows)
			if (row[2] == m.msg_id && !m.msg_id.empty())
				same.push_back(place_of(row));
			else
				other_id = true;
		if (same.empty()) {
			if (other_id)
				t->notes.push_back("The message that " + hop_name(m) +
				        " handed over as " + ev.next_queue_id +
				        " has another message-id: it is not linked.");
			continue;
		}
		// Another attempt of this hop went to the same message (two
		// recipients in one transfer): it is linked once.
		bool linked = false;
		for (const place &p : same)
			for (size_t j = 0; j < t->hops.size(); j++)
				if (p == (*placed)[j] && t->hops[j].from == int(k))
					linked = true;
		if (linked)
			continue;
		// Several (a queue ID that came round again with the same
		// message-id): the one on the way back from this page's hop,
		// else the newest.
		place next = same[0];
		for (const place &p : same)
			if (in_trace(chain, p) || (!in_trace(chain, next) && newer_place(p, next)))
				next = p;
		if (in_trace(*placed, next)) {
			t->notes.push_back("The path loops back to " + ev.next_queue_id + ".");
			continue;
		}
		if (t->hops.size() >= TRACE_HOPS_MAX) {
			t->notes.push_back("The path is longer than " +
			        std::to_string(TRACE_HOPS_MAX) + " hops: the rest is not shown.");
			return STORE_OK;
		}
		s = add_hop(next, t, placed);
		if (s != STORE_OK)
			return s;
		t->hops.back().from = int(k);
		t->hops.back().from_event = int(e);
	}
	return STORE_OK;
}

// The lines of `r` on MTA `i`: `count` of them from the `skip`th on,
// newest first, all below row `below` ("" for none), each naming its MTA.
store_status mta_lines(int i, const search_request &r, const std::string &below, long long skip,
        int count, std::vector<message_line> *lines, bool *more)
{
	use_mta(i);
	*more = false;
	search_plan plan{&r, false, "", "", "", below, ""};
	bool any;
	store_status s = date_rows(r, &plan, &any);
	if (s != STORE_OK || !any)
		return s;
	size_t first = lines->size();
	s = search_lines(plan, skip, count, lines, more);
	for (size_t k = first; k < lines->size(); k++)
		(*lines)[k].mta = mtas[i].name;
	return s;
}

// The MTAs that `r` searches: all, or the one it names.
bool searched(const search_request &r, int i)
{
	return r.mta.empty() || r.mta == mtas[i].name;
}

long long line_time(const message_line &m);

// How many lines merging `waiting` newest first gives before an MTA with
// `older` lines runs out: as far as the merge is sure.
long long newest_merged(
        const std::vector<std::deque<message_line>> &waiting, const std::vector<char> &older)
{
	std::vector<size_t> next(waiting.size(), 0);
	for (long long n = 0;; n++) {
		int best = -1;
		for (size_t i = 0; i < waiting.size(); i++) {
			if (next[i] == waiting[i].size()) {
				if (older[i])
					return n;
				continue;
			}
			if (best < 0 ||
			        line_time(waiting[i][next[i]]) >
			                line_time(waiting[size_t(best)][next[size_t(best)]]))
				best = int(i);
		}
		if (best < 0)
			return n;
		next[size_t(best)]++;
	}
}

// Runs MTA by MTA's query of `part` (its parameters added to `params`)
// as one query over all searched MTAs: each row gets its MTA's index
// appended; `part` returns "" for an MTA with nothing to ask.
template <class F> store_status ask_searched(const search_request &r, F part, rows_t *rows)
{
	std::string sql;
	std::vector<std::string> params;
	for (int i = 0; i < mta_count; i++) {
		if (!searched(r, i))
			continue;
		use_mta(i);
		std::string one = part(i, &params);
		if (!one.empty())
			sql += std::string(sql.empty() ? "(" : " UNION ALL (") + one + ")";
	}
	return sql.empty() ? STORE_OK : run(sql, params, rows);
}

// Every searched MTA's newest `each` lines of `r`, newest first, in
// `waiting`, and whether it has older ones: the date ranges, the
// subdomains and the pages of all MTAs each read in one query.
store_status fleet_lines(const search_request &r, int each,
        std::vector<std::deque<message_line>> *waiting, std::vector<char> *older)
{
	std::vector<search_plan> plans(
	        size_t(mta_count), search_plan{&r, r.dated, "", "", "", "", ""});
	std::vector<char> any(size_t(mta_count), 0);
	for (int i = 0; i < mta_count; i++)
		any[size_t(i)] = searched(r, i) && !r.dated;
	rows_t rows;
	store_status s = STORE_OK;
	if (r.dated)
		s = ask_searched(
		        r,
		        [&](int i, std::vector<std::string> *) {
			        return date_rows_sql(r) + ", " + std::to_string(i);
		        },
		        &rows);
	for (const auto &row : rows) {
		size_t i = size_t(number(row[2]));
		bool found;
		take_date_rows(row[0], row[1], &plans[i], &found);
		any[i] = found;
	}
	std::string domain = searched_domain(r);
	std::vector<subdomain_lists> subdomains(static_cast<size_t>(mta_count));
	rows.clear();
	if (s == STORE_OK && !domain.empty())
		s = ask_searched(
		        r,
		        [&](int i, std::vector<std::string> *params) {
			        return any[size_t(i)] ? "SELECT x.*, " + std::to_string(i) +
			                        " FROM (" + subdomains_sql(domain, params) + ") x"
			                              : std::string();
		        },
		        &rows);
	for (const auto &row : rows)
		subdomains[size_t(number(row[2]))].side[number(row[0])].push_back(row[1]);
	// A search by an outcome and a text reads each MTA's newest rows in
	// slices that widen until its page is full, as search_lines does: all
	// MTAs' slices of a round in one query. Each MTA's span of rows: its
	// date range's, else its table's.
	bool sliced = r.outcomes && r.kind != SEARCH_ALL;
	std::vector<unsigned long long> bottom(static_cast<size_t>(mta_count)),
	        top(static_cast<size_t>(mta_count));
	rows.clear();
	if (s == STORE_OK && sliced && !r.dated)
		s = ask_searched(
		        r,
		        [&](int i, std::vector<std::string> *) {
			        return "SELECT MAX(row_id), " + std::to_string(i) + " FROM " +
			                std::string(table);
		        },
		        &rows);
	for (const auto &row : rows) {
		size_t i = size_t(number(row[1]));
		any[i] = !row[0].empty();
		top[i] = strtoull(row[0].c_str(), nullptr, 10);
	}
	for (int i = 0; i < mta_count && r.dated; i++) {
		bottom[size_t(i)] = strtoull(plans[size_t(i)].lo.c_str(), nullptr, 10);
		top[size_t(i)] = strtoull(plans[size_t(i)].hi.c_str(), nullptr, 10);
	}
	// The MTAs share the page: each begins with its share of the slice
	// (none may have a row to read).
	unsigned long long sharing = std::max<long>(std::count(any.begin(), any.end(), 1), 1);
	unsigned long long first_width = std::max<unsigned long long>(FIRST_SLICE / sharing, 1024);
	std::vector<unsigned long long> width(static_cast<size_t>(mta_count), first_width);
	std::vector<char> pending = any;
	while (s == STORE_OK && std::find(pending.begin(), pending.end(), 1) != pending.end()) {
		rows.clear();
		s = ask_searched(
		        r,
		        [&](int i, std::vector<std::string> *params) {
			        size_t k = size_t(i);
			        if (!pending[k])
				        return std::string();
			        unsigned long long span =
			                top[k] > bottom[k] ? top[k] - bottom[k] : 0;
			        plans[k].limit = number_text(each + 1);
			        plans[k].floor = sliced && width[k] <= span
			                ? std::to_string(top[k] - width[k] + 1)
			                : "";
			        return page_sql(plans[k], domain.empty() ? nullptr : &subdomains[k],
			                0, each, ", " + std::to_string(i), params);
		        },
		        &rows);
		// Each MTA's rows, newest first: the union keeps no order.
		std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) {
			return strtoull(a[0].c_str(), nullptr, 10) >
			        strtoull(b[0].c_str(), nullptr, 10);
		});
		// An MTA whose slice fills its lines, or covers its whole span, is
		// done; one whose slice does not may hold older lines below it.
		std::vector<char> partial(static_cast<size_t>(mta_count), 0);
		for (int i = 0; i < mta_count; i++) {
			size_t k = size_t(i);
			if (!pending[k])
				continue;
			std::vector<message_line> lines;
			for (const auto &row : rows)
				if (number(row.back()) == i)
					lines.push_back(line_of(row));
			partial[k] = !plans[k].floor.empty() && lines.size() <= size_t(each);
			(*older)[k] = partial[k] || lines.size() > size_t(each);
			if (lines.size() > size_t(each))
				lines.pop_back();
			for (message_line &m : lines)
				m.mta = mtas[i].name;
			(*waiting)[k].assign(lines.begin(), lines.end());
			pending[k] = 0;
		}
		// The slices are enough once their lines, merged newest first,
		// give `each` before an MTA with older ones runs out; else the
		// partial ones are widened, past the span to the whole of it.
		if (newest_merged(*waiting, *older) >= each)
			break;
		// Only an MTA whose slice ends after the time that the page
		// reaches with the lines known may hold more of it.
		std::vector<long long> times;
		for (const auto &lines : *waiting)
			for (const message_line &m : lines)
				times.push_back(line_time(m));
		std::sort(times.begin(), times.end(), std::greater<long long>());
		long long reached =
		        times.size() >= size_t(each) ? times[size_t(each) - 1] : LLONG_MIN;
		for (int i = 0; i < mta_count; i++) {
			size_t k = size_t(i);
			unsigned long long span = top[k] > bottom[k] ? top[k] - bottom[k] : 0;
			const auto &lines = (*waiting)[k];
			if (partial[k] && (lines.empty() || line_time(lines.back()) >= reached)) {
				width[k] = width[k] > span / SLICE_GROWTH ? ~0ULL
				                                          : width[k] * SLICE_GROWTH;
				pending[k] = 1;
			}
		}
	}
	return s;
}

// add_attempts for lines of every MTA, in one query.
store_status fleet_attempts(const std::vector<message_line *> &lines)
{
	std::vector<std::vector<message_line *>> of(static_cast<size_t>(mta_count));
	for (message_line *m : lines)
		of[size_t(store_mta_index(m->mta))].push_back(m);
	std::string sql;
	for (int i = 0; i < mta_count; i++) {
		use_mta(i);
		std::string one = attempts_sql(of[size_t(i)]);
		if (!one.empty())
			sql += std::string(sql.empty() ? "" : " UNION ALL ") + "(SELECT a.*, " +
			        std::to_string(i) + " FROM (" + one + ") a)";
	}
	rows_t rows;
	store_status s = sql.empty() ? STORE_OK : run(sql, {}, &rows);
	if (s != STORE_OK)
		return s;
	for (int i = 0; i < mta_count; i++) {
		rows_t mine;
		for (const auto &row : rows)
			if (number(row.back()) == i)
				mine.push_back(row);
		take_attempts(of[size_t(i)], std::move(mine));
	}
	return STORE_OK;
}

// When a line's message was logged (or, without the log's time, written):
// the fleet's lists are merged newest first by it.
long long line_time(const message_line &m)
{
	return strtoll((m.logged.empty() ? m.time_stamp : m.logged).c_str(), nullptr, 10);
}

// The MTA whose next line is the newest, each MTA's lines in their own
// order; -1 when none has a line left.
int newest_head(const std::vector<std::deque<message_line>> &waiting)
{
	int best = -1;
	for (int i = 0; i < int(waiting.size()); i++)
		if (!waiting[size_t(i)].empty() &&
		        (best < 0 ||
		                line_time(waiting[size_t(i)].front()) >
		                        line_time(waiting[size_t(best)].front())))
			best = i;
	return best;
}

// --- A fleet's search lists each message once: the hops of one path,
// linked as the trace links them, are one entry, the newest hop found,
// with the path's MTAs and its outcome.

store_status fleet_attempts(const std::vector<message_line *> &lines);

// Levels of hops looked for each way from those a search found.
constexpr int PATH_LEVELS_MAX = 8;

struct path_hop {
	place at;
	std::string msg_id, queue_id;
	int before = -1; // the hop that handed the message over; -1: none, or none told apart
	bool loaded = false; // `m` read
	message_line m;
};

struct path_set {
	std::vector<path_hop> hops;
	std::map<std::pair<int, unsigned long long>, int> index;

	// The hop at `p`, added when new (`*added` then true).
	int find_or_add(
	        place p, const std::string &msg_id, const std::string &queue_id, bool *added)
	{
		auto [it, is_new] = index.insert({{p.mta, p.row}, int(hops.size())});
		*added = is_new;
		if (is_new)
			hops.push_back(path_hop{p, msg_id, queue_id, -1, false, {}});
		return it->second;
	}
	// The first hop of `k`'s path.
	int head(int k) const
	{
		for (size_t n = 0; hops[size_t(k)].before >= 0 && n < hops.size(); n++)
			k = hops[size_t(k)].before;
		return k;
	}
	// Links `k` after `before` unless it has a hop before it already or
	// the link would close a loop.
	void link(int before, int k)
	{
		if (hops[size_t(k)].before >= 0 || head(before) == k)
			return;
		hops[size_t(k)].before = before;
	}
};

std::string placeholders(size_t n)
{
	std::string p = "?";
	for (size_t i = 1; i < n; i++)
		p += ", ?";
	return p;
}

// Distinct values, in order.
std::vector<std::string> distinct(std::vector<std::string> v)
{
	std::sort(v.begin(), v.end());
	v.erase(std::unique(v.begin(), v.end()), v.end());
	return v;
}

// The hops that handed `frontier`'s over: their sent attempts answered with
// their queue ID, of the same message-id; one query to all MTAs. The new
// hops go to `found`.
store_status link_back(path_set *ps, const std::vector<int> &frontier, std::vector<int> *found)
{
	std::vector<std::string> ids;
	for (int k : frontier)
		if (!ps->hops[size_t(k)].msg_id.empty())
			ids.push_back(ps->hops[size_t(k)].queue_id);
	ids = distinct(ids);
	if (ids.empty())
		return STORE_OK;
	std::string sql;
	std::vector<std::string> params;
	for (int i = 0; i < mta_count; i++) {
		sql += std::string(i ? " UNION ALL " : "") + "(SELECT " + std::to_string(i) +
		        ", e.delivery_row, d.msg_id_text, d.delivery_id_text, e.next_queue_id FROM " +
		        mtas[i].events + " e JOIN " + mtas[i].table +
		        " d ON d.row_id = e.delivery_row WHERE e.status = 'sent' AND e.next_queue_id IN (" +
		        placeholders(ids.size()) + "))";
		params.insert(params.end(), ids.begin(), ids.end());
	}
	rows_t rows;
	store_status s = run(sql, params, &rows);
	if (s != STORE_OK)
		return s;
	for (int k : frontier) {
		const path_hop h = ps->hops[size_t(k)];
		std::vector<place> same;
		for (const auto &row : rows) {
			place p = place_of(row);
			if (row[4] == h.queue_id && row[2] == h.msg_id && !h.msg_id.empty() &&
			        !(p == h.at) && !in_trace(same, p))
				same.push_back(p);
		}
		if (same.size() != 1)
			continue;
		bool added;
		const auto &row = *std::find_if(rows.begin(), rows.end(),
		        [&](const std::vector<std::string> &r) { return place_of(r) == same[0]; });
		int j = ps->find_or_add(same[0], row[2], row[3], &added);
		if (added)
			found->push_back(j);
		ps->link(j, k);
	}
	return STORE_OK;
}

// The hops that `frontier`'s handed the message to: the messages of the
// next queue IDs of their sent attempts, of the same message-id. The new
// hops go to `found`.
store_status link_forward(path_set *ps, const std::vector<int> &frontier, std::vector<int> *found)
{
	std::string sql;
	for (int i = 0; i < mta_count; i++) {
		std::string rows_in;
		for (int k : frontier)
			if (ps->hops[size_t(k)].at.mta == i && !ps->hops[size_t(k)].msg_id.empty())
				rows_in += (rows_in.empty() ? "" : ", ") +
				        std::to_string(ps->hops[size_t(k)].at.row);
		if (!rows_in.empty())
			sql += std::string(sql.empty() ? "" : " UNION ALL ") + "(SELECT " +
			        std::to_string(i) + ", delivery_row, next_queue_id FROM " +
			        mtas[i].events + " WHERE delivery_row IN (" + rows_in +
			        ") AND status = 'sent' AND next_queue_id <> '')";
	}
	if (sql.empty())
		return STORE_OK;
	rows_t handed;
	store_status s = run(sql, {}, &handed);
	if (s != STORE_OK || handed.empty())
		return s;
	std::vector<std::string> ids;
	for (const auto &row : handed)
		ids.push_back(row[2]);
	ids = distinct(ids);
	sql.clear();
	std::vector<std::string> params;
	for (int i = 0; i < mta_count; i++) {
		sql += std::string(i ? " UNION ALL " : "") + "(SELECT " + std::to_string(i) +
		        ", row_id, msg_id_text, delivery_id_text FROM " + mtas[i].table +
		        " WHERE delivery_id_text IN (" + placeholders(ids.size()) + "))";
		params.insert(params.end(), ids.begin(), ids.end());
	}
	rows_t rows;
	s = run(sql, params, &rows);
	if (s != STORE_OK)
		return s;
	for (const auto &h : handed) {
		int k = ps->index.at({int(number(h[0])), strtoull(h[1].c_str(), nullptr, 10)});
		const path_hop from = ps->hops[size_t(k)];
		// Several (a queue ID that came round again with the same
		// message-id): the newest, as the trace takes it.
		const std::vector<std::string> *next = nullptr;
		for (const auto &row : rows)
			if (row[3] == h[2] && row[2] == from.msg_id &&
			        !(place_of(row) == from.at) &&
			        (!next || newer_place(place_of(row), place_of(*next))))
				next = &row;
		if (!next)
			continue;
		bool added;
		int j = ps->find_or_add(place_of(*next), (*next)[2], (*next)[3], &added);
		if (added)
			found->push_back(j);
		ps->link(k, j);
	}
	return STORE_OK;
}

// Reads the lines of the hops not read yet, of every MTA in one query.
store_status load_hops(path_set *ps)
{
	std::string sql;
	for (int i = 0; i < mta_count; i++) {
		std::string rows_in;
		for (const path_hop &h : ps->hops)
			if (!h.loaded && h.at.mta == i)
				rows_in += (rows_in.empty() ? "" : ", ") + std::to_string(h.at.row);
		if (rows_in.empty())
			continue;
		use_mta(i);
		sql += std::string(sql.empty() ? "" : " UNION ALL ") + "(SELECT " + line_columns() +
		        ", " + std::to_string(i) + " FROM " +
		        line_source(std::string(table) + " d") + " WHERE d.row_id IN (" + rows_in +
		        "))";
	}
	rows_t rows;
	store_status s = sql.empty() ? STORE_OK : run(sql, {}, &rows);
	for (const auto &row : rows) {
		int i = int(number(row.back()));
		path_hop &h =
		        ps->hops[size_t(ps->index.at({i, strtoull(row[0].c_str(), nullptr, 10)}))];
		h.m = line_of(row);
		h.m.mta = mtas[i].name;
		h.loaded = true;
	}
	return s;
}

// The hops of `head`'s path, each after the one that handed it over.
std::vector<int> path_of(const path_set &ps, int head)
{
	std::vector<int> path = {head};
	for (size_t n = 0; n < path.size(); n++)
		for (size_t k = 0; k < ps.hops.size(); k++)
			if (ps.hops[k].before == path[n])
				path.push_back(int(k));
	return path;
}

// The outcome bit of an outcome's name; 0 for none.
int outcome_bit(const std::string &name)
{
	for (int bit = 1; bit <= OUTCOME_PENDING; bit <<= 1)
		if (name == outcome_name(bit))
			return bit;
	return 0;
}

// `lines` (newest first) with each path once: its newest line there, with
// the MTAs of the path, and its outcome: that of the first hop that did
// not hand the message on or deliver it, else delivered. Paths whose
// first hop is in `seen` are left out, and the others' added to it; so
// are paths of another outcome than `outcomes` (0: any), found by a hop
// that handed them on.
store_status one_line_per_path(std::vector<message_line> *lines,
        std::set<std::pair<int, unsigned long long>> *seen, int outcomes)
{
	path_set ps;
	std::vector<int> found_at, frontier;
	for (message_line &m : *lines) {
		bool added;
		place p{store_mta_index(m.mta), strtoull(m.row_id.c_str(), nullptr, 10)};
		int k = ps.find_or_add(p, m.msg_id, m.queue_id, &added);
		if (added) {
			ps.hops[size_t(k)].m = m;
			ps.hops[size_t(k)].loaded = true;
		}
		found_at.push_back(k);
	}
	frontier = found_at;
	for (int level = 0; level < PATH_LEVELS_MAX && !frontier.empty(); level++) {
		std::vector<int> next;
		store_status s = link_back(&ps, frontier, &next);
		if (s != STORE_OK)
			return s;
		frontier = next;
	}
	frontier.clear();
	for (int k = 0; k < int(ps.hops.size()); k++)
		frontier.push_back(k);
	for (int level = 0; level < PATH_LEVELS_MAX && !frontier.empty(); level++) {
		std::vector<int> next;
		store_status s = link_forward(&ps, frontier, &next);
		if (s != STORE_OK)
			return s;
		frontier = next;
	}
	store_status s = load_hops(&ps);
	std::vector<message_line *> all;
	for (path_hop &h : ps.hops)
		if (h.loaded)
			all.push_back(&h.m);
	if (s == STORE_OK)
		s = fleet_attempts(all);
	if (s != STORE_OK)
		return s;
	std::vector<message_line> once;
	for (size_t n = 0; n < lines->size(); n++) {
		int head = ps.head(found_at[n]);
		if (!seen->insert({ps.hops[size_t(head)].at.mta, ps.hops[size_t(head)].at.row})
		                .second)
			continue;
		message_line m = ps.hops[size_t(found_at[n])].m;
		std::vector<int> path = path_of(ps, head);
		m.route.clear();
		const path_hop *stopped = nullptr;
		for (int k : path) {
			const path_hop &h = ps.hops[size_t(k)];
			m.route += (m.route.empty() ? "" : " \u2192 ") + h.m.mta;
			if (!stopped && h.m.outcome != "delivered")
				stopped = &h;
		}
		if (path.size() > 1) {
			m.outcome = stopped ? stopped->m.outcome : "delivered";
			m.reason = stopped ? stopped->m.reason : "";
		}
		if (!outcomes || (outcome_bit(m.outcome) & outcomes))
			once.push_back(m);
	}
	*lines = once;
	return STORE_OK;
}

} // namespace

store_status find_messages(const search_request &r, std::vector<message_line> *lines, bool *more)
{
	*more = false;
	long long skip = (long long)r.page * PAGE_ROWS;
	if (!fleet)
		return mta_lines(0, r, "", skip, PAGE_ROWS, lines, more);
	// Each MTA's newest lines, merged newest first and each path once,
	// read further until they hold the page or every line is read.
	// A path's hops are often all found: three lines for one entry; but
	// only its stopping hop has an outcome other than delivered.
	long long wanted = skip + PAGE_ROWS;
	long long lines_a_path = r.outcomes && !(r.outcomes & OUTCOME_DELIVERED) ? 1 : 3;
	for (long long each = lines_a_path * wanted + 1;; each *= 4) {
		std::vector<std::deque<message_line>> waiting(static_cast<size_t>(mta_count));
		std::vector<char> older(static_cast<size_t>(mta_count), 0);
		store_status s = fleet_lines(r, int(each), &waiting, &older);
		if (s != STORE_OK)
			return s;
		// The merged lines are the newest ones only until an MTA with
		// older lines runs out.
		// Of them, the newest `each` at most are needed this round.
		std::vector<message_line> merged;
		bool cut = false;
		for (;;) {
			for (int i = 0; i < mta_count; i++)
				cut = cut || (waiting[size_t(i)].empty() && older[size_t(i)]);
			int i = cut ? -1 : newest_head(waiting);
			if (i < 0)
				break;
			if ((long long)merged.size() == each) {
				cut = true;
				break;
			}
			merged.push_back(waiting[size_t(i)].front());
			waiting[size_t(i)].pop_front();
		}
		std::set<std::pair<int, unsigned long long>> seen;
		s = one_line_per_path(&merged, &seen, r.outcomes);
		if (s != STORE_OK)
			return s;
		// A path has at most PATH_LEVELS_MAX hops each way: that many
		// lines each hold the page.
		if ((long long)merged.size() > wanted || !cut ||
		        each >= wanted * (2 * PATH_LEVELS_MAX + 1)) {
			for (long long n = skip; n < wanted && n < (long long)merged.size(); n++)
				lines->push_back(merged[size_t(n)]);
			*more = (long long)merged.size() > wanted || cut;
			return STORE_OK;
		}
	}
}

store_status export_messages(
        const search_request &r, export_cursor *c, int count, std::vector<message_line> *lines)
{
	if (c->waiting.empty()) {
		c->waiting.resize(size_t(mta_count));
		c->below.resize(size_t(mta_count));
		c->more.assign(size_t(mta_count), 0);
		for (int i = 0; i < mta_count; i++)
			c->more[size_t(i)] = searched(r, i);
	}
	while (int(lines->size()) < count) {
		// An MTA whose lines ran out reads its next batch before any line
		// is given: its next one may be the newest.
		for (int i = 0; i < mta_count; i++) {
			size_t k = size_t(i);
			if (!c->waiting[k].empty() || !c->more[k])
				continue;
			std::vector<message_line> batch;
			bool older;
			store_status s = mta_lines(i, r, c->below[k], 0, count, &batch, &older);
			if (s != STORE_OK)
				return s;
			c->more[k] = older;
			if (!batch.empty())
				c->below[k] = batch.back().row_id;
			c->waiting[k].assign(batch.begin(), batch.end());
		}
		int i = newest_head(c->waiting);
		if (i < 0)
			break;
		lines->push_back(c->waiting[size_t(i)].front());
		c->waiting[size_t(i)].pop_front();
	}
	// Each path once, in the first batch that has one of its hops.
	if (fleet) {
		store_status s = one_line_per_path(lines, &c->paths, r.outcomes);
		if (s != STORE_OK)
			return s;
	}
	c->done = newest_head(c->waiting) < 0 &&
	        std::find(c->more.begin(), c->more.end(), 1) == c->more.end();
	return STORE_OK;
}

store_status read_message(
        int mta, unsigned long long row_id, message_line *m, std::vector<event_line> *list)
{
	use_mta(mta);
	rows_t rows;
	store_status s = run("SELECT " + line_columns() + " FROM " +
	                line_source(std::string(table) + " d") + " WHERE d.row_id = ?",
	        {std::to_string(row_id)}, &rows);
	if (s != STORE_OK)
		return s;
	if (rows.empty())
		return STORE_NOT_FOUND;
	*m = line_of(rows[0]);
	m->mta = mtas[mta].name;
	if (events) {
		rows_t found;
		s = run("SELECT log_time, recipient, orig_to, relay, delay, dsn, status, reason" +
		                std::string(fleet ? ", next_queue_id" : "") + " FROM " +
		                std::string(events) + " WHERE delivery_row = ? ORDER BY event_id",
		        {m->row_id}, &found);
		if (s != STORE_OK)
			return s;
		for (const auto &e : found)
			list->push_back(event_line{
			        e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7], fleet ? e[8] : ""});
	}
	std::vector<message_line> one = {*m};
	s = add_attempts(&one);
	*m = one[0];
	return s;
}

store_status read_trace(int mta, unsigned long long row_id, trace *t)
{
	// Back to the hop that entered the fleet, then forward from it: the
	// hop of this page is found again on the way, with its siblings.
	std::vector<place> chain = {place{mta, row_id}};
	message_line m;
	std::vector<event_line> events;
	store_status s = read_message(mta, row_id, &m, &events);
	if (s != STORE_OK)
		return s;
	for (size_t n = 1; n < TRACE_HOPS_MAX; n++) {
		place before;
		bool found;
		s = hop_before(m, chain, &before, &found, &t->notes);
		if (s != STORE_OK)
			return s;
		if (!found)
			break;
		events.clear();
		s = read_message(before.mta, before.row, &m, &events);
		if (s != STORE_OK)
			return s;
		chain.push_back(before);
	}
	std::vector<place> placed;
	s = add_hop(chain.back(), t, &placed);
	for (size_t k = 0; s == STORE_OK && k < t->hops.size(); k++)
		s = hops_after(k, chain, t, &placed);
	if (s != STORE_OK)
		return s;
	auto shown = std::find(placed.begin(), placed.end(), place{mta, row_id});
	if (shown == placed.end()) {
		// The way forward chose another message of a reused queue ID:
		// this page's hop is shown alone, said so.
		t->hops.clear();
		placed.clear();
		t->notes.push_back("The hops before this message could not be told apart.");
		s = add_hop(place{mta, row_id}, t, &placed);
		for (size_t k = 0; s == STORE_OK && k < t->hops.size(); k++)
			s = hops_after(k, chain, t, &placed);
		shown = placed.begin();
	}
	t->shown = int(shown - placed.begin());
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

// The index of an outcome's name among outcome_name's bits; -1 for none.
int outcome_index(const std::string &name)
{
	for (int i = 0; i < OUTCOME_KINDS; i++)
		if (name == outcome_name(1 << i))
			return i;
	return -1;
}

// Messages per hour from `start` to `end`: with the summary, by the time
// postfix logged them and their outcome; without it, by the delivery
// table's time stamp and "yes". Plain arithmetic on an index alone, which
// the server does fast; ORDER BY NULL spares it sorting groups. Calls
// `add` with each hour, an outcome index (0 delivered, -1 other) and a count.
template <class F> store_status count_hours(long start, long end, F add)
{
	std::string s0 = number_text(start), s1 = number_text(end);
	std::string sql = summary
	        ? "SELECT (logged_at - " + s0 + ") DIV 3600 h, outcome, COUNT(*) FROM " +
	                std::string(summary) + " WHERE logged_at >= " + s0 + " AND logged_at < " +
	                s1 + " GROUP BY h, outcome ORDER BY NULL"
	        : "SELECT (time_stamp - " + s0 +
	                ") DIV 3600 h, IF(delivery_success = 'yes', 'delivered', ''), COUNT(*) FROM " +
	                std::string(table) + " WHERE time_stamp >= " + s0 + " AND time_stamp < " +
	                s1 + " GROUP BY h, delivery_success = 'yes' ORDER BY NULL";
	rows_t rows;
	store_status s = run(sql, {}, &rows);
	if (s != STORE_OK)
		return s;
	for (const auto &row : rows)
		add(number(row[0]), outcome_index(row[1]), number(row[2]));
	return STORE_OK;
}

} // namespace

namespace {

// The sums of an hour: messages, one for each outcome (in the order of
// outcome_name's bits), bytes.
struct hour_sums {
	long long n[8] = {};
};

// What the overview adds up from the hourly counts: the hours of the day
// and of the month, and the day's domains.
struct counted {
	long long d0, d1, m0, m1; // [d0, d1) and [m0, m1), in hours since the epoch
	std::map<long long, hour_sums> hour;
	std::map<std::pair<std::string, std::string>, std::pair<long long, long long>> domain;

	// A message counted with `sign`: in its hour, and in the day's domains.
	void add(long long h, const std::string &outcome, const std::string &sender,
	        const std::string &recipient, long long bytes, int sign)
	{
		bool in_day = h >= d0 && h < d1;
		if (!in_day && !(h >= m0 && h < m1))
			return;
		hour_sums &sums = hour[h];
		sums.n[0] += sign;
		int i = outcome_index(outcome);
		if (i >= 0)
			sums.n[1 + i] += sign;
		sums.n[7] += sign * bytes;
		if (!in_day)
			return;
		for (const auto &[side, name] : {std::pair{"s", &sender}, {"r", &recipient}})
			if (!name->empty()) {
				auto &d = domain[{side, *name}];
				d.first += sign;
				d.second += sign * bytes;
			}
	}
};

std::string key_of(const std::string &domain)
{
	return domain.substr(0, domain_key_length(domain));
}

using domain_sums = std::map<std::pair<std::string, std::string>, std::pair<long long, long long>>;

// The tenth largest of `sums`' messages (first) or bytes, counting only
// domains with messages; -1 with fewer than ten.
long long tenth(const domain_sums &sums, bool bytes)
{
	std::vector<long long> v;
	for (const auto &[key, n] : sums)
		if (n.first > 0)
			v.push_back(bytes ? n.second : n.first);
	if (v.size() < 10)
		return -1;
	std::nth_element(v.begin(), v.begin() + 9, v.end(), std::greater<long long>());
	return v[9];
}

// A fleet's stored domain counts that can reach the day's top lists, added
// to `domains` as add_stored_domains does, without summing every MTA's
// domains of the day: each MTA's first 10 + T by messages and by bytes are
// the candidates, with the T touched, and their sums are read from every
// MTA. A domain that is no candidate has at most the sum of each MTA's last
// value of its list on that side; when the tenth candidate is above that on
// both measures, the lists are those of all the day's domains. False in
// `*exact` when it is not, `domains` then unchanged.
store_status fleet_stored_domains(
        const std::string &d0, const std::string &d1, domain_sums *domains, bool *exact)
{
	*exact = true;
	domain_sums stored;
	for (const char *side : {"s", "r"}) {
		std::vector<std::string> candidates;
		for (const auto &[key, sums] : *domains)
			if (key.first == side)
				candidates.push_back(key.second);
		std::string where = " WHERE side = '";
		where.append(side)
		        .append("' AND hour >= ")
		        .append(d0)
		        .append(" AND hour < ")
		        .append(d1);
		size_t k = 10 + candidates.size();
		std::string sql;
		for (int i = 0; i < mta_count; i++)
			for (const char *order : {"messages", "bytes"})
				sql.append(sql.empty() ? "(" : " UNION ALL (")
				        .append("SELECT ")
				        .append(std::to_string(i))
				        .append(", '")
				        .append(order)
				        .append("', domain, messages, bytes FROM ")
				        .append(mtas[i].hours)
				        .append(where)
				        .append(" ORDER BY ")
				        .append(order)
				        .append(" DESC, CAST(domain AS BINARY) LIMIT ")
				        .append(std::to_string(k))
				        .append(")");
		rows_t rows;
		store_status s = run(sql, {}, &rows);
		if (s != STORE_OK)
			return s;
		// Each MTA's last value of each list, where it had more domains.
		std::map<std::pair<std::string, std::string>, std::pair<size_t, long long>> last;
		for (const auto &row : rows) {
			candidates.push_back(row[2]);
			auto &l = last[{row[0], row[1]}];
			long long v = number(row[1] == "messages" ? row[3] : row[4]);
			l = {l.first + 1, l.first == 0 ? v : std::min(l.second, v)};
		}
		long long bound[2] = {0, 0};
		for (const auto &[key, l] : last)
			if (l.first == k)
				bound[key.second == "bytes"] += l.second;
		candidates = distinct(candidates);
		if (candidates.empty())
			continue;
		sql.clear();
		std::vector<std::string> params;
		for (int i = 0; i < mta_count; i++) {
			sql.append(sql.empty() ? "" : " UNION ALL ")
			        .append("SELECT domain, messages, bytes FROM ")
			        .append(mtas[i].hours)
			        .append(where)
			        .append(" AND domain IN (")
			        .append(placeholders(candidates.size()))
			        .append(")");
			params.insert(params.end(), candidates.begin(), candidates.end());
		}
		rows.clear();
		s = run("SELECT domain, SUM(messages), SUM(bytes) FROM (" + sql +
		                ") f GROUP BY domain",
		        params, &rows);
		if (s != STORE_OK)
			return s;
		domain_sums side_sums;
		for (const auto &[key, sums] : *domains)
			if (key.first == side)
				side_sums[key] = sums;
		for (const auto &row : rows) {
			stored[{side, row[0]}] = {number(row[1]), number(row[2])};
			auto &n = side_sums[{side, row[0]}];
			n.first += number(row[1]);
			n.second += number(row[2]);
		}
		for (int bytes = 0; bytes < 2; bytes++)
			if (bound[bytes] > 0 && tenth(side_sums, bytes) <= bound[bytes])
				*exact = false;
	}
	if (*exact)
		for (const auto &[key, n] : stored) {
			auto &sums = (*domains)[key];
			sums.first += n.first;
			sums.second += n.second;
		}
	return STORE_OK;
}

// Every stored domain count of the day on every MTA, added to `domains`:
// the rows read as they are (a few per domain) and summed here, which is
// several times faster than the server's grouping of so many names.
store_status fleet_all_domains(const std::string &d0, const std::string &d1, domain_sums *domains)
{
	std::string sql;
	for (int i = 0; i < mta_count; i++)
		sql.append(i ? " UNION ALL " : "")
		        .append("SELECT side, domain, messages, bytes FROM ")
		        .append(mtas[i].hours)
		        .append(" WHERE side IN ('s', 'r') AND hour >= ")
		        .append(d0)
		        .append(" AND hour < ")
		        .append(d1);
	rows_t rows;
	store_status s = run(sql, {}, &rows);
	for (const auto &row : rows) {
		auto &sums = (*domains)[{row[0], row[1]}];
		sums.first += number(row[2]);
		sums.second += number(row[3]);
	}
	return s;
}

// The day's stored domain counts that can reach its top lists, added to
// `domains` (which holds the changes not counted yet): of each side, the
// first 10 + T by messages and by bytes, T being the domains the changes
// touch, and those T themselves. The ten untouched domains that lead are
// among them, ties broken by name as top_ten does, so the lists are those
// of all the day's domains, without sending the server's thousands of rows.
store_status add_stored_domains(const std::string &d0, const std::string &d1,
        std::map<std::pair<std::string, std::string>, std::pair<long long, long long>> *domains)
{
	if (fleet) {
		bool exact;
		store_status s = fleet_stored_domains(d0, d1, domains, &exact);
		return s != STORE_OK || exact ? s : fleet_all_domains(d0, d1, domains);
	}
	std::string sql;
	std::vector<std::string> params;
	for (const char *side : {"s", "r"}) {
		std::vector<std::string> touched;
		for (const auto &[key, sums] : *domains)
			if (key.first == side)
				touched.push_back(key.second);
		std::string where = " FROM ";
		where.append(hours).append(" WHERE side = '").append(side);
		where.append("' AND hour >= ").append(d0).append(" AND hour < ").append(d1);
		std::string limit = number_text(10 + (long long)touched.size());
		for (const char *order : {"messages", "bytes"}) {
			sql += sql.empty() ? "(" : " UNION (";
			sql.append("SELECT side, hour, domain, messages, bytes").append(where);
			sql.append(" ORDER BY ").append(order);
			sql.append(" DESC, CAST(domain AS BINARY) LIMIT ")
			        .append(limit)
			        .append(")");
		}
		if (touched.empty())
			continue;
		sql.append(" UNION (SELECT side, hour, domain, messages, bytes").append(where);
		sql += " AND domain IN (?";
		for (size_t i = 1; i < touched.size(); i++)
			sql += ", ?";
		sql += "))";
		params.insert(params.end(), touched.begin(), touched.end());
	}
	rows_t rows;
	store_status s = run(sql, params, &rows);
	if (s != STORE_OK)
		return s;
	// UNION took out a row that came twice; a domain has one row a day.
	for (const auto &row : rows) {
		auto &sums = (*domains)[{row[0], row[2]}];
		sums.first += number(row[3]);
		sums.second += number(row[4]);
	}
	return STORE_OK;
}

// The overview from the hourly counts, with the changes that they do not
// hold yet (the summaries marked to be counted again) taken from the rows:
// the same sums as counting the rows, from a few thousand rows a month.
// The hours are hours since the epoch: a local day begins on one where the
// time zone is a whole number of hours off UTC. The domains are counted per
// local day (their row's hour is the one the day begins), as mxledger's time
// zone has it: a day's top lists read one row per domain.
store_status overview_from_hours(overview_data *o)
{
	counted c{o->day_start / 3600, o->day_end / 3600, o->month_start / 3600,
	        o->month_end / 3600, {}, {}};
	std::string d0 = number_text(c.d0), d1 = number_text(c.d1), m0 = number_text(c.m0),
	            m1 = number_text(c.m1);
	// A fleet's MTAs one after the other, their counts added up.
	for (int mta = 0; mta < mta_count; mta++) {
		use_mta(mta);
		std::string sql = "SELECT hour, messages, delivered, deferred, bounced, expired, "
		                  "refused, pending, bytes FROM ";
		sql.append(hours).append(" WHERE side = 'm' AND ((hour >= ").append(d0);
		sql.append(" AND hour < ").append(d1).append(") OR (hour >= ").append(m0);
		sql.append(" AND hour < ").append(m1).append("))");
		rows_t rows;
		store_status s = run(sql, {}, &rows);
		if (s != STORE_OK)
			return s;
		for (const auto &row : rows)
			for (int i = 0; i < 8; i++)
				c.hour[number(row[0])].n[i] += number(row[1 + size_t(i)]);
		rows.clear();
		// The changes that the counts do not hold yet: c.domain holds
		// them first, then the stored counts are added to them.
		s = run("SELECT s.logged_at DIV 3600, s.outcome, d.sender_domain, "
		        "d.delivery_domain, d.bytes, s.counted_hour, s.counted_outcome, "
		        "s.counted_sender, s.counted_recipient, s.counted_bytes FROM " +
		                std::string(summary) + " s LEFT JOIN " + table +
		                " d ON d.row_id = s.delivery_row WHERE s.recount = 1",
		        {}, &rows);
		if (s != STORE_OK)
			return s;
		for (const auto &r : rows) {
			if (!r[5].empty())
				c.add(number(r[5]), r[6], r[7], r[8], number(r[9]), -1);
			if (r[1] != "gone")
				c.add(number(r[0]), r[1], key_of(r[2]), key_of(r[3]), number(r[4]),
				        +1);
		}
	}
	store_status s = add_stored_domains(d0, d1, &c.domain);
	if (s != STORE_OK)
		return s;
	for (const auto &[hour, sums] : c.hour) {
		if (hour >= c.d0 && hour < c.d1 && hour - c.d0 < 24) {
			count_pair &p = o->hour[hour - c.d0];
			p.total += sums.n[0];
			p.delivered += sums.n[1];
			for (int i = 0; i < OUTCOME_KINDS; i++)
				o->outcomes[i] += sums.n[1 + i];
		}
		if (hour >= c.m0 && hour < c.m1) {
			time_t at = time_t(hour * 3600);
			struct tm local;
			localtime_r(&at, &local);
			if (local.tm_mday >= 1 && local.tm_mday <= o->month_days) {
				o->day[local.tm_mday - 1].total += sums.n[0];
				o->day[local.tm_mday - 1].delivered += sums.n[1];
			}
		}
	}
	std::vector<domain_count> senders, recipients;
	for (const auto &[key, sums] : c.domain)
		if (sums.first > 0)
			(key.first == "s" ? senders : recipients)
			        .push_back(domain_count{
			                key.second, long(sums.first), double(sums.second)});
	o->senders_by_count = top_ten(senders, more_messages);
	o->senders_by_bytes = top_ten(senders, more_bytes);
	o->recipients_by_count = top_ten(recipients, more_messages);
	o->recipients_by_bytes = top_ten(recipients, more_bytes);
	return STORE_OK;
}

} // namespace

namespace {

// One MTA's part of an overview without the hourly counts: its hours and
// days, and its day's domains added to `senders` and `recipients`.
store_status overview_of_rows(overview_data *o,
        std::unordered_map<std::string, domain_count> *senders,
        std::unordered_map<std::string, domain_count> *recipients)
{
	store_status s = count_hours(o->day_start, o->day_end, [&](long h, int outcome, long n) {
		if (h < 0 || h >= 24)
			return;
		o->hour[h].total += n;
		if (outcome == 0)
			o->hour[h].delivered += n;
		if (outcome >= 0)
			o->outcomes[outcome] += n;
	});
	if (s != STORE_OK)
		return s;
	// The month by hours from its first midnight, each hour then given to
	// its local day here: a clock change moves midnights by whole hours.
	s = count_hours(o->month_start, o->month_end, [&](long h, int outcome, long n) {
		time_t at = time_t(o->month_start + h * 3600);
		struct tm local;
		localtime_r(&at, &local);
		int d = local.tm_mday;
		if (d >= 1 && d <= o->month_days) {
			o->day[d - 1].total += n;
			if (outcome == 0)
				o->day[d - 1].delivered += n;
		}
	});
	if (s != STORE_OK)
		return s;
	// The day's top domains: its rows read once, counted here both ways
	// for both sides (four GROUP BYs would read them four times).
	search_request day;
	day.dated = true;
	day.from = o->day_start;
	day.to = o->day_end;
	search_plan plan{&day, false, "", "", "", "", ""};
	bool any;
	s = date_rows(day, &plan, &any);
	if (s != STORE_OK || !any)
		return s;
	std::string sql = "SELECT d.sender_domain, d.delivery_domain, d.bytes FROM " +
	        line_source(std::string(table) + " d") + " WHERE d.row_id BETWEEN " + plan.lo +
	        " AND " + plan.hi;
	sql += summary ? " AND s.logged_at >= " : " AND d.time_stamp >= ";
	sql += number_text(o->day_start);
	sql += summary ? " AND s.logged_at < " : " AND d.time_stamp < ";
	sql += number_text(o->day_end);
	rows_t rows;
	s = run(sql, {}, &rows);
	if (s != STORE_OK)
		return s;
	for (const auto &row : rows) {
		double bytes = strtod(row[2].c_str(), nullptr);
		if (!row[0].empty())
			count_domain(*senders, row[0], bytes);
		if (!row[1].empty())
			count_domain(*recipients, row[1], bytes);
	}
	return STORE_OK;
}

} // namespace

store_status read_overview(overview_data *o)
{
	use_mta(0);
	o->by_outcome = summary != nullptr;
	if (hours)
		return overview_from_hours(o);
	std::unordered_map<std::string, domain_count> senders, recipients;
	for (int i = 0; i < mta_count; i++) {
		use_mta(i);
		store_status s = overview_of_rows(o, &senders, &recipients);
		if (s != STORE_OK)
			return s;
	}
	o->senders_by_count = top_ten(values_of(senders), more_messages);
	o->senders_by_bytes = top_ten(values_of(senders), more_bytes);
	o->recipients_by_count = top_ten(values_of(recipients), more_messages);
	o->recipients_by_bytes = top_ten(values_of(recipients), more_bytes);
	return STORE_OK;
}
