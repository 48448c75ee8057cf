// The statements kept for a later INSERT: which kept statements come back,
// in which order, and the rows that mxledger 1.2 left in mxledger_kept
// read as this version makes them.
#include <gtest/gtest.h>

#include <string>

#include "kept.h"
#include "kept_legacy.h"

namespace {

// Builds a sender UPDATE as mxledger 1.2 wrote it. `n` sets the user, so two texts for one ID
// differ: update("A", 1) is "UPDATE delivery SET sender_user='u1', sender_domain='d' WHERE
// delivery_id_text='A';".
std::string update(const std::string &qid, int n = 0)
{
	return "UPDATE delivery SET sender_user='u" + std::to_string(n) +
	        "', sender_domain='d' WHERE delivery_id_text='" + qid + "';";
}

// Keeps the update `text` of `qid`.
void keep_update(const std::string &qid, const std::string &text, double now)
{
	// Passing the same pointer as text and sql keeps the entry without a server text of its own,
	// and the null check means none is stored.
	keep_statement(
	        statement{STMT_UPDATE, qid.c_str(), text.c_str(), text.c_str(), nullptr}, now);
}

// Everything kept for `qid`, oldest first.
std::vector<std::string> take_all(const std::string &qid, double now)
{
	std::vector<std::string> got;
	// Each take_kept returns the oldest live entry for the ID and ends it, so the loop yields
	// oldest first. The text is copied at once because the returned statement only lasts until the
	// next take_kept.
	while (const statement *k = take_kept(qid, now))
		got.push_back(k->text);
	return got;
}

} // namespace

TEST(Kept, RowsOfTheEarlierVersion)
{
	const std::string event =
	        "INSERT INTO ev (delivery_row, queue_id, record_hash, log_time, recipient, orig_to, "
	        "relay, delay, dsn, status, reason) SELECT row_id, 'Q6', 77, 'Mar 14 00:06:33', "
	        "'b@x', '', 'y', '', '', 'sent', 'delivery_id_text=\\'Z\\'' FROM d WHERE "
	        "delivery_id_text='Q6'";
	// A case that must fail gives only its text and `ok`. A null `sql` stands for the event
	// narrowed to its newest row. The long queue ID's UPDATE expects its own text back, since only
	// short IDs are narrowed. The row with bytes= is narrowed but not guarded.
	struct {
		std::string text;
		bool ok;
		statement_kind kind = STMT_UPDATE;
		const char *qid = "", *sql = nullptr, *check = nullptr;
	} cases[] = {
	        {update("Q2"), true, STMT_UPDATE, "Q2",
	                "UPDATE delivery SET sender_user=IF(bytes IS NULL, 'u0', sender_user), "
	                "sender_domain=IF(bytes IS NULL, 'd', sender_domain) WHERE "
	                "delivery_id_text='Q2' ORDER BY row_id DESC LIMIT 1",
	                nullptr},
	        {"UPDATE d SET sender_user=' delivery_id_text=\\'X', sender_domain='d', bytes='1' "
	         "WHERE delivery_id_text='Q\\'3';",
	                true, STMT_UPDATE, "Q\\'3",
	                "UPDATE d SET sender_user=' delivery_id_text=\\'X', sender_domain='d', "
	                "bytes='1' WHERE delivery_id_text='Q\\'3' ORDER BY row_id DESC LIMIT 1",
	                nullptr},
	        {"DELETE FROM d WHERE delivery_id_text='Q4'", true, STMT_HANDOVER, "Q4",
	                "DELETE FROM d WHERE delivery_id_text='Q4' ORDER BY row_id DESC LIMIT 1",
	                nullptr},
	        {"UPDATE d SET delivery_user='r' WHERE delivery_id_text='4PbC4x469Jz3tBr';", true,
	                STMT_UPDATE, "4PbC4x469Jz3tBr",
	                "UPDATE d SET delivery_user='r' WHERE delivery_id_text='4PbC4x469Jz3tBr';",
	                nullptr},
	        {"-- removed delivery_id_text='Q5'", true, STMT_REMOVAL, "Q5", "", nullptr},
	        {event, true, STMT_EVENT, "Q6", nullptr,
	                "SELECT 1 FROM ev WHERE queue_id='Q6' AND record_hash=77 LIMIT 1"},
	        {"INSERT INTO d (time_stamp,msg_id_text, delivery_id_text) VALUES('1', '<a>', 'Q1')",
	                false},
	        {"DELETE FROM d WHERE newmsg_id=NULL;", false},
	        {"UPDATE d SET x='1' WHERE delivery_id_text='", false},
	};
	for (const auto &c : cases) {
		statement_buffers b;
		ASSERT_EQ(legacy_statement(c.text, true, &b), c.ok) << c.text;
		if (!c.ok)
			continue;
		EXPECT_EQ(b.s.kind, c.kind) << c.text;
		EXPECT_STREQ(b.s.queue_id, c.qid) << c.text;
		EXPECT_STREQ(
		        b.s.sql, c.sql ? c.sql : (event + " ORDER BY row_id DESC LIMIT 1").c_str())
		        << c.text;
		// legacy_statement empties a removal's text, so its text is not compared with the row.
		if (c.kind != STMT_REMOVAL) {
			EXPECT_EQ(b.s.text, c.text);
		}
		// A missing check counts as "" on both sides.
		EXPECT_STREQ(b.s.check ? b.s.check : "", c.check ? c.check : "") << c.text;
	}
}

TEST(Kept, TakenInOrderForTheirQueueIdOnly)
{
	double t = 1000;
	keep_update("A", update("A", 1), t);
	keep_update("B", update("B", 1), t);
	keep_update("A", update("A", 2), t);
	keep_update("NOQUEUE", update("NOQUEUE"), t); // postfix never queues that
	EXPECT_EQ(take_all("A", t), (std::vector<std::string>{update("A", 1), update("A", 2)}));
	EXPECT_EQ(take_all("NOQUEUE", t), std::vector<std::string>{});
	// Only B is left: both A entries were taken, and NOQUEUE was never kept.
	EXPECT_EQ(kept_count(t), 1);
	// Too old to wait for its INSERT any longer.
	EXPECT_EQ(take_all("B", t + KEPT_SECONDS + 1), std::vector<std::string>{});
}

TEST(Kept, OldestDroppedFirstAndForgottenSinceAMark)
{
	double t = 5000;
	// Each ID is distinct. Once KEPT_MAX entries are held, each new one drops the oldest, so Q0 to
	// Q9 are gone and Q10 is the oldest left.
	for (int i = 0; i < KEPT_MAX + 10; i++) {
		std::string id = std::string("Q").append(std::to_string(i));
		keep_update(id, update(id), t);
	}
	EXPECT_EQ(kept_count(t), KEPT_MAX);
	EXPECT_EQ(take_all("Q9", t), std::vector<std::string>{});
	EXPECT_EQ(take_all("Q10", t).size(), 1u);
	// Long statements: the text ring wraps and drops the oldest too.
	std::string long_qid(KEPT_BYTES / 8, 'L');
	// Each entry holds the 262144-byte ID twice, once on its own and once in its text, so it takes
	// about 524400 bytes. At most three fit in KEPT_BYTES at once, which forces the text ring to
	// wrap and drop older entries.
	for (int i = 0; i < 12; i++)
		keep_update(long_qid, update(long_qid, i), t);
	std::vector<std::string> left = take_all(long_qid, t);
	ASSERT_FALSE(left.empty());
	EXPECT_LT(left.size(), 12u);
	// The newest entry is never in the way of its own room, so it survives.
	EXPECT_EQ(left.back(), update(long_qid, 11));
	unsigned long mark = kept_mark();
	keep_update("M", update("M"), t);
	// M was kept after the mark and is not sticky, so it is ended here.
	forget_kept_since(mark);
	EXPECT_EQ(take_all("M", t), std::vector<std::string>{});
}
