// mxledger-web: the delivery table and its events, read only, in a
// browser. A search, a message with every attempt, an overview with plots,
// and the same as JSON under /api/. The pieces here run without a server
// or a database, so that the unit tests reach them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// --- text.cpp: text made safe for HTML and JSON.

// Appends `text` to `out` with &, <, >, " and ' as entities; bytes that
// are not UTF-8 become U+FFFD, so a log's stray bytes cannot break a page.
void append_html(std::string &out, std::string_view text);
// Appends `text` as a JSON string, quotes included, invalid UTF-8 replaced.
void append_json(std::string &out, std::string_view text);

// --- request.cpp: what a request asks for, checked.

constexpr size_t QUERY_MAX = 256; // bytes of a searched text
constexpr int PAGE_ROWS = 50;
constexpr int PAGE_MAX = 1000; // deeper pages are not served

// How a searched text is looked for.
enum search_kind {
	SEARCH_ALL, // nothing typed: the latest messages
	SEARCH_MESSAGE_ID, // "<...>"
	SEARCH_ADDRESS, // "user@domain": sender, recipient, or "<user@domain>" as a message-id
	SEARCH_WORD, // a domain or a queue ID
};

struct search_request {
	std::string q; // as typed, blanks around it cut
	search_kind kind;
	std::string user, domain; // of an address
	long from, to; // seconds since the epoch, [from, to)
	std::string from_text, to_text; // the dates as given ("" when none)
	int page;
};

// Reads the search parameters (each may be empty). False with `error`
// set when one cannot be served: a text too long, a date that is not
// YYYY-MM-DD, a page out of range.
bool read_search(std::string_view q, std::string_view from, std::string_view to,
        std::string_view page, search_request *r, std::string *error);
// Local midnight of "YYYY-MM-DD", or of "YYYY-MM" and the 1st; false when
// the text is no such date.
bool parse_day(std::string_view text, long *start);
bool parse_month(std::string_view text, long *start, int *days);
// A row number: digits only, not empty, below 2^63.
bool parse_row_id(std::string_view text, unsigned long long *id);

// --- what the store returns.

struct message_line {
	std::string row_id, time_stamp, msg_id, queue_id, sender, recipient, bytes, success;
	std::string outcome; // delivered, deferred, bounced, not delivered, pending
};

struct event_line {
	std::string log_time, recipient, orig_to, relay, delay, dsn, status, reason;
};

struct attempt {
	std::string recipient, status;
};
// The outcome of a message from its attempts (in log order), or, with
// none kept, from the delivery table's delivery_success.
std::string message_outcome(const std::vector<attempt> &attempts, std::string_view success);

struct count_pair {
	long total = 0, delivered = 0;
};

struct domain_count {
	std::string domain;
	long messages;
	double bytes;
};

struct overview_data {
	long day_start, day_end, month_start, month_end; // [start, end), local midnights
	int month_days;
	std::string day_text, month_text; // "YYYY-MM-DD", "YYYY-MM"
	count_pair hour[24];
	count_pair day[31];
	std::vector<domain_count> senders_by_count, recipients_by_count, senders_by_bytes,
	        recipients_by_bytes;
};

// --- request.cpp, again.

// The day and month to show: the given texts ("" for the current ones),
// their starts and ends set in `o`. False when a text is no such date.
bool read_overview_request(std::string_view day, std::string_view month, overview_data *o);

// --- pages.cpp: the pages and their JSON.

// Links in a page go relative to `root`, "./" or "../" (relative_root).
std::string relative_root(std::string_view path);
std::string search_page(const search_request &r, const std::vector<message_line> &rows, bool more,
        const std::string &root);
std::string search_json(const search_request &r, const std::vector<message_line> &rows, bool more);
std::string message_page(
        const message_line &m, const std::vector<event_line> &events, const std::string &root);
std::string message_json(const message_line &m, const std::vector<event_line> &events);
std::string overview_page(const overview_data &o, const std::string &root);
std::string overview_json(const overview_data &o);
// A short page for a request that cannot be served, or a database away.
std::string problem_page(
        int status, std::string_view title, std::string_view detail, const std::string &root);
// An SVG bar chart of `n` bars, each `total` high with its `delivered`
// part in another colour, labelled first_label, first_label + 1, ...
std::string bar_chart(const count_pair *bars, int n, int first_label);
