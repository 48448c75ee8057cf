// Dispatch rules, the default echo and the common tail.
#include <gtest/gtest.h>

#include <cstring>

#include "ledger_test_env.h"

namespace {

std::string dispatched(test_ledger &t, const std::string &line)
{
	char record[RECORD_MAX + 1];
	snprintf(record, sizeof record, "%s", line.c_str());
	dispatch_record(record, &t.env);
	return t.echo();
}

record_handler chosen(const std::string &line)
{
	char record[RECORD_MAX + 1];
	record_tokens t;
	snprintf(record, sizeof record, "%s", line.c_str());
	split_record(record, &t);
	return choose_handler(&t);
}

} // namespace

TEST(Dispatch, Rules)
{
	const char *H = "Mar 14 00:06:33 helga postfix/smtpd[1]: ";
	struct {
		std::string line;
		record_handler want;
	} cases[] = {
	        {"a b c d", nullptr},
	        {"Mar 14 00:06:33 helga sendmail[1]: Q: from=<a@b>", nullptr},
	        {"Mar 14 00:06:33 helga Postfix/smtpd[1]: Q: from=<a@b>", nullptr},
	        {"Mar 14 00:06:33 helga vmailer[1]: Q: from=<a@b>", handle_sender},
	        {std::string(H) + "Q: from=<a@b>", handle_sender},
	        {std::string(H) + "Q: uid=0 from=<a@b>", handle_sender},
	        {std::string(H) + "Q: to=<a@b>, from=<c@d>", handle_sender},
	        {"Mar 14 00:06:33 helga postfix/smtpd[1]:", default_echo}, // exactly 5 tokens
	        {std::string(H) + "Q:", default_echo},
	        {"Mar 14 00:06:33 helga postfix/smtpd[1]: client=x", default_echo}, // 6 tokens
	        {std::string(H) + "Q: client=x", handle_client},
	        {std::string(H) + "Q: client=to=x y", handle_client}, // rule 4 before rule 6
	        {std::string(H) + "Q: message-id=<x> y", handle_message_id},
	        {std::string(H) + "Q: to=<x>, relay=y", handle_recipient},
	        {std::string(H) + "NOQUEUE: reject: RCPT", handle_reject},
	        {std::string(H) + "Q: connect from x", default_echo},
	};
	for (const auto &c : cases)
		EXPECT_EQ(chosen(c.line), c.want) << c.line;
}

TEST(Dispatch, RecordsWithoutStatementKeepTheirQueryLine)
{
	struct {
		const char *line, *echo;
	} cases[] = {
	        {"  Mar  14 00:06:33 helga   postfix/smtpd[1]:   connect from x  ",
	                "Mar 14 00:06:33 helga postfix/smtpd[1]: connect from x\n"},
	        {"Mar 14 00:06:33 helga postfix/smtpd[1]:",
	                "Mar 14 00:06:33 helga postfix/smtpd[1]:\n"},
	        // An RFC 3339 record is echoed as it came, not as the rules see it.
	        {"2023-03-14T00:06:33.303259+01:00  helga postfix/anvil[1]: statistics: x",
	                "2023-03-14T00:06:33.303259+01:00 helga postfix/anvil[1]: statistics: x\n"},
	        {"2023-03-14T00:06:33 helga postfix/smtpd[1]: connect", // 4 + 2 tokens
	                "2023-03-14T00:06:33 helga postfix/smtpd[1]: connect\n"},
	        // A client record echoes nothing of its own, but keeps its query line.
	        {"Mar 14 00:06:33 helga postfix/smtpd[1]: Q1: client=x[192.0.2.1]", ""},
	};
	for (const auto &c : cases) {
		test_ledger t;
		EXPECT_EQ(dispatched(t, c.line), std::string(c.echo) + "Query: \"\" !\n") << c.line;
		EXPECT_TRUE(submitted.empty());
	}
}

TEST(Dispatch, StampLayouts)
{
	for (const char *t :
	        {"2023-03-14T00:06:33.303259+01:00", "2023-03-14T00:06:33", "2023-03-14T00:06:33Z"})
		EXPECT_TRUE(is_rfc3339_stamp(t)) << t;
	for (const char *t : {"2023-03-14 00:06:33", "2023-03-14t00:06:33", "2023-03-14T00:06:3",
	             "023-03-14T00:06:33", "2023/03/14T00:06:33", "2023-03-14T00-06-33", "Mar", ""})
		EXPECT_FALSE(is_rfc3339_stamp(t)) << t;
}

TEST(Dispatch, Rfc3339RecordsAsTheTraditionalLayout)
{
	// Each pair must give the same echo (but for the record's own line)
	// and the same statement.
	const char *pairs[][2] = {
	        {"2023-03-14T00:06:33.1+01:00 h postfix/qmgr[3]: Q1: from=<a@b>, size=5, nrcpt=1",
	                "Mar 14 00:06:33 h postfix/qmgr[3]: Q1: from=<a@b>, size=5, nrcpt=1"},
	        {"2023-03-14T00:06:33Z h postfix/pickup[3]: Q1: uid=0 from=<root>",
	                "Mar 14 00:06:33 h postfix/pickup[3]: Q1: uid=0 from=<root>"},
	        {"2023-03-14T00:06:33Z h postfix/local[1]: Q: to=<r@d>, orig_to=<o@d>, relay=local, "
	         "delay=0, status=sent (forwarded as N1)",
	                "Mar 14 00:06:33 h postfix/local[1]: Q: to=<r@d>, orig_to=<o@d>, relay=local, "
	                "delay=0, status=sent (forwarded as N1)"},
	        {"2023-03-14T00:06:33Z h postfix/cleanup[1]: Q2: reject: header x",
	                "Mar 14 00:06:33 h postfix/cleanup[1]: Q2: reject: header x"},
	        {"2023-03-14T00:06:33Z h postfix/smtpd[1]: Q3: client=x[1.2.3.4]",
	                "Mar 14 00:06:33 h postfix/smtpd[1]: Q3: client=x[1.2.3.4]"},
	        {"2023-03-14T00:06:33Z h sshd[1]: Q3: from=<a@b>, x",
	                "Mar 14 00:06:33 h sshd[1]: Q3: from=<a@b>, x"},
	};
	for (const auto &p : pairs) {
		std::string a, b;
		std::vector<std::string> sa;
		{
			test_ledger rfc; // each test_ledger starts a new list of statements
			a = dispatched(rfc, p[0]);
			sa = submitted;
		}
		test_ledger trad;
		b = dispatched(trad, p[1]);
		EXPECT_EQ(a, b) << p[0];
		EXPECT_EQ(sa, submitted) << p[0];
	}
}

TEST(Dispatch, IgnoredRecordsWriteNothing)
{
	for (const char *line : {"    ", "a b c d", "Mar 14 00:06:33 helga sshd[1]: x y z"}) {
		test_ledger t;
		EXPECT_EQ(dispatched(t, line), "") << line;
	}
}

TEST(Dispatch, CommonTailSubmitsAndReportsFailure)
{
	test_ledger t;
	submit_error = "Table 'mail.delivery' doesn't exist";
	EXPECT_EQ(dispatched(t, "Mar 14 00:06:33 helga postfix/cleanup[1]: Q1: reject: x"),
	        "This is reject line for Q1\n"
	        "Query: \"UPDATE delivery SET delivery_success='no' WHERE delivery_id_text='Q1';\" !\n"
	        "Query: \"UPDATE delivery SET delivery_success='no' WHERE delivery_id_text='Q1';\" "
	        "failed ! Table 'mail.delivery' doesn't exist\n");
	ASSERT_EQ(submitted.size(), 1u);
	EXPECT_EQ(submitted[0],
	        "UPDATE delivery SET delivery_success='no' WHERE delivery_id_text='Q1';");
}

TEST(Dispatch, AbandonedRecordsHaveNoStatementNorQueryLine)
{
	// A field without its angle bracket: the handler gives up after what
	// it has echoed, and the dispatcher adds no query line.
	struct {
		record_handler handler;
		const char *line, *echo;
	} cases[] = {
	        {handle_sender, "Mar 14 00:06:33 helga postfix/qmgr[812]: Q1: from=a@b, size=1",
	                "This is from line for Q1:\n"},
	        {handle_recipient,
	                "Mar 14 00:06:33 helga postfix/local[4711]: Q1: to=R@D, relay=local, x, "
	                "status=sent",
	                ""},
	        {handle_recipient, "Mar 14 00:06:33 helga postfix/local[1]: Q1: to=x, relay=y", ""},
	};
	for (const auto &c : cases) {
		test_ledger t;
		handler_result r;
		EXPECT_EQ(t.run(c.handler, c.line, &r), c.echo) << c.line;
		EXPECT_EQ(r, ABANDONED) << c.line;
		EXPECT_STREQ(t.stmt, "") << c.line;
		test_ledger u;
		EXPECT_EQ(dispatched(u, c.line), c.echo) << c.line;
		EXPECT_TRUE(submitted.empty()) << c.line;
	}
}

TEST(Dispatch, TokensPastAnyOldLimitReachTheHandler)
{
	// 40 tokens before the requeue remark: a 33-entry array would lose it.
	std::string line =
	        "Mar 14 00:06:33 h postfix/local[1]: Q: to=<r@d>, orig_to=<o@d>, relay=local, d, status=sent";
	for (int i = 0; i < 40; i++)
		line += " w";
	line += " forwarded as N1)";
	test_ledger t;
	std::string echo = dispatched(t, line);
	EXPECT_NE(echo.find("This message is requeued as N1\n"), std::string::npos) << echo;
	ASSERT_EQ(submitted.size(), 1u);
	EXPECT_EQ(submitted[0], "DELETE FROM delivery WHERE delivery_id_text='Q'");
}

TEST(Dispatch, DeliveryEvents)
{
	// The values of each record's event (its record hash as H), or none.
	const std::string T = "Mar 14 00:06:33 h ";
	struct {
		std::string line;
		const char *values; // null: no event
		const char *next = ""; // the next hop's queue ID that the server gets
	} cases[] = {
	        {T +
	                        "postfix/smtp[4]: Q1: to=<b@x>, orig_to=<o@x>, relay=mx[192.0.2.2]:25, "
	                        "conn_use=2, delay=1.2, delays=0.1/0/0.4/0.7, dsn=2.0.0, status=sent (250 Ok)",
	                "'Q1', H, 'Mar 14 00:06:33', 'b@x', 'o@x', 'mx[192.0.2.2]:25', '1.2', "
	                "'2.0.0', 'sent', '250 Ok'"},
	        {"2023-03-14T00:06:33.1+01:00 h postfix/error[5]: Q1: to=<b@x>, relay=none, "
	         "delay=300, dsn=5.1.1, status=bounced (it's (gone))",
	                "'Q1', H, '2023-03-14T00:06:33.1+01:00', 'b@x', '', 'none', '300', '5.1.1', "
	                "'bounced', 'it\\'s (gone)'"},
	        {T + "postfix/qmgr[3]: Q1: from=<a@b>, status=expired, returned to sender",
	                "'Q1', H, 'Mar 14 00:06:33', '', '', '', '', '', 'expired', "
	                "'returned to sender'"},
	        {T + "postfix/bounce[6]: Q1: sender non-delivery notification: Q2",
	                "'Q1', H, 'Mar 14 00:06:33', '', '', '', '', '', 'notice', "
	                "'sender non-delivery notification: Q2'"},
	        // A status with nothing after it, and none at all.
	        {T + "postfix/smtp[4]: Q1: to=<b@x>, relay=y, status=deferred",
	                "'Q1', H, 'Mar 14 00:06:33', 'b@x', '', 'y', '', '', 'deferred', ''"},
	        {T + "postfix/smtp[4]: Q1: to=<b@x>, relay=y", nullptr},
	        // The hand-over to a content filter deletes the row: no delivery.
	        {T +
	                        "postfix/smtp[4]: Q1: to=<b@x>, orig_to=<o@x>, relay=127.0.0.1[127.0.0.1]:10024, "
	                        "delay=1, dsn=2.0.0, status=sent (250 queued as Q3)",
	                nullptr},
	        {T + "postfix/qmgr[3]: Q1: from=<a@b>, size=5, nrcpt=1 (queue active)", nullptr},
	        {T + "postfix/smtp[4]: Q1: sender non-delivery notification: Q2", nullptr},
	        {T + "postfix/qmgr[3]: Q1: removed", nullptr},
	        // A reason cut off at the record's end keeps its last character:
	        // only a whole pair of parentheses is taken off.
	        {T + "postfix/smtp[4]: Q1: to=<b@x>, relay=y, status=bounced (550 5.1.1 cut of",
	                "'Q1', H, 'Mar 14 00:06:33', 'b@x', '', 'y', '', '', 'bounced', "
	                "'(550 5.1.1 cut of'"},
	        // A time stamp that is no UTF-8 (a Latin-1 month name) is cleaned too.
	        {"M\xe4r 14 00:06:33 h postfix/smtp[4]: Q1: to=<b@x>, relay=y, status=sent (ok)",
	                "'Q1', H, 'M?r 14 00:06:33', 'b@x', '', 'y', '', '', 'sent', 'ok'"},
	        // Past U+10FFFF: no code point.
	        {T + "postfix/smtp[4]: Q1: to=<b@x>, relay=y, status=sent (\xf4\x90\x80\x80)",
	                "'Q1', H, 'Mar 14 00:06:33', 'b@x', '', 'y', '', '', 'sent', '\?\?\?\?'"},
	        // The queue ID that the next postfix gave the message, also where
	        // a content filter quotes it; none from another kind of answer.
	        {T + "postfix/smtp[4]: Q1: to=<b@x>, relay=y, status=sent (250 2.0.0 Ok: queued as 4ZbK1x2yQnz3tBr)",
	                "'Q1', H, 'Mar 14 00:06:33', 'b@x', '', 'y', '', '', 'sent', "
	                "'250 2.0.0 Ok: queued as 4ZbK1x2yQnz3tBr'",
	                "4ZbK1x2yQnz3tBr"},
	        {T +
	                        "postfix/smtp[4]: Q1: to=<b@x>, relay=y, status=sent (250 2.0.0 from "
	                        "MTA(smtp:[10.0.0.2]:10025): 250 2.0.0 Ok: queued as 4Pc5)",
	                "'Q1', H, 'Mar 14 00:06:33', 'b@x', '', 'y', '', '', 'sent', '250 2.0.0 from "
	                "MTA(smtp:[10.0.0.2]:10025): 250 2.0.0 Ok: queued as 4Pc5'",
	                "4Pc5"},
	        {T + "postfix/lmtp[4]: Q1: to=<b@x>, relay=y, status=sent (250 2.0.0 <b@x> kBzN Saved)",
	                "'Q1', H, 'Mar 14 00:06:33', 'b@x', '', 'y', '', '', 'sent', "
	                "'250 2.0.0 <b@x> kBzN Saved'"},
	        {T + "postfix/smtp[4]: Q1: to=<b@x>, relay=y, status=sent (250 queued as 4Pc5; thanks)",
	                "'Q1', H, 'Mar 14 00:06:33', 'b@x', '', 'y', '', '', 'sent', "
	                "'250 queued as 4Pc5; thanks'"},
	        {T + "postfix/smtp[4]: Q1: to=<b@x>, relay=y, status=deferred (451 queued as 4Pc5)",
	                "'Q1', H, 'Mar 14 00:06:33', 'b@x', '', 'y', '', '', 'deferred', "
	                "'451 queued as 4Pc5'"},
	        // Bytes that are no UTF-8 (the server would refuse the row) become "?".
	        {T +
	                        "postfix/smtp[4]: Q1: to=<b\xff@x>, relay=y, status=deferred (\xc0\xaf \xe2\x82 "
	                        "\xe2\x82\xac)",
	                "'Q1', H, 'Mar 14 00:06:33', 'b?@x', '', 'y', '', '', 'deferred', "
	                "'?? ?? \xe2\x82\xac'"},
	};
	for (const auto &c : cases) {
		test_ledger t;
		t.env.events_table = "delivery_events";
		t.env.next_hop = true;
		dispatched(t, c.line);
		// The event follows the record's own statement, if it has one.
		bool has_event =
		        !submitted.empty() && submitted.back().find("delivery_events") == 12;
		ASSERT_EQ(has_event, c.values != nullptr) << c.line;
		if (!has_event)
			continue;
		const std::string &sent = submitted.back();
		size_t h = sent.find(", ", sent.find("SELECT row_id, ") + 15) + 2;
		std::string event;
		event.append(sent, 0, h).append("H").append(sent, sent.find(',', h));
		EXPECT_EQ(event,
		        "INSERT INTO delivery_events (delivery_row, queue_id, record_hash, log_time, "
		        "recipient, orig_to, relay, delay, dsn, status, reason) SELECT row_id, " +
		                std::string(c.values) +
		                " FROM delivery WHERE delivery_id_text='Q1'")
		        << c.line;
		// The echo shows the statement as before; the server gets the
		// next hop's column too.
		const std::string &server_sql = submitted_sql.back();
		EXPECT_NE(server_sql.find("reason, next_queue_id) SELECT "), std::string::npos)
		        << server_sql;
		EXPECT_NE(server_sql.find(", '" + std::string(c.next) + "' FROM delivery WHERE "),
		        std::string::npos)
		        << server_sql;
	}
}

TEST(Dispatch, LogTimes)
{
	setenv("TZ", "UTC", 1);
	tzset();
	const long long dec10 = 1796860800; // 2026-12-10 00:00:00
	struct {
		const char *record;
		long long now, want; // want -1: no time
	} cases[] = {
	        {"Mar 14 00:06:33 h postfix/qmgr[3]: Q: x", dec10, 1773446793},
	        {"Mar  4 00:06:33 h postfix/qmgr[3]: Q: x", dec10, 1772582793},
	        // Read in the new year: last year's December.
	        {"Dec 31 23:59:59 h postfix/qmgr[3]: Q: x", 1798761610, 1798761599},
	        // A log host whose clock runs ahead: the coming year's first second.
	        {"Jan  1 00:00:05 h postfix/qmgr[3]: Q: x", 1798761599, 1798761605},
	        {"2023-03-14T00:06:33.303259+01:00 h postfix/qmgr[3]: Q: x", dec10, 1678748793},
	        {"2023-03-14T00:06:33Z h postfix/qmgr[3]: Q: x", dec10, 1678752393},
	        {"2023-03-14T00:06:33-0530 h postfix/qmgr[3]: Q: x", dec10, 1678772193},
	        {"Foo 14 00:06:33 h postfix/qmgr[3]: Q: x", dec10, -1},
	        {"Mar 32 00:06:33 h postfix/qmgr[3]: Q: x", dec10, -1},
	        {"Mar 14 24:06:33 h postfix/qmgr[3]: Q: x", dec10, -1},
	        {"Mar 14 00:06 h postfix/qmgr[3]: Q: x", dec10, -1},
	        {"", dec10, -1},
	};
	for (const auto &c : cases) {
		long long got = -1;
		EXPECT_EQ(logged_seconds(c.record, c.now, &got), c.want != -1) << c.record;
		if (c.want != -1) {
			EXPECT_EQ(got, c.want) << c.record;
		}
	}
	unsetenv("TZ");
	tzset();
}

TEST(Dispatch, MessageSummaries)
{
	// Which records bring the message's summary, and what each sets: the
	// message-id record its log time, an attempt or a reject the outcome
	// that follows from the one before (a new row: from nothing).
	setenv("TZ", "UTC", 1);
	tzset();
	const std::string T = "Mar 14 00:06:33 h ";
	struct {
		std::string line;
		const char *first, *then; // null: no summary
		const char *qid = "Q1";
	} cases[] = {
	        {T + "postfix/cleanup[2]: Q1: message-id=<a@b>",
	                "IF(d.delivery_success='no', 'not delivered', 'pending')",
	                "logged_at=VALUES(logged_at)"},
	        {T + "postfix/smtp[4]: Q1: to=<b@x>, relay=y, delay=1, dsn=2.0.0, status=sent (ok)",
	                "'delivered'",
	                "outcome=IF(outcome IN ('bounced', 'expired'), outcome, IF(outcome='deferred' "
	                "AND EXISTS (SELECT 1 FROM delivery_events e WHERE "
	                "e.delivery_row=delivery_summary.delivery_row AND e.status='deferred' AND NOT EXISTS "
	                "(SELECT 1 FROM delivery_events f WHERE f.delivery_row=e.delivery_row AND "
	                "f.recipient=e.recipient AND f.event_id>e.event_id AND f.status<>'notice')), "
	                "'deferred', 'delivered'))"},
	        {T + "postfix/smtp[4]: Q1: to=<b@x>, relay=y, delay=1, dsn=4.4.1, status=deferred (x)",
	                "'deferred'",
	                "outcome=IF(outcome IN ('bounced', 'expired'), outcome, 'deferred')"},
	        {T + "postfix/error[4]: Q1: to=<b@x>, relay=none, delay=1, dsn=5.1.1, status=bounced (x)",
	                "'bounced'", "outcome='bounced'"},
	        {T + "postfix/qmgr[3]: Q1: from=<a@b>, status=expired, returned to sender",
	                "'expired'", "outcome=IF(outcome='bounced', outcome, 'expired')"},
	        {T + "postfix/cleanup[2]: Q1: reject: header Subject: x", "'not delivered'",
	                "outcome=IF(outcome='pending', 'not delivered', outcome)"},
	        // A long queue ID is never given again: no row but its own.
	        {T + "postfix/cleanup[2]: 4PbC4x469Jz3tBr: message-id=<a@b>",
	                "IF(d.delivery_success='no', 'not delivered', 'pending')",
	                "logged_at=VALUES(logged_at)", "4PbC4x469Jz3tBr"},
	        // A notice and an address probe change no outcome.
	        {T + "postfix/bounce[6]: Q1: sender non-delivery notification: Q2", nullptr,
	                nullptr},
	        {T + "postfix/smtp[4]: Q1: to=<b@x>, relay=y, delay=1, dsn=2.1.5, status=deliverable (x)",
	                nullptr, nullptr},
	        // With the hourly counts, the sender is counted again.
	        {T + "postfix/qmgr[3]: Q1: from=<a@b>, size=5, nrcpt=1 (queue active)",
	                "IF(d.delivery_success='no', 'not delivered', 'pending')", ""},
	        {T + "postfix/smtpd[1]: Q1: client=x[192.0.2.1]", nullptr, nullptr},
	        {T + "postfix/qmgr[3]: Q1: removed", nullptr, nullptr},
	        // Handed on under a new queue ID: gone, before its row goes.
	        {T +
	                        "postfix/local[4]: Q1: to=<b@x>, orig_to=<o@x>, relay=local, delay=1, "
	                        "dsn=2.0.0, status=sent (forwarded as Q3)",
	                "'gone'", "outcome='gone'"},
	};
	for (const auto &c : cases) {
		test_ledger t;
		t.env.events_table = "delivery_events";
		t.env.summary_table = "delivery_summary";
		t.env.newest_row_only = true;
		t.env.hours = true;
		dispatched(t, c.line);
		const std::string *summary = nullptr;
		for (const std::string &s : submitted)
			if (s.find("delivery_summary") == 12)
				summary = &s;
		ASSERT_EQ(summary != nullptr, c.then != nullptr) << c.line;
		if (!summary)
			continue;
		std::string newest =
		        std::string(c.qid) == "Q1" ? " ORDER BY d.row_id DESC LIMIT 1" : "";
		EXPECT_EQ(*summary,
		        "INSERT INTO delivery_summary (delivery_row, logged_at, outcome) SELECT "
		        "d.row_id, 1773446793, " +
		                std::string(c.first) +
		                " FROM delivery d WHERE d.delivery_id_text='" + c.qid + "'" +
		                newest + " ON DUPLICATE KEY UPDATE " +
		                (*c.then ? std::string(c.then) + ", " : std::string()) +
		                "recount=1")
		        << c.line;
		// A row handed on is marked gone while it is still there to find.
		if (std::string(c.then) == "outcome='gone'") {
			ASSERT_EQ(submitted.size(), 2u);
			EXPECT_EQ(submitted[1], "DELETE FROM delivery WHERE delivery_id_text='Q1'");
		}
	}
	unsetenv("TZ");
	tzset();
}
