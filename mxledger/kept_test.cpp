// The statements kept for a later INSERT: which queue ID a statement names,
// and which kept statements come back, in which order.
#include <gtest/gtest.h>

#include <string>

#include "kept.h"

namespace {

std::string update(const std::string &qid, int n = 0)
{
	return "UPDATE delivery SET sender_user='u" + std::to_string(n) +
	        "', sender_domain='d' WHERE delivery_id_text='" + qid + "';";
}

// Everything kept for `qid`, oldest first.
std::vector<std::string> take_all(const std::string &qid, double now)
{
	std::vector<std::string> got;
	while (const char *k = take_kept(qid, now))
		got.push_back(k);
	return got;
}

} // namespace

TEST(Kept, QueueIdOfAStatement)
{
	struct {
		std::string stmt, qid;
	} cases[] = {
	        {"INSERT INTO d (time_stamp,msg_id_text, delivery_id_text) VALUES('1', '<a', 'b>', "
	         "'Q1')",
	                "Q1"},
	        {update("Q2"), "Q2"},
	        {"UPDATE d SET sender_user=' delivery_id_text=\\'X', sender_domain='d' WHERE "
	         "delivery_id_text='Q\\'3';",
	                "Q\\'3"},
	        {"DELETE FROM d WHERE delivery_id_text='Q4'", "Q4"},
	        {"-- removed delivery_id_text='Q5'", "Q5"}, // kept, never sent
	        {"DELETE FROM d WHERE newmsg_id=NULL;", ""},
	        {"SELECT 1", ""},
	        {"UPDATE d SET x='1' WHERE delivery_id_text='", ""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(statement_queue_id(c.stmt), c.qid) << c.stmt;
}

TEST(Kept, TakenInOrderForTheirQueueIdOnly)
{
	double t = 1000;
	keep_statement(update("A", 1), t);
	keep_statement(update("B", 1), t);
	keep_statement(update("A", 2), t);
	keep_statement(update("NOQUEUE"), t); // postfix never queues that
	EXPECT_EQ(take_all("A", t), (std::vector<std::string>{update("A", 1), update("A", 2)}));
	EXPECT_EQ(take_all("NOQUEUE", t), std::vector<std::string>{});
	EXPECT_EQ(kept_count(t), 1);
	// Too old to wait for its INSERT any longer.
	EXPECT_EQ(take_all("B", t + KEPT_SECONDS + 1), std::vector<std::string>{});
}

TEST(Kept, OldestDroppedFirstAndForgottenSinceAMark)
{
	double t = 5000;
	for (int i = 0; i < KEPT_MAX + 10; i++)
		keep_statement(update(std::string("Q").append(std::to_string(i))), t);
	EXPECT_EQ(kept_count(t), KEPT_MAX);
	EXPECT_EQ(take_all("Q9", t), std::vector<std::string>{});
	EXPECT_EQ(take_all("Q10", t).size(), 1u);
	// Long statements: the text ring wraps and drops the oldest too.
	std::string long_qid(KEPT_BYTES / 8, 'L');
	for (int i = 0; i < 12; i++)
		keep_statement(update(long_qid, i), t);
	std::vector<std::string> left = take_all(long_qid, t);
	ASSERT_FALSE(left.empty());
	EXPECT_LT(left.size(), 12u);
	EXPECT_EQ(left.back(), update(long_qid, 11));
	unsigned long mark = kept_mark();
	keep_statement(update("M"), t);
	forget_kept_since(mark);
	EXPECT_EQ(take_all("M", t), std::vector<std::string>{});
}
