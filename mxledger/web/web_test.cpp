// mxledger-web's pieces without a server: escaping, the checks of a
// request, a message's outcome.
#include <gtest/gtest.h>

#include "web.h"

TEST(Text, HtmlAndJson)
{
	const std::string R4 = "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd";
	struct {
		std::string in, html, json;
	} cases[] = {
	        {"plain", "plain", "\"plain\""},
	        {"<script>&\"'", "&lt;script&gt;&amp;&quot;&#39;",
	                "\"\\u003cscript\\u003e\\u0026\\\"'\""},
	        {"a\\b\n\x01", "a\\b\n\x01", "\"a\\\\b\\u000a\\u0001\""},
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
	for (const auto &c : cases) {
		std::string html, json;
		append_html(html, c.in);
		append_json(json, c.in);
		EXPECT_EQ(html, c.html) << c.in;
		EXPECT_EQ(json, c.json) << c.in;
	}
}

TEST(Request, SearchParameters)
{
	struct {
		const char *q, *from, *to, *page;
		bool ok;
		search_kind kind;
		const char *user, *domain;
	} cases[] = {
	        {"", "", "", "", true, SEARCH_ALL, "", ""},
	        {"  bob@example.org ", "", "", "", true, SEARCH_ADDRESS, "bob", "example.org"},
	        {"\"a@b\"@example.org", "", "", "", true, SEARCH_ADDRESS, "\"a@b\"", "example.org"},
	        {"<id@host>", "", "", "", true, SEARCH_MESSAGE_ID, "", ""},
	        {"example.org", "2026-12-01", "2026-12-09", "3", true, SEARCH_WORD, "", ""},
	        {"@example.org", "", "", "", true, SEARCH_WORD, "", ""},
	        {"4PcV4K5FPLz3tBr", "", "", "0", true, SEARCH_WORD, "", ""},
	        {"x", "2026-02-30", "", "", false, SEARCH_ALL, "", ""},
	        {"x", "", "09.12.2026", "", false, SEARCH_ALL, "", ""},
	        {"x", "", "", "1001", false, SEARCH_ALL, "", ""},
	        {"x", "", "", "2x", false, SEARCH_ALL, "", ""},
	};
	for (const auto &c : cases) {
		search_request r;
		std::string error;
		EXPECT_EQ(read_search(c.q, c.from, c.to, c.page, &r, &error), c.ok)
		        << c.q << c.from;
		if (!c.ok) {
			EXPECT_NE(error, "") << c.q;
			continue;
		}
		EXPECT_EQ(r.kind, c.kind) << c.q;
		if (c.kind == SEARCH_ADDRESS) {
			EXPECT_EQ(r.user, c.user) << c.q;
			EXPECT_EQ(r.domain, c.domain) << c.q;
		}
	}
	search_request r;
	std::string error;
	EXPECT_FALSE(read_search(std::string(QUERY_MAX + 1, 'a'), "", "", "", &r, &error));
	// The last day counts whole: the range ends at the next midnight.
	ASSERT_TRUE(read_search("", "2026-12-09", "2026-12-09", "", &r, &error));
	long day;
	ASSERT_TRUE(parse_day("2026-12-10", &day));
	EXPECT_EQ(r.to, day);
	int days = 0;
	long start;
	for (auto [month, want] : {std::pair{"2024-02", 29}, {"2026-02", 28}, {"2026-12", 31}}) {
		ASSERT_TRUE(parse_month(month, &start, &days)) << month;
		EXPECT_EQ(days, want) << month;
	}
	EXPECT_FALSE(parse_month("2026-13", &start, &days));
}

TEST(Request, Outcome)
{
	struct {
		std::vector<attempt> attempts;
		const char *success, *want;
	} cases[] = {
	        {{}, "yes", "delivered"},
	        {{}, "no", "not delivered"},
	        {{}, "", "pending"},
	        {{{"a@x", "deferred"}, {"a@x", "sent"}}, "yes", "delivered"},
	        {{{"a@x", "sent"}, {"b@x", "deferred"}}, "no", "deferred"},
	        {{{"a@x", "deferred"}, {"a@x", "bounced"}, {"", "notice"}}, "no", "bounced"},
	        {{{"", "expired"}}, "", "bounced"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(message_outcome(c.attempts, c.success), c.want) << c.want;
}
