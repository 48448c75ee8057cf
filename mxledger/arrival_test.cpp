// The sender, client, message-id and reject handlers.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/time.h>

#include "ledger_test_env.h"

namespace {
// Five tokens come before the queue id, which therefore lands at token 5, as the handlers expect.
const char *HEAD = "Mar 14 00:06:33 helga postfix/qmgr[812]: ";
}

// Note "root>": with no '@' only the last character, the comma, is cut. With "uid=0" the sender
// field is token 7, so no size is read. For "a@x" the cut takes the 'x' itself. The 512 case has
// no "size=", so the field is used whole, minus its comma. No case names a status, so each one
// returns TOOK_SENDER.
TEST(Sender, FieldsAndStatements)
{
	struct {
		const char *fields; // token 5 on
		const char *user, *domain, *size; // size null: the update without size
	} cases[] = {
	        {"3F2A1B4C5D: from=<L@D>, size=1234, nrcpt=1 (queue active)", "L", "D", "1234"},
	        {"Q1: from=<>, size=10, nrcpt=1", "null", "null", "10"},
	        {"Q1: from=<root>, size=10, nrcpt=1", "root>", "null", "10"},
	        {"Q1: uid=0 from=<root>", "root", "null", nullptr},
	        {"Q1: from=<a@b.example>>,>, size=7", "a", "b.example", "7"},
	        {"Q1: from=<a@x>, size=7", "a", "x", "7"},
	        {"Q1: uid=0 from=<a@x", "a", "", nullptr}, // the cut alone can empty it
	        {"Q1: from=<a@b>, 512, nrcpt=1", "a", "b", "512"}, // no "size=": used whole
	        {"Q1: from=<a@b>, from=<c@d>, size=1", "c", "d", nullptr}, // token 7 wins
	        {"Q1: from=<a@b>,", "a", "b", nullptr}, // 7 tokens: no size field
	        {"Q1: from=<>,", "null", "null", nullptr},
	};
	for (const auto &c : cases) {
		test_ledger t;
		handler_result r;
		std::string echo = t.run(handle_sender, std::string(HEAD) + c.fields, &r);
		// The queue id is taken up to its colon, because the first echo prints token 5 before
		// cut_last removes that colon.
		std::string qid(c.fields, strchr(c.fields, ':'));
		std::string want_size = c.size ? std::string("Bytes used = ") + c.size + "\n" : "";
		EXPECT_EQ(r, TOOK_SENDER) << c.fields;
		EXPECT_EQ(echo,
		        "This is from line for " + qid + ":\n" + want_size +
		                "Delivery id = " + qid + ", Sender User = " + c.user +
		                ", Sender Domain = " + c.domain + "\n")
		        << c.fields;
		// Without a size the statement has no bytes column.
		std::string want = std::string("UPDATE delivery SET sender_user='") + c.user +
		        "', sender_domain='" + c.domain + "'" +
		        (c.size ? std::string(", bytes='") + c.size + "'" : "") +
		        " WHERE delivery_id_text='" + qid + "';";
		EXPECT_EQ(t.stmt, want) << c.fields;
	}
}

namespace {

// The clock the handler reads. time() may read a coarser clock that lags it
// across a second's boundary.
long clock_seconds()
{
	timeval now;
	gettimeofday(&now, nullptr);
	return long(now.tv_sec);
}

} // namespace

TEST(MessageId, InsertsWithTheClockAndTheIdAsLogged)
{
	struct {
		const char *token6, *msg_id;
	} cases[] = {
	        {"message-id=<x@y>", "<x@y>"},
	        {"resent-message-id=<r=s@t>", "<r=s@t>"},
	        {"message-id=", ""},
	};
	for (const auto &c : cases) {
		test_ledger t;
		long before = clock_seconds();
		// Only the text after the first '=' is kept, so "<r=s@t>" keeps its inner '=', and
		// "message-id=" gives an empty id.
		std::string echo = t.run(handle_message_id, std::string(HEAD) + "ABC: " + c.token6);
		long after = clock_seconds();
		EXPECT_EQ(echo,
		        std::string("New message id [") + c.msg_id + "] with queue ID [ABC]\n");
		std::string head =
		        "INSERT INTO delivery (time_stamp,msg_id_text, delivery_id_text) "
		        "VALUES('";
		std::string stmt = t.stmt;
		ASSERT_EQ(stmt.compare(0, head.size(), head), 0) << stmt;
		// ASSERT_GT requires at least one digit of the stamp before the closing quote.
		size_t digits = stmt.find_first_not_of("0123456789", head.size());
		ASSERT_GT(digits, head.size()) << stmt;
		EXPECT_EQ(stmt.substr(digits), std::string("', '") + c.msg_id + "', 'ABC')");
		// The stamp must fall between the clock readings taken before and after the handler.
		long stamp = std::stol(stmt.substr(head.size(), digits - head.size()));
		EXPECT_GE(stamp, before);
		EXPECT_LE(stamp, after);
	}
}

TEST(Reject, Record)
{
	test_ledger u;
	// The colon is cut from "Q9:" before the id goes into both the echo and the statement.
	EXPECT_EQ(u.run(handle_reject, std::string(HEAD) + "Q9: reject: RCPT from x"),
	        "This is reject line for Q9\n");
	EXPECT_STREQ(
	        u.stmt, "UPDATE delivery SET delivery_success='no' WHERE delivery_id_text='Q9';");
}

TEST(Escaping, ValuesCannotEndTheirLiteral)
{
	test_ledger t;
	// The echo prints values as they are. In the SQL, quotes and backslashes get a backslash,
	// while ';' and "--" stay inside the literal. The size "1'," loses its comma before escaping.
	std::string echo = t.run(
	        handle_sender, std::string(HEAD) + "Q'1: from=<o'neil\\@ex;--ample>, size=1',");
	EXPECT_EQ(echo,
	        "This is from line for Q'1:\n"
	        "Bytes used = 1'\n"
	        "Delivery id = Q'1, Sender User = o'neil\\, Sender Domain = ex;--ample\n");
	EXPECT_STREQ(t.stmt,
	        "UPDATE delivery SET sender_user='o\\'neil\\\\', "
	        "sender_domain='ex;--ample', bytes='1\\'' WHERE delivery_id_text='Q\\'1';");
}

TEST(Escaping, LongestRecordFitsTheStatementBuffer)
{
	// A 1023-byte record made of quotes doubles in length when escaped.
	std::string line = std::string(HEAD) + "Q: from=<" + std::string(480, '\'') + "@" +
	        std::string(1023, '\'');
	line.resize(RECORD_MAX);
	test_ledger t;
	// Two 64-character parts and a dot make the table name long.
	t.env.table = "a234567890123456789012345678901234567890123456789012345678901234."
	              "b234567890123456789012345678901234567890123456789012345678901234";
	t.run(handle_sender, line);
	std::string stmt = t.stmt;
	ASSERT_GT(stmt.size(), 2000u);
	// An intact ending shows that snprintf cut off no part of the statement.
	EXPECT_TRUE(stmt.ends_with("' WHERE delivery_id_text='Q';"))
	        << stmt.substr(stmt.size() - 40);
}
