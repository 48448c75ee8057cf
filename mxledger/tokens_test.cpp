/*
 * Checks the record tokenizer and the trailing-character cutters from ledger.h. tokens_of copies a
 * line into a record-sized buffer, tokenizes it in place, checks that the pointer list ends in
 * null, and returns the tokens as strings for comparison.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger.h"

namespace {

std::vector<std::string> tokens_of(const std::string &line)
{
	char record[RECORD_MAX + 1];
	char *tok[TOKENS_MAX + 1];
	// snprintf cuts a line longer than RECORD_MAX bytes before tokenize sees it.
	snprintf(record, sizeof record, "%s", line.c_str());
	int n = tokenize(record, tok);
	// tok has TOKENS_MAX + 1 slots so the null after the last token always fits.
	EXPECT_EQ(tok[n], nullptr);
	return std::vector<std::string>(tok, tok + n);
}

} // namespace

TEST(Tokenize, SplitsAtSpacesOnly)
{
	struct {
		const char *line;
		std::vector<std::string> want;
	} cases[] = {
	        {"", {}},
	        {"     ", {}},
	        {"a", {"a"}},
	        {"  a  b   c  ", {"a", "b", "c"}},
	        {"tab\there cr\r", {"tab\there", "cr\r"}},
	        {"Mar 14 00:06:33 helga postfix/qmgr[812]: 4PbC: from=<a@b>,",
	                {"Mar", "14", "00:06:33", "helga",
	                        "postfix/qmgr[812]:", "4PbC:", "from=<a@b>,"}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(tokens_of(c.line), c.want) << c.line;
}

TEST(Tokenize, HoldsEveryTokenOfAFullRecord)
{
	// 512 one-byte tokens: the most that 1023 bytes can hold.
	std::string line;
	// TOKENS_MAX "x" tokens joined by single spaces take 2*TOKENS_MAX - 1 bytes: 512 tokens and
	// 511 spaces give 1023.
	for (int i = 0; i < TOKENS_MAX; i++)
		line += i ? " x" : "x";
	ASSERT_EQ(line.size(), RECORD_MAX);
	EXPECT_EQ(tokens_of(line).size(), size_t(TOKENS_MAX));
}

TEST(Cuts, LastCharacterAndTrailingSets)
{
	char a[] = "3F2A:", b[] = "", c[] = "D>,,>", d[] = ">>", e[] = "D>,";
	cut_last(a);
	cut_last(b);
	cut_trailing(c, ">,");
	cut_trailing(d, ">,", 1);
	// Only ',' is in the set, so the cut stops at '>'.
	cut_trailing(e, ",(");
	EXPECT_STREQ(a, "3F2A");
	EXPECT_STREQ(b, "");
	EXPECT_STREQ(c, "D");
	EXPECT_STREQ(d, ">");
	EXPECT_STREQ(e, "D>");
}
