// A request's parameters, checked before anything goes to the database:
// texts are bound as parameters there, never put into SQL, but a text too
// long, a date that is none or a page too deep is answered with a 400.
#include <charconv>
#include <cstdio>
#include <ctime>

#include "ledger.h"
#include "web.h"

namespace {

// Accepts exactly `digits` characters that from_chars reads in full, so "2024" passes for four
// digits while "24" or "2024x" fails.
bool parse_number(std::string_view text, int digits, int *value)
{
	if (text.size() != size_t(digits))
		return false;
	auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
	return ec == std::errc() && end == text.data() + text.size();
}

// Local midnight of year-month-day; false when the date does not exist.
bool local_midnight(int year, int month, int day, long *start)
{
	// Zeroed first, so the hour, minute and second fields are 0 and the result is the start of the
	// day.
	struct tm t = {};
	t.tm_year = year - 1900;
	t.tm_mon = month - 1;
	t.tm_mday = day;
	// -1 lets mktime decide whether daylight saving time is in force on that date.
	t.tm_isdst = -1;
	// mktime carries over out-of-range fields, so 2023-02-30 comes back as March 2; the changed
	// day or month then shows that the date does not exist.
	time_t s = mktime(&t);
	if (s == time_t(-1) || t.tm_mday != day || t.tm_mon != month - 1)
		return false;
	*start = long(s);
	return true;
}

// The local midnight `days` days and `months` months after the one at
// `start` (mktime carries a day 32 or a month 13 over).
long midnight_after(long start, int days, int months)
{
	time_t s = start;
	struct tm t;
	localtime_r(&s, &t);
	// Adding to the broken-down date rather than to the seconds keeps the result on a local
	// midnight across a clock change; hour, minute and second are reset as well.
	t.tm_mday += days;
	t.tm_mon += months;
	t.tm_hour = t.tm_min = t.tm_sec = 0;
	t.tm_isdst = -1;
	return long(mktime(&t));
}

std::string_view trimmed(std::string_view s)
{
	// Only spaces and tabs are trimmed, at both ends.
	while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
		s.remove_prefix(1);
	while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
		s.remove_suffix(1);
	return s;
}

void classify(search_request *r)
{
	const std::string &q = r->q;
	// The last '@' splits the text, so in "a@b@c" the user is "a@b" and the domain is "c".
	size_t at = q.rfind('@');
	if (q.empty()) {
		r->kind = SEARCH_ALL;
	} else if (q.front() == '<') {
		r->kind = SEARCH_MESSAGE_ID;
	} else if (q.front() == '@' && q.size() > 1 && at == 0) {
		r->kind = SEARCH_DOMAIN;
		r->domain = q.substr(1);
	} else if (at != std::string::npos && at > 0) {
		r->user = q.substr(0, at);
		r->domain = q.substr(at + 1);
		// "user@" with nothing after the '@' searches the local part at any domain.
		r->kind = r->domain.empty() ? SEARCH_LOCAL_PART : SEARCH_ADDRESS;
	} else {
		r->kind = SEARCH_WORD;
	}
}

struct named {
	const char *name;
	int value;
};

// The empty name means no side was given and counts as both.
const named SIDES[] = {{"", SIDE_BOTH}, {"both", SIDE_BOTH}, {"sender", SIDE_SENDER},
        {"recipient", SIDE_RECIPIENT}};

// The filter names of a search, and what each keeps.
const named OUTCOME_FILTERS[] = {{"", 0}, {"delivered", OUTCOME_DELIVERED},
        {"deferred", OUTCOME_DEFERRED}, {"bounced", OUTCOME_BOUNCED}, {"expired", OUTCOME_EXPIRED},
        {"not-delivered", OUTCOME_FAILED}, {"pending", OUTCOME_PENDING}};

bool find_named(const named *list, size_t n, std::string_view name, int *value)
{
	for (size_t i = 0; i < n; i++)
		if (name == list[i].name) {
			*value = list[i].value;
			return true;
		}
	return false;
}

// "“text”", the quotation marks typographic.
std::string quoted(std::string_view text)
{
	// The quotation marks are written as UTF-8 escapes around the text.
	return "\u201c" + std::string(text) + "\u201d";
}

} // namespace

bool parse_day(std::string_view text, long *start)
{
	int y, m, d;
	// Only the exact form YYYY-MM-DD from 1970 on is accepted, and the date must exist.
	return text.size() == 10 && text[4] == '-' && text[7] == '-' &&
	        parse_number(text.substr(0, 4), 4, &y) && parse_number(text.substr(5, 2), 2, &m) &&
	        parse_number(text.substr(8, 2), 2, &d) && y >= 1970 &&
	        local_midnight(y, m, d, start);
}

bool parse_month(std::string_view text, long *start, int *days)
{
	int y, m;
	if (text.size() != 7 || text[4] != '-' || !parse_number(text.substr(0, 4), 4, &y) ||
	        !parse_number(text.substr(5, 2), 2, &m) || y < 1970 ||
	        !local_midnight(y, m, 1, start))
		return false;
	// Days, not 86400-second steps: a month may hold a clock change.
	*days = 28;
	long ignored;
	while (*days < 31 && local_midnight(y, m, *days + 1, &ignored))
		++*days;
	return true;
}

bool read_overview_request(std::string_view day, std::string_view month, overview_data *o)
{
	time_t now = time(nullptr);
	struct tm t;
	localtime_r(&now, &t);
	char today[16], this_month[16];
	strftime(today, sizeof today, "%Y-%m-%d", &t);
	strftime(this_month, sizeof this_month, "%Y-%m", &t);
	// An empty parameter means today or the current month, formatted from local time in the same
	// form that the parsers expect.
	o->day_text = day.empty() ? today : std::string(day);
	o->month_text = month.empty() ? this_month : std::string(month);
	if (!parse_day(o->day_text, &o->day_start) ||
	        !parse_month(o->month_text, &o->month_start, &o->month_days))
		return false;
	// Both ends are the next local midnight, so the day and the month are half-open ranges [start,
	// end).
	o->day_end = midnight_after(o->day_start, 1, 0);
	o->month_end = midnight_after(o->month_start, 0, 1);
	return true;
}

bool parse_row_id(std::string_view text, unsigned long long *id)
{
	// At most 18 digits, so the value stays below 10^18 and cannot overflow.
	if (text.empty() || text.size() > 18)
		return false;
	auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *id);
	return ec == std::errc() && end == text.data() + text.size();
}

bool read_search(const search_params &p, search_request *r, std::string *error)
{
	std::string_view q = trimmed(p.q);
	// The length is checked after trimming, so blanks around the text do not count against
	// QUERY_MAX.
	if (q.size() > QUERY_MAX) {
		*error =
		        "The searched text is longer than " + std::to_string(QUERY_MAX) + " bytes.";
		return false;
	}
	r->q = std::string(q);
	classify(r);
	r->from_text = std::string(trimmed(p.from));
	r->to_text = std::string(trimmed(p.to));
	r->from = 0;
	// Without a date the range runs from 0 to a bound beyond any real time; `dated` records
	// whether either date was given.
	r->to = 1L << 62;
	r->dated = !r->from_text.empty() || !r->to_text.empty();
	long day;
	if (!r->from_text.empty()) {
		if (!parse_day(r->from_text, &day)) {
			*error = "The first day is not a date of the form YYYY-MM-DD.";
			return false;
		}
		r->from = day;
	}
	if (!r->to_text.empty()) {
		if (!parse_day(r->to_text, &day)) {
			*error = "The last day is not a date of the form YYYY-MM-DD.";
			return false;
		}
		// The end is the midnight after the last day, so that day is included in full and the
		// range stays half-open.
		r->to = midnight_after(day, 1, 0); // the whole last day
	}
	int side;
	if (!find_named(SIDES, std::size(SIDES), p.side, &side)) {
		*error = "The side is not one of both, sender or recipient.";
		return false;
	}
	r->side = search_side(side);
	// Kept empty for both sides, so search_query writes no side parameter.
	r->side_text = r->side == SIDE_BOTH ? "" : std::string(p.side);
	if (!outcome_filter(p.outcome, &r->outcomes)) {
		*error = "The outcome is not one of delivered, deferred, bounced, expired, "
		         "not-delivered or pending.";
		return false;
	}
	r->outcome_text = std::string(p.outcome);
	r->mta = std::string(p.mta);
	r->page = 0;
	if (!p.page.empty()) {
		// The page must be read in full and lie within 0..PAGE_MAX, which caps how far the search
		// query's offset reaches.
		auto [end, ec] =
		        std::from_chars(p.page.data(), p.page.data() + p.page.size(), r->page);
		if (ec != std::errc() || end != p.page.data() + p.page.size() || r->page < 0 ||
		        r->page > PAGE_MAX) {
			*error = "The page is not a number from 0 to " + std::to_string(PAGE_MAX) +
			        ".";
			return false;
		}
	}
	return true;
}

bool widen_to_start(search_request *r)
{
	// Only an exact address can be widened; for any other kind the request is left as it was.
	if (r->kind != SEARCH_ADDRESS)
		return false;
	r->kind = SEARCH_ADDRESS_START;
	return true;
}

bool outcome_filter(std::string_view name, int *bits)
{
	return find_named(OUTCOME_FILTERS, std::size(OUTCOME_FILTERS), name, bits);
}

const char *outcome_name(int bit)
{
	switch (bit) {
	case OUTCOME_DELIVERED:
		return "delivered";
	case OUTCOME_DEFERRED:
		return "deferred";
	case OUTCOME_BOUNCED:
		return "bounced";
	case OUTCOME_EXPIRED:
		return "expired";
	case OUTCOME_NOT_DELIVERED:
		return "not delivered";
	case OUTCOME_PENDING:
		return "pending";
	default:
		return "";
	}
}

std::string search_description(const search_request &r)
{
	const char *side = r.side == SIDE_SENDER ? "from"
	        : r.side == SIDE_RECIPIENT       ? "to"
	                                         : "from or to";
	std::string d;
	switch (r.kind) {
	case SEARCH_ALL:
		d = "The latest messages";
		break;
	case SEARCH_MESSAGE_ID:
		d = "Messages whose message-id begins with " + quoted(r.q);
		break;
	case SEARCH_ADDRESS:
		d = std::string("Messages ") + side + " " + r.q + ", or with the message-id <" +
		        r.q + ">";
		break;
	case SEARCH_ADDRESS_START:
		d = std::string("Messages ") + side + " an address that begins with " + quoted(r.q);
		break;
	case SEARCH_LOCAL_PART:
		d = std::string("Messages ") + side + " " + quoted(r.user) + " at any domain";
		break;
	case SEARCH_DOMAIN:
		d = std::string("Messages ") + side + " the domain " + r.domain +
		        " and its subdomains";
		break;
	case SEARCH_WORD:
		d = std::string("Messages ") + side + " an address that begins with " +
		        quoted(r.q) + " or of the domain " + r.q +
		        (r.q.find('.') != std::string::npos ? " and its subdomains" : "") +
		        ", or whose queue ID or message-id begins with " + quoted(r.q);
		break;
	}
	if (r.outcomes) {
		d += ", ";
		// The combined failure filter gets its own wording, because outcome_name names single bits
		// only.
		if (r.outcomes == OUTCOME_FAILED)
			d += "not delivered (deferred, bounced, expired, refused or pending)";
		else
			d += outcome_name(r.outcomes);
	}
	if (!r.from_text.empty())
		d += ", from " + r.from_text;
	if (!r.to_text.empty())
		d += ", up to " + r.to_text;
	if (!r.mta.empty())
		d += ", on " + r.mta;
	return d + ".";
}

std::string search_query(const search_request &r, int page)
{
	// q, from and to are always written, even when empty; the other parameters only when set. The
	// page is passed separately so that links to other pages can be built from one request.
	std::string l = "q=";
	append_url_value(l, r.q);
	l += "&from=";
	append_url_value(l, r.from_text);
	l += "&to=";
	append_url_value(l, r.to_text);
	if (!r.side_text.empty()) {
		l += "&side=";
		append_url_value(l, r.side_text);
	}
	if (!r.outcome_text.empty()) {
		l += "&outcome=";
		append_url_value(l, r.outcome_text);
	}
	if (!r.mta.empty()) {
		l += "&mta=";
		append_url_value(l, r.mta);
	}
	return l + "&page=" + std::to_string(page);
}

std::string message_outcome(const std::vector<attempt> &attempts, std::string_view success)
{
	// Each recipient's last status counts: a deferral that a later
	// delivery ended is over. An expiry names no recipient. (The summary
	// table's outcome follows the same rule.)
	bool bounced = false, expired = false, deferred = false, sent = false;
	// An attempt is its recipient's last when no later attempt to that recipient has a status
	// other than "notice". A deferral followed by a "sent" to the same recipient therefore counts
	// as over, while a bounce or an expiry counts wherever it appears.
	for (size_t i = 0; i < attempts.size(); i++) {
		const attempt &a = attempts[i];
		bool last = true;
		for (size_t j = i + 1; j < attempts.size(); j++)
			if (attempts[j].recipient == a.recipient && attempts[j].status != "notice")
				last = false;
		if (a.status == "bounced")
			bounced = true;
		else if (a.status == "expired")
			expired = true;
		else if (a.status == "deferred" && last)
			deferred = true;
		else if (a.status == "sent")
			sent = true;
	}
	// The first match wins: bounced, then expired, then deferred, then delivered.
	if (bounced)
		return "bounced";
	if (expired)
		return "expired";
	if (deferred)
		return "deferred";
	if (sent)
		return "delivered";
	// With no attempts that decide it, the delivery table's success column does: "no" is not
	// delivered, "yes" is delivered, and anything else, empty included, is pending.
	return success == "no" ? "not delivered" : success == "yes" ? "delivered" : "pending";
}

std::string short_reason(std::string_view dsn, std::string_view reason)
{
	constexpr size_t WORDS = 60; // bytes of the reason at most
	std::string s(dsn);
	if (reason.empty())
		return s;
	if (!s.empty())
		s += ' ';
	// A reason of up to 60 bytes is kept whole after the DSN.
	if (reason.size() <= WORDS)
		return s + std::string(reason);
	// Whole characters only, then back to the last blank among them.
	size_t end = 0;
	while (end < reason.size()) {
		size_t n = utf8_length(reason.substr(end));
		// A length of 0 is taken as 1, so the loop always moves forward.
		n = n ? n : 1;
		if (end + n > WORDS)
			break;
		end += n;
	}
	size_t blank = reason.rfind(' ', end);
	// Cuts back to a blank only when at least half of the 60 bytes stay: with a blank at 45 the
	// reason ends there, but with one at 12 it is cut at the character boundary.
	if (blank != std::string_view::npos && blank >= WORDS / 2)
		end = blank;
	return s + std::string(reason.substr(0, end)) + "\u2026";
}

std::string local_time(long long seconds)
{
	time_t t = time_t(seconds);
	struct tm tm;
	localtime_r(&t, &tm);
	char out[32];
	strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
	return out;
}

std::string attempt_time(const std::string &log_time, long long message)
{
	// An attempt comes after its message, within the months a message may
	// stay queued: the latest year that puts it before half a year after
	// the message.
	long long at;
	// An attempt may be at most 180 days after its message; when the log time cannot be placed,
	// the raw text is shown unchanged.
	if (!logged_seconds(log_time.c_str(), message + 180LL * 86400, &at))
		return log_time;
	return local_time(at);
}

std::string day_of_month(const overview_data &o, int day)
{
	// The day is padded to two digits: day 5 of "2024-03" gives "2024-03-05".
	return o.month_text + (day < 10 ? "-0" : "-") + std::to_string(day);
}
