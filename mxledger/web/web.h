// mxledger-web: the delivery table and its events, read only, in a
// browser. A search, a message with every attempt, an overview with plots,
// the same as JSON under /api/, and a search as CSV. The pieces here run
// without a server or a database, so that the unit tests reach them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// --- text.cpp: text made safe for HTML, JSON, CSV and the request log.

// Appends `text` to `out` with &, <, >, " and ' as entities; bytes that
// are not UTF-8 become U+FFFD, so a log's stray bytes cannot break a page.
void append_html(std::string &out, std::string_view text);
// Appends `text` as a JSON string, quotes included, invalid UTF-8 replaced.
void append_json(std::string &out, std::string_view text);
// Appends `text` as one CSV field (RFC 4180: quoted when it holds a comma,
// a quote or a line break, quotes doubled), invalid UTF-8 replaced. A
// field that a spreadsheet would take for a formula (it begins with =, +,
// -, @, a tab or a carriage return) gets a ' in front.
void append_csv(std::string &out, std::string_view text);
// Appends `text` for one line of the request log: every byte that is no
// printable ASCII, a blank, a quote or a backslash as \xHH.
void append_log(std::string &out, std::string_view text);
// Appends `text` as a URL query value: all but unreserved characters as %XX.
void append_url_value(std::string &out, std::string_view text);

// --- request.cpp: what a request asks for, checked.

constexpr size_t QUERY_MAX = 256; // bytes of a searched text
constexpr int PAGE_ROWS = 50;
constexpr int PAGE_MAX = 1000; // deeper pages are not served
constexpr int EXPORT_MAX = 100000; // messages in one CSV

// How a searched text is looked for.
enum search_kind {
	SEARCH_ALL, // nothing typed: the latest messages
	SEARCH_MESSAGE_ID, // "<...": the start of a message-id
	SEARCH_ADDRESS, // "user@domain": that address, or the message-id "<user@domain>"
	SEARCH_ADDRESS_START, // "user@dom": the local part user, the domain beginning "dom"
	SEARCH_LOCAL_PART, // "user@": the local part, any domain
	SEARCH_DOMAIN, // "@example.net": the domain and its subdomains
	SEARCH_WORD, // anything else: the start of an address, a domain, a queue ID, a message-id
};

// Whose addresses are searched.
enum search_side { SIDE_BOTH, SIDE_SENDER, SIDE_RECIPIENT };

// The outcomes a search keeps: each outcome a bit; 0 for all.
enum outcome_bits {
	OUTCOME_DELIVERED = 1,
	OUTCOME_DEFERRED = 2,
	OUTCOME_BOUNCED = 4,
	OUTCOME_EXPIRED = 8,
	OUTCOME_NOT_DELIVERED = 16, // refused with no attempt (a reject)
	OUTCOME_PENDING = 32,
	OUTCOME_FAILED = 62, // every outcome but delivered: "not delivered" as a filter
};

// The raw parameters of a search, each possibly empty.
struct search_params {
	std::string_view q, from, to, page, side, outcome;
	std::string_view mta; // a fleet's MTA, checked by the caller against the list
};

struct search_request {
	std::string q; // as typed, blanks around it cut
	search_kind kind = SEARCH_ALL;
	std::string user, domain; // an address's local part and domain (or its start)
	search_side side = SIDE_BOTH;
	int outcomes = 0; // outcome_bits; 0: any
	bool dated = false; // a date range was given
	long from = 0, to = 0; // seconds since the epoch, [from, to)
	std::string from_text, to_text, side_text, outcome_text; // as given, checked
	std::string mta; // a fleet's MTA to search alone; "" for all
	int page = 0;
};

// Reads the search parameters. False with `error` set when one cannot be
// served: a text too long, a date that is not YYYY-MM-DD, a page out of
// range, an unknown side or outcome.
bool read_search(const search_params &p, search_request *r, std::string *error);
// The same search for the start of what was typed, where a whole address
// found nothing; false when the search is no whole address.
bool widen_to_start(search_request *r);
// What the search looks for, in words ("Messages from or to ...").
std::string search_description(const search_request &r);
// The query string of `r` for page `page` ("q=...&from=...&page=N").
std::string search_query(const search_request &r, int page);
// Local midnight of "YYYY-MM-DD", or of "YYYY-MM" and the 1st; false when
// the text is no such date.
bool parse_day(std::string_view text, long *start);
bool parse_month(std::string_view text, long *start, int *days);
// A row number: digits only, not empty, below 2^63.
bool parse_row_id(std::string_view text, unsigned long long *id);
// The outcome names, and the filter of a name ("" for none); false for
// an unknown name.
const char *outcome_name(int bit);
bool outcome_filter(std::string_view name, int *bits);

// --- what the store returns.

struct message_line {
	std::string row_id, time_stamp, msg_id, queue_id, sender, recipient, bytes, success;
	std::string logged; // seconds since the epoch as postfix logged it; "" when not kept
	std::string outcome; // delivered, deferred, bounced, expired, not delivered, pending
	std::string reason; // a message not delivered: its last attempt's DSN and first words
	std::string mta; // a fleet's MTA that logged it; "" without a fleet
	std::string route; // a fleet's search: the MTAs of its path, "mx1 → hub"
};

struct event_line {
	std::string log_time, recipient, orig_to, relay, delay, dsn, status, reason;
	std::string next_queue_id; // a fleet's: "queued as" of a sent attempt
};

// A message's path through a fleet: each hop a message on one MTA, in
// order, the first the one that entered the fleet.
struct hop {
	message_line m;
	std::vector<event_line> events;
	int from = -1; // the hop whose attempt handed this one over; -1 for the first
	int from_event = -1; // that attempt, an index into its events
};
struct trace {
	std::vector<hop> hops;
	int shown = 0; // the hop whose page this is
	std::vector<std::string> notes; // where the trace stopped short, and why
};

struct attempt {
	std::string recipient, status;
};
// The outcome of a message from its attempts (in log order), or, with
// none kept, from the delivery table's delivery_success.
std::string message_outcome(const std::vector<attempt> &attempts, std::string_view success);
// The short form of an attempt's reason for the list: its DSN and the
// first words, cut at a word's end with an ellipsis.
std::string short_reason(std::string_view dsn, std::string_view reason);

// The time of an attempt as postfix logged it ("Dec 10 09:00:07", or an
// RFC 3339 stamp) as a local "YYYY-MM-DD HH:MM:SS", its year the one that
// puts it at or after its message (logged at `message`, seconds since the
// epoch); the text as it came when it is neither.
std::string attempt_time(const std::string &log_time, long long message);
// Seconds since the epoch as a local "YYYY-MM-DD HH:MM:SS".
std::string local_time(long long seconds);

struct count_pair {
	long total = 0, delivered = 0;
};

struct domain_count {
	std::string domain;
	long messages;
	double bytes;
};

// The outcomes counted for a day, in the order of outcome_name's bits.
constexpr int OUTCOME_KINDS = 6;

struct overview_data {
	long day_start, day_end, month_start, month_end; // [start, end), local midnights
	int month_days;
	std::string day_text, month_text; // "YYYY-MM-DD", "YYYY-MM"
	bool by_outcome = false; // outcomes known (the summary table): the day's counts
	count_pair hour[24];
	count_pair day[31];
	long outcomes[OUTCOME_KINDS] = {}; // the day's messages by outcome
	std::vector<domain_count> senders_by_count, recipients_by_count, senders_by_bytes,
	        recipients_by_bytes;
};

// --- request.cpp, again.

// The day and month to show: the given texts ("" for the current ones),
// their starts and ends set in `o`. False when a text is no such date.
bool read_overview_request(std::string_view day, std::string_view month, overview_data *o);
// "YYYY-MM-DD" of local day `day` (1 to the month's days) of the month.
std::string day_of_month(const overview_data &o, int day);

// --- pages.cpp: the pages and their JSON and CSV.

// What the pages say of the times: whether the log's times are kept.
struct page_context {
	std::string root; // "./" or "../" (relative_root)
	bool log_times = false; // messages have the time postfix logged them
	bool widened = false; // a whole address found nothing: its start was searched
	std::vector<std::string> mtas; // a fleet's MTAs; empty without a fleet
};

// Links in a page go relative to `root`, "./" or "../" (relative_root).
std::string relative_root(std::string_view path);
std::string search_page(const search_request &r, const std::vector<message_line> &rows, bool more,
        const page_context &c);
std::string search_json(const search_request &r, const std::vector<message_line> &rows, bool more,
        const page_context &c);
// The CSV's header line, and one line per message; a fleet's have the MTA
// too.
std::string csv_header(bool fleet = false);
void csv_line(std::string &out, const message_line &m);
// A message's page and JSON; a fleet's with its path, `t` (the message
// one of its hops).
std::string message_page(const message_line &m, const std::vector<event_line> &events,
        const page_context &c, const trace *t = nullptr);
std::string message_json(
        const message_line &m, const std::vector<event_line> &events, const trace *t = nullptr);
std::string overview_page(const overview_data &o, const page_context &c);
std::string overview_json(const overview_data &o);
// A short page for a request that cannot be served, or a database away.
std::string problem_page(
        int status, std::string_view title, std::string_view detail, const std::string &root);
// An SVG bar chart of `n` bars, each `total` high with its `delivered`
// part in another colour, labelled first_label, first_label + 1, ...;
// with `links`, bar i links to links[i].
std::string bar_chart(
        const count_pair *bars, int n, int first_label, const std::vector<std::string> &links = {});
