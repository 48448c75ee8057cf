// When postfix logged a record, from the record's own time stamp.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ledger.h"

namespace {

bool digits(const char *s, int n, int *value)
{
	*value = 0;
	for (int i = 0; i < n; i++) {
		if (s[i] < '0' || s[i] > '9')
			return false;
		*value = *value * 10 + (s[i] - '0');
	}
	return true;
}

// "HH:MM:SS" into `t`.
bool clock_time(const char *s, struct tm *t)
{
	return digits(s, 2, &t->tm_hour) && s[2] == ':' && digits(s + 3, 2, &t->tm_min) &&
	        s[5] == ':' && digits(s + 6, 2, &t->tm_sec) && t->tm_hour < 24 && t->tm_min < 60 &&
	        t->tm_sec <= 60;
}

// "2023-03-14T00:06:33", a fraction, then "Z", "+01:00", "-0530" or
// nothing (local time).
bool rfc3339_seconds(const char *s, long long *seconds)
{
	struct tm t = {};
	int year, month;
	if (!is_rfc3339_stamp(s) || !digits(s, 4, &year) || !digits(s + 5, 2, &month) ||
	        !digits(s + 8, 2, &t.tm_mday) || !clock_time(s + 11, &t) || month < 1 || month > 12)
		return false;
	t.tm_year = year - 1900;
	t.tm_mon = month - 1;
	const char *p = s + 19;
	if (*p == '.')
		for (p++; *p >= '0' && *p <= '9'; p++) {
		}
	if (*p == 'Z' || *p == '+' || *p == '-') {
		int hours = 0, minutes = 0;
		if (*p != 'Z') {
			const char *m = p[3] == ':' ? p + 4 : p + 3;
			if (!digits(p + 1, 2, &hours) || !digits(m, 2, &minutes))
				return false;
		}
		long long offset = (hours * 60LL + minutes) * 60 * (*p == '-' ? -1 : 1);
		*seconds = (long long)timegm(&t) - offset;
		return true;
	}
	t.tm_isdst = -1;
	*seconds = (long long)mktime(&t);
	return true;
}

const char *const MONTHS[] = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

bool logged_seconds(const char *record, long long now, long long *seconds)
{
	while (*record == ' ')
		record++;
	if (is_rfc3339_stamp(record))
		return rfc3339_seconds(record, seconds);
	// "Mar 14 00:06:33", the day perhaps padded with a blank ("Mar  4").
	struct tm t = {};
	t.tm_mon = -1;
	for (int m = 0; m < 12; m++)
		if (strncmp(record, MONTHS[m], 3) == 0 && record[3] == ' ')
			t.tm_mon = m;
	// No month's name (a record may be shorter than one): the day would
	// lie past the end of it.
	if (t.tm_mon < 0)
		return false;
	const char *p = record + 4;
	while (*p == ' ')
		p++;
	char *end;
	long day = strtol(p, &end, 10);
	if (end == p || end - p > 2 || day < 1 || day > 31 || *end != ' ' ||
	        !clock_time(end + 1, &t) || (end[9] != ' ' && end[9] != '\0'))
		return false;
	t.tm_mday = int(day);
	// No year: the one that puts the record last before now (a day's
	// grace for a log host whose clock runs ahead).
	time_t at = time_t(now);
	struct tm today;
	localtime_r(&at, &today);
	for (int year = today.tm_year + 1; year >= today.tm_year - 1; year--) {
		struct tm candidate = t;
		candidate.tm_year = year;
		candidate.tm_isdst = -1;
		time_t s = mktime(&candidate);
		if (s != time_t(-1) && s <= at + 86400) {
			*seconds = (long long)s;
			return true;
		}
	}
	return false;
}
