// The upkeep of the summary, the hourly counts and the retention limit.
//
// Counting: a summary that changed is marked (recount); a batch of marked
// summaries is taken in one transaction: what the counts held of each
// (its counted_ columns) is taken out of them, what it is now is put in,
// and the mark is cleared. So a message counts exactly once however often
// it changed, and the step sent again after a kill finds nothing marked.
// A summary marked gone (its message handed on) is counted out and goes.
//
// Retention: the oldest rows past the limit, a batch at a time through the
// time index, each with its events and its summary (counted out), in one
// transaction; a message still pending or deferred stays until it is done
// or twice as old.
#include "upkeep.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mysql.h>
#include <string>
#include <tuple>
#include <vector>

#include "ledger.h"
#include "stop.h"

namespace {

upkeep_tables tables;
double next_count, next_retention; // monotonic seconds when each is due
// Where the retention pass stands: the rows up to (time, row) were looked at.
long long cursor_time = -1;
unsigned long long cursor_row;
long long pass_removed; // rows the pass in hand removed so far
bool first_pass = true;
bool failing; // the last step failed, and standard error said so

constexpr double IDLE_PAUSE = 10; // seconds: nothing was to count
constexpr double PASS_PAUSE = 3600; // seconds between retention passes
constexpr double FAILURE_PAUSE = 60;
// A step that did work is followed by a pause of this many times its own
// duration (at least MIN_PAUSE): upkeep takes a fifth of the connection
// at most, and the log's rows the rest.
constexpr double SHARE = 4;
constexpr double MIN_PAUSE = 0.05;

typedef std::vector<std::vector<std::string>> rows_t;
typedef std::vector<std::vector<bool>> nulls_t;

// Runs `sql` (statements joined by ";"), reading every result; the rows
// of the first one that has any, NULLs flagged.
bool run(connection *c, const std::string &sql, rows_t *rows = nullptr, nulls_t *nulls = nullptr)
{
	if (mysql_real_query(c->m, sql.data(), sql.size()) != 0)
		return false;
	for (int status = 0; status == 0; status = mysql_next_result(c->m)) {
		MYSQL_RES *res = mysql_store_result(c->m);
		if (!res) {
			if (mysql_field_count(c->m) != 0)
				return false;
			continue;
		}
		unsigned n = mysql_num_fields(res);
		while (MYSQL_ROW r = mysql_fetch_row(res)) {
			if (!rows)
				continue;
			unsigned long *len = mysql_fetch_lengths(res);
			rows->emplace_back(n);
			if (nulls)
				nulls->emplace_back(n);
			for (unsigned i = 0; i < n; i++) {
				if (r[i])
					rows->back()[i].assign(r[i], len[i]);
				if (nulls)
					nulls->back()[i] = r[i] == nullptr;
			}
		}
		mysql_free_result(res);
		rows = nullptr; // the first result's rows only
	}
	return mysql_errno(c->m) == 0;
}

std::string quoted(const connection *c, const std::string &value)
{
	std::string out(2 * value.size() + 3, '\0');
	out[0] = '\'';
	size_t n = escape_for(c, &out[1], value.data(), value.size());
	out.resize(n + 1);
	return out + "'";
}

// What a message adds to the counts: its hour, outcome, domains and size.
struct contribution {
	long long hour;
	std::string outcome, sender, recipient;
	long long bytes;
};

// The sums of the counts' columns: messages, then one for each outcome
// (delivered, deferred, bounced, expired, refused, pending), then bytes.
constexpr int SUMS = 8;
const char *const SUM_COLUMNS[SUMS] = {
        "messages", "delivered", "deferred", "bounced", "expired", "refused", "pending", "bytes"};
const char *const OUTCOMES[] = {
        "delivered", "deferred", "bounced", "expired", "not delivered", "pending"};

typedef std::tuple<char, long long, std::string> count_key; // side, hour, domain
typedef std::map<count_key, std::array<long long, SUMS>> deltas;

void add_to(deltas &d, const count_key &key, const contribution &c, int sign)
{
	std::array<long long, SUMS> &sums = d[key];
	sums[0] += sign;
	for (int i = 0; i < 6; i++)
		if (c.outcome == OUTCOMES[i])
			sums[1 + i] += sign;
	sums[7] += sign * c.bytes;
}

// The hour (since the epoch) at which the local day of hour `h` begins.
// The domains are counted per day, which is all that the overview shows of
// them: a day's top lists then read a row per domain, not one per domain
// and hour (at a provider's volume, hundreds of thousands).
long long day_start_hour(long long h)
{
	static long long last_hour = -1, last_day;
	if (h != last_hour) {
		time_t at = time_t(h * 3600);
		struct tm t;
		localtime_r(&at, &t);
		t.tm_hour = t.tm_min = t.tm_sec = 0;
		t.tm_isdst = -1;
		last_hour = h;
		last_day = (long long)mktime(&t) / 3600;
	}
	return last_day;
}

// `c` counted with `sign`: once for the hour, once for each domain it has
// in the day.
void add(deltas &d, const contribution &c, int sign)
{
	add_to(d, {'m', c.hour, ""}, c, sign);
	long long day = day_start_hour(c.hour);
	if (!c.sender.empty())
		add_to(d, {'s', day, c.sender}, c, sign);
	if (!c.recipient.empty())
		add_to(d, {'r', day, c.recipient}, c, sign);
}

// The counts' change as statements: the sums added, then the rows that
// count nothing any more removed.
std::string counts_change(const connection *c, const deltas &d)
{
	if (d.empty())
		return "";
	std::string insert = "INSERT INTO " + std::string(tables.hours) + " (side, hour, domain";
	for (const char *col : SUM_COLUMNS)
		insert += std::string(", ") + col;
	insert += ") VALUES ";
	std::string gone;
	bool first = true;
	for (const auto &[key, sums] : d) {
		std::string k = "('" + std::string(1, std::get<0>(key)) + "', " +
		        std::to_string(std::get<1>(key)) + ", " + quoted(c, std::get<2>(key));
		insert += (first ? "" : ", ") + k;
		for (long long v : sums)
			insert += ", " + std::to_string(v);
		insert += ")";
		gone += (first ? "" : ", ") + k + ")";
		first = false;
	}
	insert += " ON DUPLICATE KEY UPDATE ";
	for (int i = 0; i < SUMS; i++)
		insert += std::string(i ? ", " : "") + SUM_COLUMNS[i] + "=" + SUM_COLUMNS[i] +
		        "+VALUES(" + SUM_COLUMNS[i] + ")";
	return insert + ";DELETE FROM " + tables.hours +
	        " WHERE messages = 0 AND (side, hour, domain) IN (" + gone + ");";
}

long long number(const std::string &text)
{
	return strtoll(text.c_str(), nullptr, 10);
}

// A domain as the counts keep it: its first 255 bytes, whole characters.
std::string domain_key(const std::string &domain)
{
	return domain.substr(0, domain_key_length(domain));
}

// One batch of marked summaries counted. False on a failure.
bool count_batch(connection *c, bool *worked)
{
	std::string s = tables.summary, d = tables.delivery;
	rows_t rows;
	nulls_t nulls;
	if (!run(c,
	            "SELECT s.delivery_row, s.logged_at DIV 3600, s.outcome, d.sender_domain, "
	            "d.delivery_domain, d.bytes, s.counted_hour, s.counted_outcome, s.counted_sender, "
	            "s.counted_recipient, s.counted_bytes FROM " +
	                    s + " s LEFT JOIN " + d +
	                    " d ON d.row_id = s.delivery_row WHERE s.recount = 1 LIMIT " +
	                    std::to_string(COUNT_BATCH) + " FOR UPDATE",
	            &rows, &nulls))
		return false;
	*worked = !rows.empty();
	deltas change;
	std::string sql, gone;
	for (size_t i = 0; i < rows.size(); i++) {
		const std::vector<std::string> &r = rows[i];
		if (!nulls[i][6])
			add(change, {number(r[6]), r[7], r[8], r[9], number(r[10])}, -1);
		if (r[2] == "gone") {
			gone += (gone.empty() ? "" : ", ") + r[0];
			continue;
		}
		contribution now = {
		        number(r[1]), r[2], domain_key(r[3]), domain_key(r[4]), number(r[5])};
		add(change, now, +1);
		sql += "UPDATE " + s + " SET recount = 0, counted_hour = " + r[1] +
		        ", counted_outcome = " + quoted(c, now.outcome) +
		        ", counted_sender = " + quoted(c, now.sender) +
		        ", counted_recipient = " + quoted(c, now.recipient) +
		        ", counted_bytes = " + std::to_string(now.bytes) +
		        " WHERE delivery_row = " + r[0] + ";";
	}
	if (!gone.empty())
		sql += "DELETE FROM " + s + " WHERE delivery_row IN (" + gone + ");";
	sql += counts_change(c, change) + "COMMIT";
	return run(c, sql);
}

// Without the counts: the summaries of messages handed on go.
bool drop_gone(connection *c, bool *worked)
{
	if (!run(c,
	            "DELETE FROM " + std::string(tables.summary) +
	                    " WHERE outcome = 'gone' LIMIT " + std::to_string(COUNT_BATCH)))
		return false;
	*worked = mysql_affected_rows(c->m) > 0;
	return run(c, "COMMIT");
}

// A pass over the rows past the limit ended: the next begins with the
// oldest. What it removed is said on standard error (also when nothing,
// the first time, so that the retention can be seen to work).
void end_pass()
{
	if (pass_removed > 0 || first_pass)
		fprintf(stderr, "mxledger: retention removed %lld rows older than %d days\n",
		        pass_removed, tables.retention_days);
	first_pass = false;
	pass_removed = 0;
	cursor_time = -1;
}

// One batch of the rows past the limit removed. False on a failure.
bool retention_batch(connection *c, bool *worked)
{
	long long now = (long long)time(nullptr), days = tables.retention_days;
	std::string d = tables.delivery, limit = std::to_string(now - days * 86400),
	            twice = std::to_string(now - 2 * days * 86400);
	bool counts = tables.hours != nullptr;
	// Done: an outcome that no later record changes (without a summary, a
	// recipient record came).
	std::string done = tables.summary
	        ? "COALESCE(s.outcome NOT IN ('pending', 'deferred'), d.delivery_success IS NOT NULL)"
	        : "d.delivery_success IS NOT NULL";
	std::string sql = "SELECT d.row_id, d.time_stamp";
	sql += tables.summary ? ", s.counted_hour, s.counted_outcome, s.counted_sender, "
	                        "s.counted_recipient, s.counted_bytes FROM " +
	                d + " d LEFT JOIN " + tables.summary + " s ON s.delivery_row = d.row_id"
	                      : " FROM " + d + " d";
	sql += " WHERE d.time_stamp < " + limit + " AND (d.time_stamp < " + twice + " OR " + done +
	        ")";
	if (cursor_time >= 0)
		sql += " AND d.time_stamp >= " + std::to_string(cursor_time) +
		        " AND (d.time_stamp > " + std::to_string(cursor_time) + " OR d.row_id > " +
		        std::to_string(cursor_row) + ")";
	sql += " ORDER BY d.time_stamp, d.row_id LIMIT " + std::to_string(RETENTION_BATCH) +
	        " FOR UPDATE";
	rows_t rows;
	nulls_t nulls;
	if (!run(c, sql, &rows, &nulls))
		return false;
	*worked = rows.size() == size_t(RETENTION_BATCH);
	if (rows.empty()) {
		end_pass();
		return run(c, "COMMIT");
	}
	deltas change;
	std::string ids;
	for (size_t i = 0; i < rows.size(); i++) {
		const std::vector<std::string> &r = rows[i];
		ids += (i ? ", " : "") + r[0];
		if (counts && !nulls[i][2])
			add(change, {number(r[2]), r[3], r[4], r[5], number(r[6])}, -1);
	}
	sql.clear();
	if (tables.events)
		sql += "DELETE FROM " + std::string(tables.events) + " WHERE delivery_row IN (" +
		        ids + ");";
	if (tables.summary)
		sql += "DELETE FROM " + std::string(tables.summary) + " WHERE delivery_row IN (" +
		        ids + ");";
	sql += "DELETE FROM " + d + " WHERE row_id IN (" + ids + ");";
	if (counts)
		sql += counts_change(c, change);
	if (!run(c, sql + "COMMIT"))
		return false;
	pass_removed += long(rows.size());
	// The next batch goes on after the last row looked at; a short batch
	// ends the pass.
	cursor_time = number(rows.back()[1]);
	cursor_row = strtoull(rows.back()[0].c_str(), nullptr, 10);
	if (!*worked)
		end_pass();
	return true;
}

// Runs `step`, and sets when the next is due from how it went.
void timed(connection *c, bool (*step)(connection *, bool *), double *next, double idle)
{
	double start = monotonic_seconds();
	bool worked = false;
	if (!step(c, &worked)) {
		if (!failing)
			fprintf(stderr,
			        "mxledger: upkeep of the tables failed (tried again later): %s\n",
			        mysql_error(c->m));
		failing = true;
		mysql_rollback(c->m);
		*next = start + FAILURE_PAUSE;
		return;
	}
	failing = false;
	double took = monotonic_seconds() - start;
	*next = start + (worked ? (took * SHARE > MIN_PAUSE ? took * SHARE : MIN_PAUSE) : idle);
}

} // namespace

void upkeep_setup(const upkeep_tables &t)
{
	tables = t;
	next_count = next_retention = monotonic_seconds();
}

double upkeep_due_in()
{
	double due = 1e300;
	if (tables.summary)
		due = next_count;
	if (tables.retention_days > 0 && next_retention < due)
		due = next_retention;
	double wait = due - monotonic_seconds();
	return wait < MIN_PAUSE ? MIN_PAUSE : wait > 1 ? 1 : wait;
}

void upkeep_step(connection *c)
{
	if (!c->m || (!tables.summary && tables.retention_days == 0))
		return;
	double now = monotonic_seconds();
	if (tables.summary && now >= next_count)
		timed(c, tables.hours ? count_batch : drop_gone, &next_count, IDLE_PAUSE);
	else if (tables.retention_days > 0 && now >= next_retention)
		timed(c, retention_batch, &next_retention, PASS_PAUSE);
}
