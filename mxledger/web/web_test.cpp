// mxledger-web's pieces without a server: escaping, the checks of a
// request, a message's outcome, the times and reasons of the list.
#include <gtest/gtest.h>

#include "web.h"

// Tests mxledger-web's helpers from web.h in tables, one row per case: the HTML, JSON, CSV and log
// escapers, read_search with its limits and rejected input, parse_day and parse_month, the page
// links from search_query, attempt_time and short_reason for the list, and message_outcome. Each
// loop calls the helper under test for each row and streams the row's input with any failed
// expectation, so a failure names its case. The time test sets TZ to UTC before it converts log
// stamps and unsets it at its end.
TEST(Text, HtmlAndJson)
{
	// The last row expects this text in both columns, the JSON one inside quotes, so it is built
	// once here.
	const std::string R4 = "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd";
	struct {
		std::string in, html, json;
	} cases[] = {
	        {"plain", "plain", "\"plain\""},
	        {"<script>&\"'", "&lt;script&gt;&amp;&quot;&#39;",
	                "\"\\u003cscript\\u003e\\u0026\\\"'\""},
	        {"a\\b\n\x01\x1f", "a\\b\n\x01\x1f", "\"a\\\\b\\u000a\\u0001\\u001f\""},
	        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac",
	                "\"caf\xc3\xa9 \xe2\x82\xac\""},
	        // Not UTF-8: a stray byte, a cut sequence, an overlong form, a surrogate.
	        {"x\xffy", "x\xef\xbf\xbdy", "\"x\xef\xbf\xbdy\""},
	        {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
	        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
	        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
	                "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
	        // Past U+10FFFF.
	        {"\xf4\x90\x80\x80", R4, "\"" + R4 + "\""},
	};
	// The helpers append, so each row needs fresh output strings or one case's text would carry
	// into the next.
	for (const auto &c : cases) {
		std::string html, json;
		append_html(html, c.in);
		append_json(json, c.in);
		EXPECT_EQ(html, c.html) << c.in;
		EXPECT_EQ(json, c.json) << c.in;
	}
}

TEST(Text, CsvAndLog)
{
	struct {
		// The CSV column quotes a field with a comma, quote or line break and doubles its quotes.
		// A leading =, +, -, @ or tab gets an apostrophe. The log column writes spaces, quotes,
		// control bytes, backslashes and invalid bytes as \xNN.
		std::string in, csv, log;
	} cases[] = {
	        {"plain", "plain", "plain"},
	        {"a,b \"c\"", "\"a,b \"\"c\"\"\"", "a,b\\x20\\x22c\\x22"},
	        {"two\r\nlines", "\"two\r\nlines\"", "two\\x0d\\x0alines"},
	        // What a spreadsheet would run as a formula stays text.
	        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\"", "=HYPERLINK(\\x22x\\x22)"},
	        {"+1", "\"'+1\"", "+1"},
	        {"-2", "\"'-2\"", "-2"},
	        {"@SUM(A1)", "\"'@SUM(A1)\"", "@SUM(A1)"},
	        {"\tx", "\"'\tx\"", "\\x09x"},
	        {"x\xffy", "x\xef\xbf\xbdy", "x\\xffy"},
	        {"back\\slash", "back\\slash", "back\\x5cslash"},
	};
	for (const auto &c : cases) {
		std::string csv, log;
		append_csv(csv, c.in);
		append_log(log, c.in);
		EXPECT_EQ(csv, c.csv) << c.in;
		EXPECT_EQ(log, c.log) << c.in;
	}
}

TEST(Request, SearchParameters)
{
	struct {
		std::string q;
		// Every field has a default, so a row names only what differs: empty parameters,
		// acceptance, SEARCH_ALL and no outcome bits.
		const char *from = "", *to = "", *page = "", *side = "", *outcome = "";
		bool ok = true;
		search_kind kind = SEARCH_ALL;
		const char *user = "", *domain = "";
		int outcomes = 0;
	} cases[] = {
	        {.q = ""},
	        {.q = "  bob@example.org ",
	                .kind = SEARCH_ADDRESS,
	                .user = "bob",
	                .domain = "example.org"},
	        {.q = "\"a@b\"@example.org",
	                .kind = SEARCH_ADDRESS,
	                .user = "\"a@b\"",
	                .domain = "example.org"},
	        {.q = "<id@host>", .kind = SEARCH_MESSAGE_ID},
	        {.q = "<id", .kind = SEARCH_MESSAGE_ID},
	        {.q = "example.org",
	                .from = "2026-12-01",
	                .to = "2026-12-09",
	                .page = "3",
	                .kind = SEARCH_WORD},
	        {.q = "@example.org", .kind = SEARCH_DOMAIN, .domain = "example.org"},
	        {.q = "j.smith@", .kind = SEARCH_LOCAL_PART, .user = "j.smith"},
	        {.q = "nouser", .kind = SEARCH_WORD},
	        {.q = "4PcV4K5FPLz3tBr", .page = "0", .kind = SEARCH_WORD},
	        // The limits are inclusive: the longest text, the deepest page.
	        {.q = std::string(QUERY_MAX, 'a'), .page = "1000", .kind = SEARCH_WORD},
	        {.q = std::string(QUERY_MAX + 1, 'a'), .ok = false},
	        {.q = "x", .page = "1001", .ok = false},
	        {.q = "x", .page = "2x", .ok = false},
	        {.q = "x", .from = "2026-02-30", .ok = false},
	        {.q = "x", .to = "09.12.2026", .ok = false},
	        {.q = "x", .side = "sender", .kind = SEARCH_WORD},
	        {.q = "x", .side = "somebody", .ok = false},
	        {.q = "", .outcome = "bounced", .outcomes = OUTCOME_BOUNCED},
	        {.q = "", .outcome = "not-delivered", .outcomes = OUTCOME_FAILED},
	        {.q = "", .outcome = "lost", .ok = false},
	};
	for (const auto &c : cases) {
		search_request r;
		std::string error;
		// Parameters in the aggregate's order: q, from, to, page, side, outcome, and a last one
		// left empty here.
		search_params p = {c.q, c.from, c.to, c.page, c.side, c.outcome, ""};
		EXPECT_EQ(read_search(p, &r, &error), c.ok) << c.q << c.from << c.page;
		// A rejected row must set a message. The fields of r are not checked for it.
		if (!c.ok) {
			EXPECT_NE(error, "") << c.q;
			continue;
		}
		EXPECT_EQ(r.kind, c.kind) << c.q;
		EXPECT_EQ(r.user, c.user) << c.q;
		EXPECT_EQ(r.domain, c.domain) << c.q;
		EXPECT_EQ(r.outcomes, c.outcomes) << c.q;
	}
	search_request r;
	std::string error;
	// The last day counts whole: the range ends at the next midnight.
	ASSERT_TRUE(read_search({"", "2026-12-09", "2026-12-09", "", "", "", ""}, &r, &error));
	// "2026-12-09" as the end gives r.to equal to the start of 2026-12-10.
	long day;
	ASSERT_TRUE(parse_day("2026-12-10", &day));
	EXPECT_EQ(r.to, day);
	int days = 0;
	long start;
	// The day count follows leap years: 2024-02 has 29 days, 2026-02 has 28.
	for (auto [month, want] : {std::pair{"2024-02", 29}, {"2026-02", 28}, {"2026-12", 31}}) {
		ASSERT_TRUE(parse_month(month, &start, &days)) << month;
		EXPECT_EQ(days, want) << month;
	}
	EXPECT_FALSE(parse_month("2026-13", &start, &days));
	// The links of a page keep every parameter.
	ASSERT_TRUE(read_search(
	        {"a b&c", "2026-12-01", "", "", "recipient", "bounced", ""}, &r, &error));
	// Space becomes %20 and & becomes %26. The empty to= is kept, and the page from the argument
	// comes last.
	EXPECT_EQ(search_query(r, 2),
	        "q=a%20b%26c&from=2026-12-01&to=&side=recipient&outcome=bounced&page=2");
}

TEST(Request, TimesAndReasonsOfTheList)
{
	setenv("TZ", "UTC", 1);
	tzset();
	// The message time gives the year to log stamps that carry none.
	long long dec10 = 1796860800; // 2026-12-10 00:00:00
	struct {
		const char *log_time;
		long long message;
		const char *want;
	} times[] = {
	        {"Dec 10 09:00:07", dec10, "2026-12-10 09:00:07"},
	        // An attempt in January of a message of December: the next year.
	        {"Jan  2 01:00:00", dec10, "2027-01-02 01:00:00"},
	        {"2026-12-10T09:00:07.123+01:00", dec10, "2026-12-10 08:00:07"},
	        {"not a time", dec10, "not a time"},
	};
	// A stamp without a year takes the message's year, or the next one when January follows a
	// December message. An offset stamp is shifted to UTC, 09:00:07+01:00 becoming 08:00:07.
	// Unreadable text comes back unchanged.
	for (const auto &t : times)
		EXPECT_EQ(attempt_time(t.log_time, t.message), t.want) << t.log_time;
	struct {
		const char *dsn, *reason, *want;
	} reasons[] = {
	        {"5.1.1", "user unknown", "5.1.1 user unknown"},
	        {"", "", ""},
	        {"4.4.1",
	                "connect to mx.example.net[192.0.2.2]:25: Connection refused by the "
	                "remote host at last",
	                "4.4.1 connect to mx.example.net[192.0.2.2]:25: Connection refused\u2026"},
	};
	// The code and reason are joined by one space. Two empty inputs give an empty result.
	for (const auto &r : reasons)
		EXPECT_EQ(short_reason(r.dsn, r.reason), r.want) << r.reason;
	// Cut at 60 bytes, but never inside a character.
	std::string e_acute = "\xc3\xa9", long_word = "x";
	// long_word is 1 + 31×2 = 63 bytes. The 30th two-byte character takes bytes 59 and 60, so a
	// cut at 60 would split it and only 59 bytes are kept.
	for (int i = 0; i < 31; i++)
		long_word += e_acute;
	EXPECT_EQ(short_reason("5.0.0", long_word), "5.0.0 " + long_word.substr(0, 59) + "\u2026");
	// Unsetting TZ and calling tzset again keeps UTC from reaching tests that run later.
	unsetenv("TZ");
	tzset();
}

TEST(Request, Outcome)
{
	struct {
		// Each attempt is an address and a status. The notice and expired rows have an empty
		// address.
		std::vector<attempt> attempts;
		const char *success, *want;
	} cases[] = {
	        {{}, "yes", "delivered"},
	        {{}, "no", "not delivered"},
	        {{}, "", "pending"},
	        {{{"a@x", "deferred"}, {"a@x", "sent"}}, "yes", "delivered"},
	        {{{"a@x", "sent"}, {"b@x", "deferred"}}, "no", "deferred"},
	        {{{"a@x", "deferred"}, {"a@x", "bounced"}, {"", "notice"}}, "no", "bounced"},
	        {{{"", "expired"}}, "", "expired"},
	        {{{"a@x", "deferred"}, {"", "expired"}, {"", "notice"}}, "no", "expired"},
	        {{}, "no", "not delivered"},
	};
	// Without attempts, the success flag alone decides between delivered, not delivered and
	// pending. With attempts, a later sent overrides an earlier deferred, a recipient still
	// deferred beats the "no", and bounced or expired shows through a following notice.
	for (const auto &c : cases)
		EXPECT_EQ(message_outcome(c.attempts, c.success), c.want) << c.want;
}
