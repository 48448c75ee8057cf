// A request's parameters, checked before anything goes to the database:
// texts are bound as parameters there, never put into SQL, but a text too
// long, a date that is none or a page too deep is answered with a 400.
#include <charconv>
#include <cstdio>
#include <ctime>

#include "web.h"

namespace {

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
	struct tm t = {};
	t.tm_year = year - 1900;
	t.tm_mon = month - 1;
	t.tm_mday = day;
	t.tm_isdst = -1;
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
	t.tm_mday += days;
	t.tm_mon += months;
	t.tm_hour = t.tm_min = t.tm_sec = 0;
	t.tm_isdst = -1;
	return long(mktime(&t));
}

std::string_view trimmed(std::string_view s)
{
	while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
		s.remove_prefix(1);
	while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
		s.remove_suffix(1);
	return s;
}

void classify(search_request *r)
{
	const std::string &q = r->q;
	size_t at = q.rfind('@');
	if (q.empty())
		r->kind = SEARCH_ALL;
	else if (q.front() == '<')
		r->kind = SEARCH_MESSAGE_ID;
	else if (at != std::string::npos && at > 0 && at + 1 < q.size()) {
		r->kind = SEARCH_ADDRESS;
		r->user = q.substr(0, at);
		r->domain = q.substr(at + 1);
	} else
		r->kind = SEARCH_WORD;
}

} // namespace

bool parse_day(std::string_view text, long *start)
{
	int y, m, d;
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
	o->day_text = day.empty() ? today : std::string(day);
	o->month_text = month.empty() ? this_month : std::string(month);
	if (!parse_day(o->day_text, &o->day_start) ||
	        !parse_month(o->month_text, &o->month_start, &o->month_days))
		return false;
	o->day_end = midnight_after(o->day_start, 1, 0);
	o->month_end = midnight_after(o->month_start, 0, 1);
	return true;
}

bool parse_row_id(std::string_view text, unsigned long long *id)
{
	if (text.empty() || text.size() > 18)
		return false;
	auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *id);
	return ec == std::errc() && end == text.data() + text.size();
}

bool read_search(std::string_view q, std::string_view from, std::string_view to,
        std::string_view page, search_request *r, std::string *error)
{
	q = trimmed(q);
	if (q.size() > QUERY_MAX) {
		*error =
		        "The searched text is longer than " + std::to_string(QUERY_MAX) + " bytes.";
		return false;
	}
	r->q = std::string(q);
	classify(r);
	r->from_text = std::string(trimmed(from));
	r->to_text = std::string(trimmed(to));
	r->from = 0;
	r->to = 1L << 62;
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
		r->to = midnight_after(day, 1, 0); // the whole last day
	}
	r->page = 0;
	if (!page.empty()) {
		auto [end, ec] = std::from_chars(page.data(), page.data() + page.size(), r->page);
		if (ec != std::errc() || end != page.data() + page.size() || r->page < 0 ||
		        r->page > PAGE_MAX) {
			*error = "The page is not a number from 0 to " + std::to_string(PAGE_MAX) +
			        ".";
			return false;
		}
	}
	return true;
}

std::string message_outcome(const std::vector<attempt> &attempts, std::string_view success)
{
	if (attempts.empty()) {
		if (success == "yes")
			return "delivered";
		return success == "no" ? "not delivered" : "pending";
	}
	// Each recipient's last status counts: a deferral that a later
	// delivery ended is over. An expiry names no recipient.
	bool bounced = false, deferred = false, sent = false;
	for (size_t i = 0; i < attempts.size(); i++) {
		const attempt &a = attempts[i];
		bool last = true;
		for (size_t j = i + 1; j < attempts.size(); j++)
			if (attempts[j].recipient == a.recipient && attempts[j].status != "notice")
				last = false;
		if (a.status == "bounced" || a.status == "expired")
			bounced = true;
		else if (a.status == "deferred" && last)
			deferred = true;
		else if (a.status == "sent")
			sent = true;
	}
	if (bounced)
		return "bounced";
	if (deferred)
		return "deferred";
	return sent ? "delivered" : "pending";
}
